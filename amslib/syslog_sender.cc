/*
 * Sends each message as one datagram on a socket opened on demand. Send calls Connect while fd_ is
 * negative, and a failed send closes the descriptor so that a later call connects again. fd_ and
 * next_try_ carry this state from call to call.
 */
#include "amslib/syslog_sender.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace amslib {

SyslogSender::~SyslogSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool SyslogSender::Connect() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_try_) return false;
  // Set before the attempt, so every failure below also starts the one-second wait.
  next_try_ = now + std::chrono::seconds(1);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since its terminator is copied with it.
  if (socket_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_.c_str(), socket_.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    // Send and the destructor both take a non-negative fd_ for an open socket.
    fd_ = -1;
    return false;
  }
  return true;
}

void SyslogSender::Send(int priority, const std::string& text) {
  if (fd_ < 0 && !Connect()) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
  char head[96];
  std::snprintf(head, sizeof head, "<%d>%s amslib[%d]: ", priority, stamp,
                static_cast<int>(::getpid()));
  std::string message = head + text;
  if (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    // The daemon went away (or restarted): connect afresh, a second from now at the earliest.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace amslib
