// One iSCSI session to one logical unit, kept for the life of the process and shared by every
// unit description that names the same URL (and credentials file), so that opening and
// closing a device handle per command never costs a login.
//
// Every wait is bounded: the initiator library is driven through poll() against a deadline,
// and a session whose command ran out of time is torn down (the target may still be working
// on it, and a late answer must not be taken for the next command's). The next use logs in
// again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "iscsi_url.h"
#include "machine/transport.h"

struct iscsi_context;
struct scsi_task;

namespace machine {

class IscsiSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Bounds of our own, not of the service's clock: a login on a healthy target takes
  // milliseconds, and a target that accepted the connection but never answers must not hold
  // an open of the device for long.
  static constexpr std::chrono::seconds kLoginTimeout{5};
  // After a login ran out of time, opens fail at once for this long instead of each waiting
  // for a target that is not answering.
  static constexpr std::chrono::seconds kRetryHoldOff{2};
  // TEST UNIT READY commands spent on pending UNIT ATTENTION conditions after a login.
  static constexpr int kUnitAttentionLimit = 8;

  IscsiSession(IscsiUrl url, std::string credentials_file);
  ~IscsiSession();
  IscsiSession(const IscsiSession&) = delete;
  IscsiSession& operator=(const IscsiSession&) = delete;

  // True when logged in, logging in first when there is no session.
  bool Connect();
  // Undelivered when there is no session and none can be made by the command's deadline, or
  // the command did not complete by it.
  ScsiResult Execute(const ScsiCommand& command);

  const IscsiUrl& url() const { return url_; }

 private:
  struct Completion {
    bool done = false;
    int status = 0;
  };
  static void OnComplete(iscsi_context* context, int status, void* data, void* self);

  bool ConnectLocked(Clock::time_point deadline);
  bool LoginLocked(Clock::time_point deadline);
  void ConsumeUnitAttentionsLocked(Clock::time_point deadline);
  // Runs one task to completion; false when the session failed or time ran out.
  bool RunLocked(scsi_task* task, std::span<const std::uint8_t> data_out,
                 Clock::time_point deadline, int& status);
  bool WaitLocked(Completion& completion, Clock::time_point deadline);
  bool StillConnectedLocked();
  void DropLocked(const std::string& why);
  void Report(const std::string& what);

  const IscsiUrl url_;
  const std::string credentials_file_;
  std::mutex mutex_;  // one command at a time: the initiator library is not thread-safe
  iscsi_context* context_ = nullptr;    // guarded by mutex_; null: no session
  bool logged_in_ = false;              // guarded by mutex_
  Completion connect_;                  // guarded by mutex_; the connection's own callback
  Completion pending_;                  // guarded by mutex_; login and commands
  Clock::time_point hold_off_until_{};  // guarded by mutex_
  std::string last_report_;             // guarded by mutex_; each distinct trouble said once
};

// The session of a logical unit, made on first request; the same object for every request
// with the same URL key and credentials file. Never destroyed.
std::shared_ptr<IscsiSession> SharedIscsiSession(const IscsiUrl& url,
                                                 const std::string& credentials_file);

}  // namespace machine
