// The executable's entry point: install, remove, debug, or run as the service.
#pragma once

#include <cstddef>

#include "windows.h"

// The process's exit status for the path taken: 1 when install or remove printed a failure or
// a debug run failed to start, else 0; on the service path 0 once the dispatcher has
// returned, 1 when it failed.
int ServiceEntry(int argc, char** argv);

// False when a failure was printed.
bool InstallService();
bool RemoveService();
void RunDebug(int argc, char** argv);
BOOL ConsoleCtrlHandler(DWORD console_event);

// The calling thread's last error as "text (0x...)", or the empty string.
char* FormatLastError(char* buffer, std::size_t size);

// The buffer the command-line messages format the error text into.
constexpr std::size_t ERROR_TEXT_SIZE = 256;
extern char ErrorText[ERROR_TEXT_SIZE];
