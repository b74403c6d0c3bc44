// What "amslib.dll" does behind its six entry points: originator and source registrations,
// checks of what it is handed, and delivery of issued alerts to syslog and the alert log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "amslib/log_sync.h"
#include "amslib/parameter_buffer.h"
#include "amslib/syslog_sender.h"

namespace amslib {

// Faults to act out, for tests and demonstrations. From the environment:
//   NTORSA_AMSLIB_REFUSE_REGISTER=N  refuse the first N originator registrations
//   NTORSA_AMSLIB_FAIL_APPEND=N      refuse the N-th parameter append (counting from 1)
//   NTORSA_AMSLIB_REFUSE_ISSUE=N     refuse the first N alerts issued
//   NTORSA_AMSLIB_FAIL_LOG=N         fail the first N writes to the alert log
//   NTORSA_AMSLIB_SYSLOG=0           send nothing to syslog
// Values that are not whole numbers count as 0 (and SYSLOG as 1).
struct Settings {
  unsigned refuse_register = 0;
  unsigned fail_append = 0;
  unsigned refuse_issue = 0;
  unsigned fail_log = 0;
  bool syslog = true;
  std::string syslog_socket = "/dev/log";  // the daemon's socket; tests name their own

  static Settings FromEnvironment();
};

// One alert as the alert log keeps it.
struct IssuedAlert {
  std::uint32_t time;
  std::string originator;  // flag fields removed
  std::string source;
  std::uint32_t severity;
  std::uint32_t sequence;
  std::vector<Parameter> parameters;  // flag fields removed
};

// One JSON object on one line, without the line end.
std::string AlertLogLine(const IssuedAlert& alert);

// Appends one line to the open log with one write; false when it fails (nothing half-written
// is left behind by a failed write of a line).
bool AppendAlertLogLine(int fd, const std::string& line);

// An issued alert (a result of 1) is in the alert log's file when IssueAlert returns: the end
// of the calling process cannot lose it. It reaches the disk with the group sync that the
// library's own thread starts at once for everything written meanwhile, as a system logger
// does; OriginatorUnregister and the library's unloading wait for that sync.
class AlertLibrary {
 public:
  AlertLibrary(Settings settings, std::filesystem::path log);

  int OriginatorRegister(int originator_class, const char* name, int reserved);
  void OriginatorUnregister();
  int AppendParam(std::uint8_t* buffer, int previous, int type, const char* name,
                  std::uint16_t value_length, const char* value, int buffer_size);
  int RegisterAlert(const char* originator, int reserved, std::uint16_t source_length,
                    const char* source, const std::uint8_t* buffer, std::uint8_t sequence);
  int IssueAlert(const char* originator, int reserved, std::uint16_t source_length,
                 const char* source, std::uint32_t time, const std::uint8_t* buffer,
                 std::uint8_t severity, std::uint8_t sequence);

 private:
  struct Source {
    std::string originator;
    std::string name;
    std::vector<std::string> parameter_names;
  };
  bool Registered(const char* originator) const;
  // The log, open: kept from one alert to the next while its path still names that file, else
  // opened afresh (created with mode 0600, never through a symbolic link). Null when it cannot
  // be opened.
  std::shared_ptr<OpenFile> LogFile(std::string* why);
  // Says on standard error (the service's console or journal) and to syslog why alerts are
  // not kept, once until the reason changes; an empty `why` says they are kept again.
  void Tell(const std::string& why);
  // An alert the log did not keep is lost once its caller gives up on it: when it issues
  // another (a retry carries the same originator and sequence) or unregisters. Counted then,
  // and said in one line per episode, once alerts are kept again or at the unregistration.
  void Refused(const char* originator, std::uint8_t sequence);
  void Settle(const char* originator, std::uint8_t sequence);
  void SayLost();
  // Tells dmisl the count when it has grown since it was last told: at once when `now`, else
  // at most once a second while alerts go on being lost.
  void TellLost(bool now);
  const Source* FindSource(const char* originator, const std::string& name) const;

  std::mutex mutex_;
  Settings settings_;
  std::filesystem::path log_;
  unsigned register_calls_ = 0;
  unsigned append_calls_ = 0;
  unsigned issue_calls_ = 0;
  unsigned log_writes_ = 0;
  std::vector<std::string> originators_;
  std::vector<Source> sources_;
  std::shared_ptr<OpenFile> log_file_;  // guarded by mutex_
  dev_t log_device_ = 0;                // guarded by mutex_: log_file_'s identity
  ino_t log_inode_ = 0;
  SyslogSender syslog_;  // guarded by mutex_
  std::string told_;     // guarded by mutex_: the failure last told, "" when none
  // Guarded by mutex_: the refused alert its caller may still retry, and the alerts lost.
  struct RefusedAlert {
    std::string originator;
    std::uint8_t sequence = 0;
  };
  std::optional<RefusedAlert> refused_;
  std::uint64_t lost_ = 0;
  std::uint64_t lost_unsaid_ = 0;
  std::uint64_t lost_told_ = 0;
  std::chrono::steady_clock::time_point told_at_;
  std::string sender_;  // this library's name for itself to dmisl, made once per load
  LogSync sync_;        // last: its thread ends before the rest goes
};

}  // namespace amslib
