/*
 * Holds the rules for controls sent to a service, and the text forms of a status and of a binary
 * path. A status is passed on as seven decimal strings, so the writing and the reading function
 * must keep the same field order. The functions work on their arguments alone and keep nothing
 * between calls.
 */
#include "scm_control.h"

#include <cstdlib>

namespace win32 {

// Code 200 needs the user-defined right, while 256 and the shut-down control give nothing.
std::optional<DWORD> ControlAccess(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      // 128 to 255 are the service's own controls; shut-down is the system's alone.
      if (control >= 128 && control <= 255) return SERVICE_USER_DEFINED_CONTROL;
      return std::nullopt;
  }
}

DWORD ControlRefusal(const SERVICE_STATUS& status, DWORD control) {
  const DWORD state = status.dwCurrentState;
  // The order of these tests is the rule: a stopped service refuses even interrogate, and
  // interrogate must pass before the pending states are turned away.
  if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_INTERROGATE) return ERROR_SUCCESS;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
      state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  // Stays 0 for the service's own controls, so the mask test below lets them through whatever the
  // service accepts.
  DWORD needed = 0;
  if (control == SERVICE_CONTROL_STOP) needed = SERVICE_ACCEPT_STOP;
  if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    needed = SERVICE_ACCEPT_PAUSE_CONTINUE;
  }
  if ((status.dwControlsAccepted & needed) != needed) return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

void AppendStatus(Message& message, const SERVICE_STATUS& status) {
  for (DWORD field : {status.dwServiceType, status.dwCurrentState, status.dwControlsAccepted,
                      status.dwWin32ExitCode, status.dwServiceSpecificExitCode, status.dwCheckPoint,
                      status.dwWaitHint}) {
    message.push_back(std::to_string(field));
  }
}

bool ParseWord(const std::string& text, DWORD* value) {
  // The largest word, 4294967295, has ten digits. The length limit keeps longer text out, and the
  // range test below catches ten-digit values such as 4294967296.
  if (text.empty() || text.size() > 10) return false;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (*end != '\0' || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<DWORD>(parsed);
  return true;
}

bool ReadStatus(const Message& message, std::size_t first, SERVICE_STATUS* status) {
  // Fields after the seventh are allowed and ignored. If one of the seven is malformed, those
  // before it have already been stored in status.
  if (message.size() < first + 7) return false;
  DWORD* fields[] = {&status->dwServiceType,
                     &status->dwCurrentState,
                     &status->dwControlsAccepted,
                     &status->dwWin32ExitCode,
                     &status->dwServiceSpecificExitCode,
                     &status->dwCheckPoint,
                     &status->dwWaitHint};
  for (std::size_t i = 0; i < 7; ++i) {
    if (!ParseWord(message[first + i], fields[i])) return false;
  }
  return true;
}

// For example, "/opt/a b" -x 1 with its quotes gives the three words /opt/a b, -x and 1; without
// the quotes the whole text is one word. Empty text, an empty quoted path and a missing closing
// quote give nothing.
std::optional<std::vector<std::string>> SplitBinaryPath(const std::string& binary_path) {
  if (binary_path.empty()) return std::nullopt;
  if (binary_path.front() != '"') return std::vector<std::string>{binary_path};
  std::size_t close = binary_path.find('"', 1);
  if (close == std::string::npos || close == 1) return std::nullopt;
  std::vector<std::string> words{binary_path.substr(1, close - 1)};
  std::size_t at = close + 1;
  // The closing quote must end the text or be followed by a blank, so a path with letters stuck to
  // its quote is refused.
  if (at < binary_path.size() && binary_path[at] != ' ' && binary_path[at] != '\t') {
    return std::nullopt;
  }
  while (at < binary_path.size()) {
    while (at < binary_path.size() && (binary_path[at] == ' ' || binary_path[at] == '\t')) ++at;
    // Blanks at the end would otherwise add an empty argument.
    if (at == binary_path.size()) break;
    std::size_t end = binary_path.find_first_of(" \t", at);
    if (end == std::string::npos) end = binary_path.size();
    words.push_back(binary_path.substr(at, end - at));
    at = end;
  }
  return words;
}

}  // namespace win32
