// The event log: one JSON record per line in the state directory, each appended with one
// write and flushed to disk before the call returns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "errno_map.h"
#include "handle_table.h"
#include "private_file.h"
#include "scm_database.h"
#include "win32/eventlog.h"
#include "settings/state_directory.h"

namespace win32 {
namespace {

// What a handle from RegisterEventSourceA stands for. It holds only the name that ReportEventA
// copies into its records; the log file is opened anew for each record.
class EventSource final : public KernelObject {
 public:
  explicit EventSource(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  const std::string name_;
};

std::filesystem::path EventLogPath() {
  return ntorsa::settings::StateDirectory() / "eventlog.jsonl";
}

// The type must equal one listed value. They are not tested as bits, so the error and warning
// types combined are refused.
bool KnownType(WORD type) {
  for (WORD known : {EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, EVENTLOG_WARNING_TYPE,
                     EVENTLOG_INFORMATION_TYPE, EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE}) {
    if (type == known) return true;
  }
  return false;
}

// Gives two lowercase digits per byte, high half first: 0xAB has halves 10 and 11 and becomes
// "ab".
std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 15]);
  }
  return text;
}

// Expects line to end in a newline already. It is taken by value because a second newline may have
// to go in front.
DWORD AppendLine(std::string line) {
  int fd = -1;
  // Read access is needed for the pread below. O_APPEND puts each write at the end of the file as
  // it is then, whatever other writers have added since the open.
  if (DWORD error = OpenPrivateFile(EventLogPath(), O_RDWR | O_CREAT | O_APPEND, &fd);
      error != ERROR_SUCCESS) {
    return error;
  }
  // After a record cut short by a crash, start on a line of our own so this one stays whole.
  struct stat status {};
  // Starting from a newline means that an empty file, or a failed fstat or pread, adds nothing in
  // front of the record.
  char last = '\n';
  if (::fstat(fd, &status) == 0 && status.st_size > 0 &&
      ::pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n') {
    // Joined to the record so there is still a single write. If two writers both do this, the
    // empty line left between them fails to parse and ReadEventLog skips it.
    line.insert(line.begin(), '\n');
  }
  DWORD error = ERROR_SUCCESS;
  // One write, so that concurrent writers never interleave within a record.
  ssize_t wrote;
  // A write that fails with EINTR has written nothing, so repeating it cannot duplicate the
  // record.
  do {
    wrote = ::write(fd, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
  if (wrote < 0) {
    error = ErrorFromErrno(errno);
  } else if (static_cast<std::size_t>(wrote) != line.size()) {
    // A short write sets no errno, so the code is chosen here. The partial line stays in the file,
    // to be closed off by the next append.
    error = ERROR_DISK_FULL;
  } else if (::fsync(fd) != 0) {
    error = ErrorFromErrno(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace

// Returns the records in file order. Lines that do not parse or lack a field are skipped without
// an error, and entries is left empty if the file cannot be read.
DWORD ReadEventLog(std::vector<EventLogEntry>* entries) {
  entries->clear();
  std::string text;
  if (DWORD error = ReadPrivateFile(EventLogPath(), &text); error != ERROR_SUCCESS) return error;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The false argument turns off exceptions, so bad text gives a discarded value instead.
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object()) continue;
    // The entry is added only after its last field is read, so a missing or mistyped field drops
    // that line and never leaves a half-filled entry.
    try {
      EventLogEntry entry;
      entry.time_ms = record.at("time_ms").get<std::int64_t>();
      entry.source = record.at("source").get<std::string>();
      entry.type = record.at("type").get<WORD>();
      entry.category = record.at("category").get<WORD>();
      entry.event_id = record.at("event_id").get<DWORD>();
      entry.strings = record.at("strings").get<std::vector<std::string>>();
      // ReportEventA writes this field only when there is data, so its absence is normal.
      entry.data_hex = record.value("data", "");
      entries->push_back(std::move(entry));
    } catch (const nlohmann::json::exception&) {
      continue;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace win32

HANDLE RegisterEventSourceA(LPCSTR server_name, LPCSTR source_name) {
  if (server_name != nullptr && *server_name != '\0') {
    SetLastError(ERROR_INVALID_NAME);  // only this machine's log exists
    return nullptr;
  }
  if (source_name == nullptr || *source_name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (DWORD error = win32::CheckStateDirectory(); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE handle = win32::InsertHandle(std::make_shared<win32::EventSource>(source_name));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL ReportEventA(HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID,
                  WORD num_strings, DWORD data_size, LPCSTR* strings, LPVOID raw_data) {
  auto source = win32::LookupHandleAs<win32::EventSource>(event_log);
  if (!source) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!win32::KnownType(type) || (num_strings > 0 && strings == nullptr) ||
      (data_size > 0 && raw_data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Made an array from the start: with no strings it is written as [], where a default null value
  // would make ReadEventLog drop the record.
  nlohmann::json texts = nlohmann::json::array();
  for (WORD i = 0; i < num_strings; ++i) {
    if (strings[i] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    texts.push_back(strings[i]);
  }
  nlohmann::json record{{"time_ms", win32::WallClockMs()},
                        {"source", source->name()},
                        {"type", type},
                        {"category", category},
                        {"event_id", event_id},
                        {"strings", texts}};
  if (data_size > 0) {
    record["data"] = win32::Hex(static_cast<const unsigned char*>(raw_data), data_size);
  }
  // Texts that are not UTF-8 are kept, with the bad bytes replaced, rather than refused.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The dump escapes newlines inside texts, so the only raw newline in line is the one at its end.
  if (DWORD error = win32::AppendLine(line); error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE event_log) {
  // The type is checked before removal, so a handle to another kind of object stays open. The
  // result of RemoveHandle decides when two threads deregister the same handle.
  if (!win32::LookupHandleAs<win32::EventSource>(event_log) || !win32::RemoveHandle(event_log)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
