// The executable's entry point: install, remove, debug, or run as the service.
#pragma once

#include <cstddef>

#include "windows.h"

// The process's exit status for the path taken: 0 after install, remove and debug whatever
// they did; on the service path 0 once the dispatcher has returned, 1 when it failed.
int ServiceEntry(int argc, char** argv);

void InstallService();
void RemoveService();
void RunDebug(int argc, char** argv);
BOOL ConsoleCtrlHandler(DWORD console_event);

// The calling thread's last error as "text (0x...)", or the empty string.
char* FormatLastError(char* buffer, std::size_t size);

// The buffer the command-line messages format the error text into.
constexpr std::size_t ERROR_TEXT_SIZE = 256;
extern char ErrorText[ERROR_TEXT_SIZE];
