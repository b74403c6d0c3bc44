// The event log, kept in the state directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/base.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Each entry is appended to the log file of the state directory and flushed to disk before
// ReportEventA returns.
HANDLE RegisterEventSourceA(LPCSTR server_name, LPCSTR source_name);
BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data);
BOOL DeregisterEventSource(HANDLE event_log);

// NtOrsa's own view of the event log, for the administration tools.
namespace win32 {

struct EventLogEntry {
  std::int64_t time_ms = 0;  // wall clock, milliseconds since 1970
  std::string source;
  WORD type = 0;
  WORD category = 0;
  DWORD event_id = 0;
  std::vector<std::string> strings;
  std::string data_hex;  // the raw data, two hexadecimal digits a byte
};

// The entries in the order they were written; a line that cannot be read (the end of a write
// cut short) is passed over.
DWORD ReadEventLog(std::vector<EventLogEntry>* entries);

}  // namespace win32
