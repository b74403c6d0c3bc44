#include "iscsi_session.h"

// clang-format off
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
// clang-format on
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

#include "iscsi_credentials.h"
#include "iscsi_sense.h"
#include "machine/bytes.h"
#include "settings/clock_scale.h"

namespace machine {
namespace {

// Our initiator's iSCSI name, under a domain that cannot belong to anyone.
constexpr const char* kInitiatorName = "iqn.2026-12.invalid.varnell:ntorsa";

constexpr int kStatusCheckCondition = 2;
constexpr std::uint8_t kSenseKeyUnitAttention = 0x6;
// Longest wait in one poll(), so the deadline is looked at often enough.
constexpr std::chrono::milliseconds kPollSlice{100};

// A write to a connection the target has closed raises SIGPIPE, which would end the whole
// process. The signal is held back on this thread while the library works and a SIGPIPE
// raised meanwhile is taken off again, so the failed write shows as an error only.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec now{0, 0};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

IscsiSession::Clock::time_point CommandDeadline(std::uint32_t timeout_seconds) {
  // A time-out of 0 would fail every command before it is sent; one second is the least.
  std::chrono::seconds timeout(std::max<std::uint32_t>(timeout_seconds, 1));
  return IscsiSession::Clock::now() +
         std::chrono::duration_cast<IscsiSession::Clock::duration>(ntorsa::settings::ScaledDuration(
             std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
}

// Sense data of a CHECK CONDITION arrives with the two-byte sense length in front of it.
std::vector<std::uint8_t> SenseOf(const scsi_task& task) {
  if (task.datain.data == nullptr || task.datain.size < 2) return {};
  std::span<const std::uint8_t> segment(task.datain.data,
                                        static_cast<std::size_t>(task.datain.size));
  std::size_t length = std::min<std::size_t>(bytes::GetBe16(segment, 0), segment.size() - 2);
  return FixedFormatSense(segment.subspan(2, length));
}

}  // namespace

IscsiSession::IscsiSession(IscsiUrl url, std::string credentials_file)
    : url_(std::move(url)), credentials_file_(std::move(credentials_file)) {}

IscsiSession::~IscsiSession() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (context_ != nullptr) iscsi_destroy_context(context_);
}

void IscsiSession::OnComplete(iscsi_context*, int status, void*, void* self) {
  auto* completion = static_cast<Completion*>(self);
  completion->done = true;
  completion->status = status;
}

bool IscsiSession::Connect() {
  std::lock_guard<std::mutex> guard(mutex_);
  SigpipeHeld held;
  return ConnectLocked(Clock::now() + kLoginTimeout);
}

bool IscsiSession::ConnectLocked(Clock::time_point deadline) {
  if (context_ != nullptr && logged_in_ && iscsi_is_logged_in(context_)) {
    if (StillConnectedLocked()) return true;
    DropLocked("session lost: the target closed the connection");
  }
  if (context_ != nullptr) DropLocked("");
  Clock::time_point now = Clock::now();
  if (now < hold_off_until_) return false;
  deadline = std::min(deadline, now + kLoginTimeout);
  if (LoginLocked(deadline)) {
    if (!last_report_.empty()) Report("session to " + url_.Key() + " restored");
    last_report_.clear();
    ConsumeUnitAttentionsLocked(deadline);
    return context_ != nullptr;
  }
  if (Clock::now() >= deadline) hold_off_until_ = Clock::now() + kRetryHoldOff;
  return false;
}

bool IscsiSession::LoginLocked(Clock::time_point deadline) {
  std::optional<ChapCredentials> credentials;
  if (!credentials_file_.empty()) {
    auto read = ReadChapCredentials(credentials_file_);
    if (!read) {
      Report(url_.Key() + ": " + read.error());
      return false;
    }
    credentials = std::move(read).value();
  }

  context_ = iscsi_create_context(kInitiatorName);
  if (context_ == nullptr) {
    Report(url_.Key() + ": cannot create an iSCSI context");
    return false;
  }
  // Reconnection is ours to do, under our deadlines; the library's own would retry unseen.
  iscsi_set_noautoreconnect(context_, 1);
  if (iscsi_set_targetname(context_, url_.target.c_str()) != 0 ||
      iscsi_set_session_type(context_, ISCSI_SESSION_NORMAL) != 0 ||
      iscsi_set_header_digest(context_, ISCSI_HEADER_DIGEST_NONE_CRC32C) != 0) {
    DropLocked("cannot set up the session: " + std::string(iscsi_get_error(context_)));
    return false;
  }
  if (credentials) {
    bool set = iscsi_set_initiator_username_pwd(context_, credentials->username.c_str(),
                                                credentials->secret.text().c_str()) == 0;
    if (set && !credentials->target_username.empty()) {
      set = iscsi_set_target_username_pwd(context_, credentials->target_username.c_str(),
                                          credentials->target_secret.text().c_str()) == 0;
    }
    if (!set) {
      DropLocked("the CHAP credentials of " + credentials_file_ + " were not accepted");
      return false;
    }
  }

  connect_ = Completion{};
  std::string portal = url_.Portal();
  if (iscsi_connect_async(context_, portal.c_str(), &IscsiSession::OnComplete, &connect_) != 0) {
    DropLocked("cannot connect: " + std::string(iscsi_get_error(context_)));
    return false;
  }
  if (!WaitLocked(connect_, deadline) || connect_.status != SCSI_STATUS_GOOD) {
    // The library's error text may be left from an earlier step; the portal says more.
    DropLocked(connect_.done ? "target unreachable at " + url_.Portal()
                             : "no connection to " + url_.Portal() + " by the time-out");
    return false;
  }
  pending_ = Completion{};
  if (iscsi_login_async(context_, &IscsiSession::OnComplete, &pending_) != 0) {
    DropLocked("cannot log in: " + std::string(iscsi_get_error(context_)));
    return false;
  }
  if (!WaitLocked(pending_, deadline) || pending_.status != SCSI_STATUS_GOOD) {
    DropLocked(pending_.done ? "login refused: " + std::string(iscsi_get_error(context_))
                             : "no login by the time-out");
    return false;
  }
  logged_in_ = true;
  return true;
}

// As an operating system's device stack does at boot, so that the first command the service
// sends is not answered with a power-on or reset condition it never asked about.
void IscsiSession::ConsumeUnitAttentionsLocked(Clock::time_point deadline) {
  for (int i = 0; i < kUnitAttentionLimit && context_ != nullptr; ++i) {
    std::array<std::uint8_t, 6> cdb{};  // TEST UNIT READY
    scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), cdb.data(), SCSI_XFER_NONE, 0);
    if (task == nullptr) return;
    int status = 0;
    bool done = RunLocked(task, {}, deadline, status);
    bool attention = done && status == kStatusCheckCondition &&
                     (bytes::Get8(SenseOf(*task), 2) & 0x0F) == kSenseKeyUnitAttention;
    scsi_free_scsi_task(task);
    if (!attention) return;
  }
}

// A target that went away while the session was idle has closed the connection; finding
// that out now lets the open log in again instead of failing the next command.
bool IscsiSession::StillConnectedLocked() {
  pollfd descriptor{iscsi_get_fd(context_), POLLIN, 0};
  if (descriptor.fd < 0) return false;
  if (::poll(&descriptor, 1, 0) <= 0) return true;
  if (descriptor.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  // Readable while no command is out: either the end of the connection, or a message of the
  // target's own (a NOP-In) for the library to answer.
  char byte = 0;
  ssize_t peeked = ::recv(descriptor.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EINTR)) return false;
  return iscsi_service(context_, descriptor.revents) >= 0 && iscsi_is_logged_in(context_);
}

bool IscsiSession::WaitLocked(Completion& completion, Clock::time_point deadline) {
  while (!completion.done) {
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    auto slice = std::min<Clock::duration>(deadline - now, kPollSlice);
    int timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd descriptor{iscsi_get_fd(context_), static_cast<short>(iscsi_which_events(context_)), 0};
    if (descriptor.fd < 0) return false;
    int ready = ::poll(&descriptor, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    // With no events the library still looks at its own queues.
    if (iscsi_service(context_, ready > 0 ? descriptor.revents : 0) < 0) return false;
  }
  return true;
}

bool IscsiSession::RunLocked(scsi_task* task, std::span<const std::uint8_t> data_out,
                             Clock::time_point deadline, int& status) {
  iscsi_data out{data_out.size(), const_cast<unsigned char*>(data_out.data())};
  pending_ = Completion{};
  if (iscsi_scsi_command_async(context_, static_cast<int>(url_.lun), task,
                               &IscsiSession::OnComplete, data_out.empty() ? nullptr : &out,
                               &pending_) != 0) {
    DropLocked("cannot send a command: " + std::string(iscsi_get_error(context_)));
    return false;
  }
  if (!WaitLocked(pending_, deadline)) {
    DropLocked(pending_.done || Clock::now() < deadline
                   ? "session lost: the target closed the connection"
                   : "a command did not complete by its time-out");
    return false;
  }
  // The library's own statuses (cancelled, error, time-out) lie above every SCSI status.
  if (pending_.status > 0xFF) {
    DropLocked("session lost: the command was not completed");
    return false;
  }
  status = pending_.status;
  return true;
}

ScsiResult IscsiSession::Execute(const ScsiCommand& command) {
  ScsiResult result;
  result.delivered = false;
  if (command.cdb.empty() || command.cdb.size() > SCSI_CDB_MAX_SIZE) return result;
  Clock::time_point deadline = CommandDeadline(command.timeout_seconds);

  std::lock_guard<std::mutex> guard(mutex_);
  SigpipeHeld held;
  if (!ConnectLocked(deadline)) return result;

  std::array<std::uint8_t, SCSI_CDB_MAX_SIZE> cdb{};
  std::copy(command.cdb.begin(), command.cdb.end(), cdb.begin());
  int direction = command.direction == DataDirection::kIn    ? SCSI_XFER_READ
                  : command.direction == DataDirection::kOut ? SCSI_XFER_WRITE
                                                             : SCSI_XFER_NONE;
  scsi_task* task = scsi_create_task(static_cast<int>(command.cdb.size()), cdb.data(), direction,
                                     static_cast<int>(command.data.size()));
  if (task == nullptr) return result;
  std::span<const std::uint8_t> data_out;
  if (command.direction == DataDirection::kOut) data_out = command.data;

  int status = 0;
  if (RunLocked(task, data_out, deadline, status)) {
    result.delivered = true;
    result.status = static_cast<std::uint8_t>(status);
    if (status == kStatusCheckCondition) {
      result.sense = SenseOf(*task);
    } else if (command.direction == DataDirection::kIn && task->datain.data != nullptr) {
      std::size_t moved = std::min<std::size_t>(
          static_cast<std::size_t>(std::max(task->datain.size, 0)), command.data.size());
      std::copy_n(task->datain.data, moved, command.data.begin());
      result.data_transferred = static_cast<std::uint32_t>(moved);
    } else if (command.direction == DataDirection::kOut) {
      std::size_t residual = task->residual_status == SCSI_RESIDUAL_UNDERFLOW ? task->residual : 0;
      result.data_transferred =
          static_cast<std::uint32_t>(command.data.size() - std::min(residual, command.data.size()));
    }
  }
  // After a lost session the library has let go of the task; either way it is ours to free.
  scsi_free_scsi_task(task);
  return result;
}

void IscsiSession::DropLocked(const std::string& why) {
  if (context_ != nullptr) iscsi_destroy_context(context_);
  context_ = nullptr;
  logged_in_ = false;
  if (!why.empty()) Report(url_.Key() + ": " + why);
}

void IscsiSession::Report(const std::string& what) {
  // One line per change of trouble, not one per command of a service that keeps polling.
  if (what == last_report_) return;
  last_report_ = what;
  std::fprintf(stderr, "iscsi: %s\n", what.c_str());
}

std::shared_ptr<IscsiSession> SharedIscsiSession(const IscsiUrl& url,
                                                 const std::string& credentials_file) {
  static std::mutex pool_mutex;
  // Never destroyed: sessions outlive every machine, and no thread may find one gone at exit.
  static auto* pool = new std::map<std::string, std::shared_ptr<IscsiSession>>;
  std::lock_guard<std::mutex> guard(pool_mutex);
  std::string key = url.Key() + '\n' + credentials_file;
  auto& session = (*pool)[key];
  if (!session) session = std::make_shared<IscsiSession>(url, credentials_file);
  return session;
}

}  // namespace machine
