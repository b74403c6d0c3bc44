// The service database: one file in the state directory, read and rewritten whole under an
// exclusive lock, so concurrent processes never lose each other's changes, and replaced by
// rename, so a crash leaves either the old or the new file and never half of one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win32/winsvc.h"

namespace win32 {

struct ServiceRecord {
  std::uint64_t id = 0;  // tells a service from a later one of the same name
  std::string name;
  std::string display_name;
  DWORD service_type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string binary_path;
  std::vector<std::string> dependencies;
  std::string start_name;  // the account; empty for LocalSystem
  bool marked_for_delete = false;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  // The service process while it is not stopped: its id, and its start time, so that a reused
  // process id is not taken for the service.
  pid_t pid = 0;
  std::uint64_t process_start = 0;
  std::string channel;              // control socket of the running service
  std::int64_t status_time_ms = 0;  // wall clock of the last status change
  // The last report of this run, before stopped, that carried an exit code (a start-up that
  // failed reports stop-pending with it, then stopped with 0); its time is 0 when none did.
  SERVICE_STATUS last_failure{};
  std::int64_t last_failure_time_ms = 0;
  // Where this run's standard error begins in <state>/service-output.log.
  std::uint64_t output_offset = 0;
};

struct ServiceDatabase {
  std::uint64_t next_id = 1;
  std::vector<ServiceRecord> services;

  // Service names compare without regard to ASCII letter case.
  ServiceRecord* Find(std::string_view name);
  ServiceRecord* FindById(std::uint64_t id);
};

bool SameServiceName(std::string_view a, std::string_view b);

// Start time of a live process (clock ticks since boot), or nothing when it has ended.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// Runs change on the database under the lock and writes the result when it returns
// ERROR_SUCCESS and set changed. Before change runs, services whose process has ended without
// reporting stopped are shown stopped (ERROR_PROCESS_ABORTED), and deleted services that have
// stopped are removed. Returns the error of change, or of reading or writing the database.
DWORD UpdateServiceDatabase(const std::function<DWORD(ServiceDatabase&, bool& changed)>& change);

// The same, for reading only (the cleanup above is still written back).
DWORD ReadServiceDatabase(const std::function<DWORD(const ServiceDatabase&)>& read);

std::filesystem::path ServiceDatabasePath();

// Text form of the database, as stored (exposed for tests).
std::string SerializeServiceDatabase(const ServiceDatabase& database);
std::optional<ServiceDatabase> ParseServiceDatabase(const std::string& text);

// A record made stopped: no process, no channel, nothing pending.
void MarkStopped(ServiceRecord& record, DWORD win32_exit_code);

std::int64_t WallClockMs();

}  // namespace win32
