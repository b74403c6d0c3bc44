// Rules shared by the manager's calls and the service's dispatcher.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scm_channel.h"
#include "win32/winsvc.h"

namespace win32 {

// Environment a started service process finds: its control channel, its name, and the
// descriptor on which its dispatcher reports that it is listening.
inline constexpr char kChannelVariable[] = "NTORSA_SERVICE_CHANNEL";
inline constexpr char kServiceNameVariable[] = "NTORSA_SERVICE_NAME";
inline constexpr char kReadyFdVariable[] = "NTORSA_SERVICE_READY_FD";

// How long the manager waits for a service process to reach its dispatcher, and for a control
// handler to return. Host time: starting a process does not run faster with the clock scale.
inline constexpr std::chrono::seconds kServiceRequestLimit{30};

// Why a control cannot be delivered to a service in the given status; ERROR_SUCCESS when it
// can. Interrogate always reaches a service that has not stopped; other controls need a
// settled state and a service that accepts them.
DWORD ControlRefusal(const SERVICE_STATUS& status, DWORD control);

// The access right a control needs, or nothing for a control code that does not exist.
std::optional<DWORD> ControlAccess(DWORD control);

// The status as a message's fields, and back.
void AppendStatus(Message& message, const SERVICE_STATUS& status);
bool ReadStatus(const Message& message, std::size_t first, SERVICE_STATUS* status);

// A decimal 32-bit word, as the messages carry them.
bool ParseWord(const std::string& text, DWORD* value);

// The program and arguments of a binary path. A quoted path may be followed by arguments; an
// unquoted one is one path, blanks and all, so a blank never changes which program runs.
std::optional<std::vector<std::string>> SplitBinaryPath(const std::string& binary_path);

}  // namespace win32
