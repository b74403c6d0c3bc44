// The six entry points of "amslib.dll", over one AlertLibrary per process.
#include "amslib/amslib.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "amslib/alert_library.h"
#include "settings/state_directory.h"

namespace {

// Read afresh rather than kept by the settings library: whatever this library holds must go
// when the service unloads it. A refused state directory still names the log, and each write
// to it is refused in turn.
std::filesystem::path AlertLogFile() {
  std::string why;
  std::optional<std::filesystem::path> state = ntorsa::settings::PrepareStateDirectory(&why);
  if (!state) state = ntorsa::settings::LocateStateDirectory(&why);
  return state.value_or("/nonexistent/ntorsa") / "alerts.log";
}

amslib::AlertLibrary& Library() {
  // Made on first use, so the settings are those of the environment when the library is used.
  static amslib::AlertLibrary library(amslib::Settings::FromEnvironment(), AlertLogFile());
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
