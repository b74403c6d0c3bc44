/*
 * Sizes the connection count to the process's descriptor limit, and holds /dev/null open as a slot
 * to trade for a peer that must be refused.
 */
#include "servicelayer/dmisl/connection_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace sl::dmisl {

std::size_t ConnectionCapacity(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::max<std::size_t>(wanted, 1);
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, limit keeps the old soft value, the one still in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::max<std::size_t>(wanted, 1);
  auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  // A limit of 1024 leaves 992; at 32 or fewer the unsigned subtraction would give zero or wrap,
  // so room is 1.
  std::size_t room = descriptors > kOwnDescriptors ? descriptors - kOwnDescriptors : 1;
  return std::clamp<std::size_t>(wanted, 1, room);
}

ReserveDescriptor::ReserveDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

ReserveDescriptor::~ReserveDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReserveDescriptor::RefuseOne(int listener, const std::string& line) {
  if (fd_ < 0) {
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
  }
  ::close(fd_);
  fd_ = -1;
  int peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (peer >= 0) {
    // One short line fits any socket buffer: it is written whole or not at all.
    [[maybe_unused]] ssize_t sent = ::send(peer, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(peer);
  }
  // The peer is closed by now, so its slot can be retaken; if another open took it, fd_ stays
  // negative and the next call retries first.
  fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return peer >= 0;
}

}  // namespace sl::dmisl
