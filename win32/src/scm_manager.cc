// The Service Control Manager's calls, over the service database. There is no resident
// manager: each call works on the database under its lock, and controls go straight to the
// service's own dispatcher through its channel.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include "errno_map.h"
#include "private_file.h"
#include "scm_control.h"
#include "scm_database.h"
#include "scm_spawn.h"
#include "settings/state_directory.h"
#include "win32/winsvc.h"

namespace win32 {
namespace {

// Implements the service manager calls on short-lived handles that hold only an access mask and a
// service id, so each call looks the record up again in the database. Creating, deleting and
// starting a service change that database under its lock. Starting also spawns the process, waits
// for its ready byte and then sends the start request over a fresh socket. Waiting and messaging
// happen after the lock is released, because the service needs the same lock to report its status.
constexpr DWORD GENERIC_ALL_ACCESS = 0x10000000;

// Access is fixed when the handle is opened and checked by later calls. A manager handle carries
// service_id 0, which no service has because ids are given out from 1.
struct ScHandle {
  bool is_manager;
  DWORD access;
  std::uint64_t service_id;  // services only
};

// Handles belong to this process alone; the mutex guards both the map and the counter.
struct ScHandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, ScHandle> handles;
  std::uintptr_t next = 0x1000;
};

// Allocated on first use and never freed, so a call made while the process is exiting still finds
// a live table and mutex.
ScHandleTable& Handles() {
  static ScHandleTable* table = new ScHandleTable;
  return *table;
}

// Handle values are numbers made to look like pointers and must not be dereferenced. They run
// 0x1000, 0x1004, 0x1008 and are not given out again after a close, so a stale handle is not
// mistaken for a newer one.
SC_HANDLE NewHandle(const ScHandle& handle) {
  ScHandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.mutex);
  std::uintptr_t value = table.next;
  table.next += 4;
  table.handles.emplace(value, handle);
  return reinterpret_cast<SC_HANDLE>(value);
}

// Returns a copy, so the caller can go on using it after the mutex is released, even if another
// thread closes the handle meanwhile.
std::optional<ScHandle> FindHandle(SC_HANDLE handle) {
  ScHandleTable& table = Handles();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.handles.end()) return std::nullopt;
  return it->second;
}

// The generic bit stands for the full set of rights, whatever else was asked. Otherwise the
// request is kept exactly as given, so a handle opened with too few rights fails later, at the
// call that needs them.
DWORD GrantedAccess(DWORD desired, DWORD all) {
  return (desired & GENERIC_ALL_ACCESS) ? all : desired;
}

// Lets a BOOL function set the error and return in one statement.
BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The service handle behind a call, with the access right the call needs.
DWORD ServiceHandle(SC_HANDLE service, DWORD needed, ScHandle* out) {
  auto handle = FindHandle(service);
  // A manager handle is refused here as invalid, not as lacking access, because its rights belong
  // to a different set of bits.
  if (!handle || handle->is_manager) return ERROR_INVALID_HANDLE;
  // Every needed bit must be present, not just one of them. On failure the output is left
  // untouched.
  if ((handle->access & needed) != needed) return ERROR_ACCESS_DENIED;
  *out = *handle;
  return ERROR_SUCCESS;
}

// Accepts 1 to 256 bytes; 257 is refused.
bool ValidServiceName(const char* name) {
  if (name == nullptr || *name == '\0' || std::strlen(name) > 256) return false;
  for (const char* c = name; *c; ++c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
    // negative, compare below 0x20 and be refused as a control character.
    if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20) return false;
  }
  return true;
}

// Each start gets its own random name, so a socket file left by an earlier run does not stand in
// the way of the next. The name takes 25 characters and a terminator, within the 32-byte buffer.
std::string FreshChannelPath() {
  std::random_device random;
  std::uniform_int_distribution<std::uint64_t> any;
  char name[32];
  std::snprintf(name, sizeof name, "svc-%016llx.sock",
                static_cast<unsigned long long>(any(random)));
  return (ntorsa::settings::StateDirectory() / name).string();
}

// One request to a service's dispatcher, and its reply.
// `sent` tells a request that went out but found no answer from one that never reached the
// process.
DWORD AskService(const std::string& channel, const Message& request, Message* reply,
                 bool* sent = nullptr) {
  int fd = -1;
  // When the connection fails, sent is not written at all, so the caller must set it to false
  // beforehand.
  if (DWORD error = ConnectChannel(channel, &fd); error != ERROR_SUCCESS) return error;
  DWORD error = SendMessage(fd, request);
  if (sent != nullptr) *sent = error == ERROR_SUCCESS;
  if (error == ERROR_SUCCESS) {
    error = ReceiveMessage(fd, reply, kServiceRequestLimit);
    // Only a timeout while waiting for the reply is renamed. ControlService relies on this to tell
    // a service that is slow to answer from one that cannot be reached.
    if (error == ERROR_TIMEOUT) error = ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  ::close(fd);
  return error;
}

// Waits for the new process's dispatcher to say it listens. False when the process ended or
// closed the descriptor first, or the time ran out.
bool WaitUntilReady(int ready_fd) {
  // The deadline is fixed once, so retries after a signal use up the same time and cannot extend
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + kServiceRequestLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{ready_fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte = 0;
    ssize_t got = ::read(ready_fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes means that every write end is closed, which is how a process that ended
    // early is noticed before the deadline.
    return got == 1 && byte == 'R';
  }
}

// A start that did not reach the dispatcher: the process is ended and the service stopped.
void AbandonStart(std::uint64_t id, pid_t pid, std::uint64_t process_start) {
  UpdateServiceDatabase([&](ServiceDatabase& database, bool& changed) -> DWORD {
    ServiceRecord* record = database.FindById(id);
    // The pid check leaves a later run of the same service alone, as well as one that has already
    // been recorded as stopped.
    if (record == nullptr || record->pid != pid) return ERROR_SUCCESS;
    // The pid alone is not enough: it may have been reused since, so the kill is sent only if the
    // start time still matches the one recorded at the spawn.
    if (ProcessStartTime(pid) == process_start) ::kill(pid, SIGKILL);
    MarkStopped(*record, ERROR_SERVICE_REQUEST_TIMEOUT);
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

std::filesystem::path ServiceOutputPath() {
  return ntorsa::settings::StateDirectory() / "service-output.log";
}

DWORD ListServices(std::vector<ServiceEntry>* services) {
  // Cleared first, so entries from an earlier call do not remain if the read fails.
  services->clear();
  return ReadServiceDatabase([&](const ServiceDatabase& database) -> DWORD {
    for (const ServiceRecord& record : database.services) {
      // Services waiting for deletion are listed too, with their flag, since they may still be
      // running.
      services->push_back(ServiceEntry{record.name, record.display_name, record.binary_path,
                                       record.start_type, record.marked_for_delete, record.status,
                                       record.pid, record.status_time_ms,
                                       record.last_failure, record.last_failure_time_ms,
                                       record.output_offset});
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace win32

using win32::Fail;
using win32::ScHandle;
using win32::ServiceDatabase;
using win32::ServiceRecord;

// A null or empty machine name means the local machine. The database name may be null, but an
// empty one is refused, and the comparison is case-sensitive.
SC_HANDLE OpenSCManagerA(LPCSTR machine_name, LPCSTR database_name, DWORD desired_access) {
  // Only the local machine's manager exists.
  if (machine_name != nullptr && *machine_name != '\0') {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (database_name != nullptr && std::strcmp(database_name, "ServicesActive") != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  // Reading the database once tells at once whether this user may reach it.
  DWORD error = win32::ReadServiceDatabase([](const ServiceDatabase&) { return ERROR_SUCCESS; });
  if (error != ERROR_SUCCESS) {
    // The caller's texts say only "access is refused"; the person at the terminal is told which
    // directory and what to do, in the words every program uses.
    std::string why = ntorsa::settings::StateDirectoryRefusal();
    // The refusal text comes first and the check of the directory itself is the fallback. If both
    // are empty, nothing is printed and the caller has only the error code.
    if (why.empty()) {
      why = ntorsa::settings::StateDirectoryProblem(ntorsa::settings::StateDirectory());
    }
    if (!why.empty()) std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    SetLastError(error);
    return nullptr;
  }
  return win32::NewHandle(
      ScHandle{true, win32::GrantedAccess(desired_access, SC_MANAGER_ALL_ACCESS), 0});
}

// Arguments are checked and the record is built before the lock is taken; only the duplicate
// checks, the id and the insertion happen under it. The new service is stopped and is not started
// here, even with automatic start.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name,
                         DWORD desired_access, DWORD service_type, DWORD start_type,
                         DWORD error_control, LPCSTR binary_path_name, LPCSTR load_order_group,
                         LPDWORD tag_id, LPCSTR dependencies, LPCSTR service_start_name,
                         LPCSTR password) {
  auto handle = win32::FindHandle(manager);
  if (!handle || !handle->is_manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((handle->access & SC_MANAGER_CREATE_SERVICE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!win32::ValidServiceName(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // Only own-process services are run; no load-order groups or tags exist here.
  bool valid = service_type == SERVICE_WIN32_OWN_PROCESS &&
               (start_type == SERVICE_AUTO_START || start_type == SERVICE_DEMAND_START ||
                start_type == SERVICE_DISABLED) &&
               error_control <= 3 && binary_path_name != nullptr && *binary_path_name != '\0' &&
               win32::SplitBinaryPath(binary_path_name).has_value() && tag_id == nullptr &&
               (load_order_group == nullptr || *load_order_group == '\0');
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The password is never kept: every service runs as the user who owns the database.
  (void)password;
  ServiceRecord record;
  record.name = service_name;
  // A null or empty display name falls back to the service name, so the duplicate check below has
  // a real text to compare.
  record.display_name = display_name != nullptr && *display_name ? display_name : service_name;
  record.service_type = service_type;
  record.start_type = start_type;
  record.error_control = error_control;
  record.binary_path = binary_path_name;
  // The list is a run of terminated strings closed by an empty one: "a\0b\0\0" adds "a", then "b",
  // then stops. A null or empty list adds nothing.
  for (const char* entry = dependencies; entry != nullptr && *entry;
       entry += std::strlen(entry) + 1) {
    record.dependencies.emplace_back(entry);
  }
  record.start_name = service_start_name != nullptr ? service_start_name : "";
  record.status_time_ms = win32::WallClockMs();
  std::uint64_t id = 0;
  DWORD error = win32::UpdateServiceDatabase([&](ServiceDatabase& database, bool& changed) {
    if (ServiceRecord* existing = database.Find(record.name)) {
      // A service awaiting deletion still holds its name, so it cannot be created again until the
      // old one has stopped and been removed.
      return existing->marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    }
    // Names and display names share one space, without regard to case. With a service named
    // "Spool" present, a new one displayed as "spool" is refused. Name against name was settled by
    // the lookup above.
    for (const ServiceRecord& other : database.services) {
      if (win32::SameServiceName(other.display_name, record.display_name) ||
          win32::SameServiceName(other.name, record.display_name) ||
          win32::SameServiceName(other.display_name, record.name)) {
        return ERROR_DUPLICATE_SERVICE_NAME;
      }
    }
    // The id is also kept outside the lambda for the handle. The counter only moves forward, so a
    // handle to a deleted service does not reach a later one of the same name.
    record.id = id = database.next_id++;
    database.services.push_back(record);
    changed = true;
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return win32::NewHandle(
      ScHandle{false, win32::GrantedAccess(desired_access, SERVICE_ALL_ACCESS), id});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access) {
  auto handle = win32::FindHandle(manager);
  if (!handle || !handle->is_manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!win32::ValidServiceName(service_name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  std::uint64_t id = 0;
  DWORD error = win32::ReadServiceDatabase([&](const ServiceDatabase& database) {
    // The cast is needed because the lookup has no const form; the record is only read.
    auto* record = const_cast<ServiceDatabase&>(database).Find(service_name);
    if (record == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
    // No new handles are given to a service awaiting deletion, though handles opened earlier can
    // still query and control it.
    if (record->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
    id = record->id;
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  return win32::NewHandle(
      ScHandle{false, win32::GrantedAccess(desired_access, SERVICE_ALL_ACCESS), id});
}

// Serves manager and service handles alike and touches only this table: a running service keeps
// running. Closing the same handle twice fails the second time, because the entry is gone.
BOOL CloseServiceHandle(SC_HANDLE object) {
  win32::ScHandleTable& table = win32::Handles();
  std::lock_guard<std::mutex> guard(table.mutex);
  if (table.handles.erase(reinterpret_cast<std::uintptr_t>(object)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  ScHandle handle;
  if (DWORD error = win32::ServiceHandle(service, SERVICE_QUERY_STATUS, &handle);
      error != ERROR_SUCCESS) {
    return Fail(error);
  }
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A deleted service is removed only once it has stopped, so a handle that outlived its
  // record names a stopped service.
  SERVICE_STATUS found{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  DWORD error = win32::ReadServiceDatabase([&](const ServiceDatabase& database) {
    // The read first turns a service whose process died into a stopped one, so a crash shows here
    // even though the service never reported it.
    if (auto* record = const_cast<ServiceDatabase&>(database).FindById(handle.service_id)) {
      found = record->status;
    }
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) return Fail(error);
  *status = found;
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  ScHandle handle;
  if (DWORD error = win32::ServiceHandle(service, DELETE, &handle); error != ERROR_SUCCESS) {
    return Fail(error);
  }
  DWORD error = win32::UpdateServiceDatabase([&](ServiceDatabase& database, bool& changed) {
    ServiceRecord* record = database.FindById(handle.service_id);
    // A second delete and a delete of a record already removed give the same error, so the caller
    // cannot tell them apart.
    if (record == nullptr || record->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
    changed = true;
    if (record->status.dwCurrentState == SERVICE_STOPPED) {
      // Subtracting the start of the vector turns the pointer into an index. The erase invalidates
      // the pointer, so the record must not be used afterwards.
      database.services.erase(database.services.begin() + (record - database.services.data()));
    } else {
      // A running service is removed when it stops.
      record->marked_for_delete = true;
    }
    return ERROR_SUCCESS;
  });
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

// Success means that the dispatcher accepted the start and launched the service's main function,
// not that the service is running. The caller has to query the status to see it leave
// start-pending.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  ScHandle handle;
  if (DWORD error = win32::ServiceHandle(service, SERVICE_START, &handle); error != ERROR_SUCCESS) {
    return Fail(error);
  }
  if (argc > 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  win32::Message start{"start"};
  for (DWORD i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // Only the caller's arguments are sent; the dispatcher puts the service name in front of them.
    start.emplace_back(argv[i]);
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(win32::ErrorFromErrno(errno));
  std::string channel = win32::FreshChannelPath();
  pid_t pid = 0;
  std::uint64_t process_start = 0;
  DWORD error = win32::UpdateServiceDatabase([&](ServiceDatabase& database, bool& changed) {
    ServiceRecord* record = database.FindById(handle.service_id);
    if (record == nullptr || record->marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // Any state but stopped blocks a start, including stop-pending, since the old process may
    // still be alive.
    if (record->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    if (record->start_type == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    auto words = win32::SplitBinaryPath(record->binary_path);
    if (!words) return ERROR_INVALID_PARAMETER;
    // A new run: what the last one reported is forgotten, and its output begins here.
    struct stat output {};
    // The current size is where new output will be appended: with 4096 bytes in the file, this run
    // begins at 4096. A missing file gives 0.
    record->output_offset =
        ::stat(win32::ServiceOutputPath().c_str(), &output) == 0 ? output.st_size : 0;
    record->last_failure = SERVICE_STATUS{};
    record->last_failure_time_ms = 0;
    // Spawned under the lock, so two starts of one service never both run it.
    DWORD spawned = win32::SpawnService(*words, record->name, channel, ready[1], &pid);
    // Returning before changed is set drops the resets made above, so a failed spawn leaves the
    // stored record as it was.
    if (spawned != ERROR_SUCCESS) return spawned;
    process_start = win32::ProcessStartTime(pid).value_or(0);
    record->status = SERVICE_STATUS{record->service_type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
    // The dispatcher accepts status reports only from the process whose pid is on record. A child
    // that reports early waits for the lock and then finds its own pid here.
    record->pid = pid;
    record->process_start = process_start;
    record->channel = channel;
    record->status_time_ms = win32::WallClockMs();
    changed = true;
    return ERROR_SUCCESS;
  });
  ::close(ready[1]);
  if (error != ERROR_SUCCESS) {
    ::close(ready[0]);
    return Fail(error);
  }
  // This process has closed its own write end by now. Were it still open, the child's death would
  // not end the read and the wait would run to its full limit.
  bool listening = win32::WaitUntilReady(ready[0]);
  ::close(ready[0]);
  if (!listening) {
    win32::AbandonStart(handle.service_id, pid, process_start);
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  }
  win32::Message reply;
  error = win32::AskService(channel, start, &reply);
  if (error == ERROR_SUCCESS) {
    DWORD result = ERROR_INVALID_DATA;
    // The first word of the reply is the dispatcher's error code in decimal, so "0" means success.
    // An empty or unreadable reply counts as invalid data.
    error = !reply.empty() && win32::ParseWord(reply[0], &result) ? result : ERROR_INVALID_DATA;
  }
  if (error != ERROR_SUCCESS) {
    // A refusal ends the process just as silence does. The record is stopped with the timeout
    // code, while the caller gets the actual error.
    win32::AbandonStart(handle.service_id, pid, process_start);
    return Fail(error);
  }
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) {
  auto needed = win32::ControlAccess(control);
  if (!needed) {
    // Shutdown is a real control that callers may not send, so it gets its own error; other
    // unsupported codes count as bad parameters.
    return Fail(control == SERVICE_CONTROL_SHUTDOWN ? ERROR_INVALID_SERVICE_CONTROL
                                                    : ERROR_INVALID_PARAMETER);
  }
  ScHandle handle;
  // The right needed depends on the control, so a handle good for one control may be refused
  // another.
  if (DWORD error = win32::ServiceHandle(service, *needed, &handle); error != ERROR_SUCCESS) {
    return Fail(error);
  }
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS current{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  std::string channel;
  // Used twice: before the request, and again after a failed exchange to see what became of the
  // service.
  auto read_current = [&] {
    return win32::ReadServiceDatabase([&](const ServiceDatabase& database) {
      auto* record = const_cast<ServiceDatabase&>(database).FindById(handle.service_id);
      if (record == nullptr) return ERROR_SERVICE_DOES_NOT_EXIST;
      current = record->status;
      channel = record->channel;
      return ERROR_SUCCESS;
    });
  };
  DWORD error = read_current();
  // A record that is gone belonged to a deleted service that has stopped, so the caller hears that
  // it is not active.
  if (error == ERROR_SERVICE_DOES_NOT_EXIST) error = ERROR_SERVICE_NOT_ACTIVE;
  if (error != ERROR_SUCCESS) return Fail(error);
  if (current.dwCurrentState == SERVICE_STOPPED || channel.empty()) {
    *status = current;
    return Fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  win32::Message reply;
  bool sent = false;
  // No database lock is held during the exchange. The handler runs before the reply is sent and
  // may report a new status, which needs that lock.
  error = win32::AskService(channel, {"control", std::to_string(control)}, &reply, &sent);
  if (error != ERROR_SUCCESS && error != ERROR_SERVICE_REQUEST_TIMEOUT) {
    // No dispatcher listens: the process has just ended, or has not yet reached it.
    read_current();
    *status = current;
    // A service may end its process as soon as it has reported stopped, before its
    // dispatcher answers: the stop that was sent is then done.
    if (sent && control == SERVICE_CONTROL_STOP && current.dwCurrentState == SERVICE_STOPPED) {
      return TRUE;
    }
    return Fail(current.dwCurrentState == SERVICE_STOPPED ? ERROR_SERVICE_NOT_ACTIVE
                                                          : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  }
  // Only the reply timeout gets here: the request was sent but not answered in time. The caller's
  // status is left unwritten.
  if (error != ERROR_SUCCESS) return Fail(error);
  SERVICE_STATUS replied{};
  DWORD result = ERROR_INVALID_DATA;
  // Word 0 is the result and the status words follow from index 1. They are read into a local
  // first, so a malformed reply does not leave the caller's structure half filled.
  if (reply.empty() || !win32::ParseWord(reply[0], &result) ||
      !win32::ReadStatus(reply, 1, &replied)) {
    return Fail(ERROR_INVALID_DATA);
  }
  *status = replied;
  // The status has been filled in even when the dispatcher refused the control, so the caller can
  // see the state that goes with the refusal.
  return result == ERROR_SUCCESS ? TRUE : Fail(result);
}
