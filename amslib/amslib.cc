// The six entry points of "amslib.dll", over one AlertLibrary per process.
#include "amslib/amslib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "amslib/alert_library.h"

namespace {

// The state directory by the platform's rules, kept here rather than taken from the platform
// library: whatever this library holds must go when the service unloads it.
std::filesystem::path StateDirectory() {
  std::filesystem::path path;
  if (const char* value = std::getenv("NTORSA_STATE_DIR"); value != nullptr && *value) {
    path = value;
  } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg) {
    path = std::filesystem::path(xdg) / "ntorsa";
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
    path = std::filesystem::path(home) / ".local" / "state" / "ntorsa";
  } else {
    path = std::filesystem::path("/tmp") / ("ntorsa-" + std::to_string(::getuid()));
  }
  std::error_code error;
  if (std::filesystem::create_directories(path, error)) ::chmod(path.c_str(), 0700);
  return path;
}

amslib::AlertLibrary& Library() {
  // Made on first use, so the settings are those of the environment when the library is used.
  static amslib::AlertLibrary library(amslib::Settings::FromEnvironment(),
                                      StateDirectory() / "alerts.log");
  return library;
}

}  // namespace

extern "C" {

AMS_EXPORT void AddFlagToString(char* string, int flags) {
  if (string == nullptr) return;
  string[0] = '-';
  if (flags == 0) {
    string[1] = '-';
  } else if (flags >= 1 && flags <= 26) {
    string[1] = static_cast<char>('A' + flags - 1);
  } else {
    string[1] = '?';
  }
}

AMS_EXPORT int bAMSOriginatorRegister(int originator_class, const char* originator_name,
                                      int reserved) {
  return Library().OriginatorRegister(originator_class, originator_name, reserved);
}

#ifndef AMSLIB_WITHOUT_ORIGINATOR_UNREGISTER
AMS_EXPORT void bAMSOriginatorUnregister(void) { Library().OriginatorUnregister(); }
#endif

AMS_EXPORT int AMSAppendParam(uint8_t* buffer, int previous, int parameter_type, const char* name,
                              int /*name_flags*/, uint16_t value_length, const char* value,
                              int buffer_size) {
  return Library().AppendParam(buffer, previous, parameter_type, name, value_length, value,
                               buffer_size);
}

AMS_EXPORT int AMSRegisterAlert(const char* originator_name, int reserved, uint16_t source_length,
                                const char* source_name, const uint8_t* buffer, uint8_t sequence) {
  return Library().RegisterAlert(originator_name, reserved, source_length, source_name, buffer,
                                 sequence);
}

AMS_EXPORT int AMSIssueAlert(const char* originator_name, int reserved, uint16_t source_length,
                             const char* source_name, uint32_t time, const uint8_t* buffer,
                             uint8_t severity, uint8_t sequence) {
  return Library().IssueAlert(originator_name, reserved, source_length, source_name, time, buffer,
                              severity, sequence);
}

}  // extern "C"
