/*
 * Keeps the service records as JSON text and lets a caller work on them in one locked round trip.
 * UpdateServiceDatabase takes the lock, loads and parses the file, has Refresh bring the records
 * in line with the processes that still live, then runs the caller's function and writes the
 * result back if there is something to write. ReadServiceDatabase takes the same path with a
 * function that cannot change anything. The records are not cached between calls: what processes
 * share is the file, and the lock orders their access to it.
 */
#include "scm_database.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "errno_map.h"
#include "private_file.h"
#include "settings/json_text.h"
#include "settings/state_directory.h"

namespace win32 {

// The length test comes first, so the loop can index both names by one counter. The casts matter
// because tolower is undefined for negative char values, which bytes above 127 can be.
bool SameServiceName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The result points into the services vector, so adding or erasing records can leave it dangling;
// null when no name matches.
ServiceRecord* ServiceDatabase::Find(std::string_view name) {
  for (ServiceRecord& record : services) {
    if (SameServiceName(record.name, name)) return &record;
  }
  return nullptr;
}

ServiceRecord* ServiceDatabase::FindById(std::uint64_t id) {
  for (ServiceRecord& record : services) {
    if (record.id == id) return &record;
  }
  return nullptr;
}

std::filesystem::path ServiceDatabasePath() {
  return ntorsa::settings::StateDirectory() / "services.json";
}

// System clock rather than steady clock, because the value is stored and compared by other
// processes, also after a restart. It can step back when the clock is set.
std::int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  // A record made stopped has pid 0, which therefore never counts as a live process.
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after it do not.
  std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  // An ended process that no one has reaped yet is still ended.
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skipped;
  // The state just read is field 3, so 18 more are skipped and the next read yields field 22, the
  // start time.
  for (int field = 4; field < 22; ++field) fields >> skipped;  // fields 4 to 21
  std::uint64_t start = 0;
  // A line that ended too early has already put the stream in a failed state, so this read fails
  // as well and the process counts as ended.
  if (!(fields >> start)) return std::nullopt;
  return start;
}

// A stopped service has no channel, whoever made it stopped and however its process ends:
// its socket goes now. Only our own sockets in the state directory go.
static void RemoveStaleChannel(const std::string& channel) {
  std::filesystem::path path(channel);
  // The channel text comes from the database file, so it is checked before anything is unlinked:
  // svc-7 directly in the state directory would go, services.json there or a svc-7 in a
  // subdirectory would stay.
  if (channel.empty() || path.parent_path() != ntorsa::settings::StateDirectory() ||
      path.filename().string().rfind("svc-", 0) != 0) {
    return;
  }
  ::unlink(path.c_str());
}

// The service type in the status, last_failure and output_offset are left as they were, so the
// cause of a failed run can still be read after it. SetServiceStatus puts the service's own report
// over the status set here.
void MarkStopped(ServiceRecord& record, DWORD win32_exit_code) {
  record.status.dwCurrentState = SERVICE_STOPPED;
  record.status.dwControlsAccepted = 0;
  record.status.dwWin32ExitCode = win32_exit_code;
  record.status.dwServiceSpecificExitCode = 0;
  record.status.dwCheckPoint = 0;
  record.status.dwWaitHint = 0;
  record.pid = 0;
  record.process_start = 0;
  // Must come before the clear below, which forgets the socket's path.
  RemoveStaleChannel(record.channel);
  record.channel.clear();
  record.status_time_ms = WallClockMs();
}

namespace {

using nlohmann::json;

json StatusToJson(const SERVICE_STATUS& status) {
  return json{{"type", status.dwServiceType},
              {"state", status.dwCurrentState},
              {"controls_accepted", status.dwControlsAccepted},
              {"win32_exit_code", status.dwWin32ExitCode},
              {"service_exit_code", status.dwServiceSpecificExitCode},
              {"checkpoint", status.dwCheckPoint},
              {"wait_hint", status.dwWaitHint}};
}

// The values are given by position, in the order of SERVICE_STATUS's members. A missing key or a
// wrong type throws, and ParseServiceDatabase turns that into no result.
SERVICE_STATUS StatusFromJson(const json& value) {
  return SERVICE_STATUS{value.at("type").get<DWORD>(),
                        value.at("state").get<DWORD>(),
                        value.at("controls_accepted").get<DWORD>(),
                        value.at("win32_exit_code").get<DWORD>(),
                        value.at("service_exit_code").get<DWORD>(),
                        value.at("checkpoint").get<DWORD>(),
                        value.at("wait_hint").get<DWORD>()};
}

// Records the processes' deaths and finishes deletions; true when anything changed.
bool Refresh(ServiceDatabase& database) {
  bool changed = false;
  for (ServiceRecord& record : database.services) {
    if (record.status.dwCurrentState == SERVICE_STOPPED) continue;
    auto start = ProcessStartTime(record.pid);
    // A live process with another start time has merely been given the old pid. A record that is
    // not stopped thus needs pid and process_start set in the same update, or the next refresh
    // marks it stopped.
    if (!start || *start != record.process_start) {
      MarkStopped(record, ERROR_PROCESS_ABORTED);
      changed = true;
    }
  }
  auto& services = database.services;
  // Runs after the deaths are recorded, so a service marked for deletion whose process has just
  // ended goes in this same pass.
  auto removed = std::remove_if(services.begin(), services.end(), [](const ServiceRecord& r) {
    return r.marked_for_delete && r.status.dwCurrentState == SERVICE_STOPPED;
  });
  if (removed != services.end()) {
    services.erase(removed, services.end());
    changed = true;
  }
  return changed;
}

// Holds the database's lock file for the life of the object.
class DatabaseLock {
 public:
  DWORD Acquire() {
    // The lock has a file of its own because services.json is replaced by rename: a lock on it
    // would stay with the old file, while the next process locked the new one.
    std::filesystem::path path = ntorsa::settings::StateDirectory() / "services.lock";
    if (DWORD error = OpenPrivateFile(path, O_RDWR | O_CREAT, &fd_); error != ERROR_SUCCESS) {
      return error;
    }
    // Waits without a limit for the holder; a signal that interrupts the wait only starts it
    // again.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
  }
  ~DatabaseLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_ = -1;
};

DWORD LoadDatabase(ServiceDatabase* database) {
  std::string text;
  if (DWORD error = ReadPrivateFile(ServiceDatabasePath(), &text); error != ERROR_SUCCESS) {
    return error;
  }
  // A missing file reads as empty too, so the first use starts with no services and next_id 1.
  if (text.empty()) {
    *database = ServiceDatabase{};
    return ERROR_SUCCESS;
  }
  auto parsed = ParseServiceDatabase(text);
  // Unreadable content is an error, not an empty database, so the update ends before it could
  // write over the file.
  if (!parsed) return ERROR_INVALID_DATA;
  *database = std::move(*parsed);
  return ERROR_SUCCESS;
}

}  // namespace

std::string SerializeServiceDatabase(const ServiceDatabase& database) {
  json services = json::array();
  for (const ServiceRecord& record : database.services) {
    services.push_back(json{{"id", record.id},
                            {"name", record.name},
                            {"display_name", record.display_name},
                            {"service_type", record.service_type},
                            {"start_type", record.start_type},
                            {"error_control", record.error_control},
                            {"binary_path", record.binary_path},
                            {"dependencies", record.dependencies},
                            {"start_name", record.start_name},
                            {"marked_for_delete", record.marked_for_delete},
                            {"status", StatusToJson(record.status)},
                            {"pid", record.pid},
                            {"process_start", record.process_start},
                            {"channel", record.channel},
                            {"status_time_ms", record.status_time_ms},
                            {"last_failure", StatusToJson(record.last_failure)},
                            {"last_failure_time_ms", record.last_failure_time_ms},
                            {"output_offset", record.output_offset}});
  }
  json root{{"version", 1}, {"next_id", database.next_id}, {"services", services}};
  return ntorsa::settings::JsonText(root, 2) + "\n";
}

// One bad record makes the whole text invalid; no partial database is returned.
std::optional<ServiceDatabase> ParseServiceDatabase(const std::string& text) {
  try {
    json root = json::parse(text);
    if (root.at("version").get<int>() != 1) return std::nullopt;
    ServiceDatabase database;
    database.next_id = root.at("next_id").get<std::uint64_t>();
    for (const json& item : root.at("services")) {
      ServiceRecord record;
      record.id = item.at("id").get<std::uint64_t>();
      record.name = item.at("name").get<std::string>();
      record.display_name = item.at("display_name").get<std::string>();
      record.service_type = item.at("service_type").get<DWORD>();
      record.start_type = item.at("start_type").get<DWORD>();
      record.error_control = item.at("error_control").get<DWORD>();
      record.binary_path = item.at("binary_path").get<std::string>();
      record.dependencies = item.at("dependencies").get<std::vector<std::string>>();
      record.start_name = item.at("start_name").get<std::string>();
      record.marked_for_delete = item.at("marked_for_delete").get<bool>();
      record.status = StatusFromJson(item.at("status"));
      record.pid = item.at("pid").get<pid_t>();
      record.process_start = item.at("process_start").get<std::uint64_t>();
      record.channel = item.at("channel").get<std::string>();
      record.status_time_ms = item.at("status_time_ms").get<std::int64_t>();
      // Absent in databases written before they were kept.
      if (item.contains("last_failure")) {
        // The three keys go together: with last_failure present, a missing time or offset throws
        // and the text is refused.
        record.last_failure = StatusFromJson(item.at("last_failure"));
        record.last_failure_time_ms = item.at("last_failure_time_ms").get<std::int64_t>();
        record.output_offset = item.at("output_offset").get<std::uint64_t>();
      }
      database.services.push_back(std::move(record));
    }
    return database;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// The lock is declared first and so released last, after the write. The function passed in must
// not call this or ReadServiceDatabase: the nested call would open the lock file again and wait
// for ever on the lock its own caller holds.
DWORD UpdateServiceDatabase(const std::function<DWORD(ServiceDatabase&, bool& changed)>& change) {
  DatabaseLock lock;
  if (DWORD error = lock.Acquire(); error != ERROR_SUCCESS) return error;
  ServiceDatabase database;
  if (DWORD error = LoadDatabase(&database); error != ERROR_SUCCESS) return error;
  bool refreshed = Refresh(database);
  bool changed = false;
  DWORD result = change(database, changed);
  if (refreshed || (result == ERROR_SUCCESS && changed)) {
    // A refused change still lets the cleanup through, but nothing the change did.
    if (result != ERROR_SUCCESS) {
      // The function may have altered records before it returned its error, so the file is read
      // afresh and only the refresh is repeated on it.
      ServiceDatabase clean;
      if (LoadDatabase(&clean) == ERROR_SUCCESS) {
        Refresh(clean);
        database = std::move(clean);
      }
    }
    if (DWORD error =
            WritePrivateFileAtomically(ServiceDatabasePath(), SerializeServiceDatabase(database));
        error != ERROR_SUCCESS) {
      // The caller's own error outranks a failed write of the cleanup.
      return result != ERROR_SUCCESS ? result : error;
    }
  }
  return result;
}

DWORD ReadServiceDatabase(const std::function<DWORD(const ServiceDatabase&)>& read) {
  // The changed flag is never set here, so only what Refresh did can cause a write.
  return UpdateServiceDatabase(
      [&](ServiceDatabase& database, bool&) -> DWORD { return read(database); });
}

}  // namespace win32
