// How many connections the daemon holds, and what it does when the descriptors run out: a
// connection beyond the limit is told so and closed, and so is one that comes when the
// process has no descriptor left, with the one kept in reserve for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace sl::dmisl {

// Descriptors the daemon needs besides its connections: its databases and their journals,
// the socket, the pid file, the pipes and the log.
inline constexpr std::size_t kOwnDescriptors = 32;

// The soft limit on open descriptors raised as far as the hard one allows (poll has no limit
// of its own), and the connections that fit under it with kOwnDescriptors spare: at most
// `wanted`, at least 1.
std::size_t ConnectionCapacity(std::size_t wanted);

// One descriptor held open for the moment there is none left: given up to accept the peer
// that waits, which is then told why it is refused, and taken again at once.
class ReserveDescriptor {
 public:
  ReserveDescriptor();
  ~ReserveDescriptor();
  ReserveDescriptor(const ReserveDescriptor&) = delete;
  ReserveDescriptor& operator=(const ReserveDescriptor&) = delete;

  // Accepts one waiting peer of `listener` in the reserve's place, writes `line` to it and
  // closes it: false when there was no reserve to give or no peer came.
  bool RefuseOne(int listener, const std::string& line);
  // Whether the reserve is held (it is taken again after each use when it can be).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace sl::dmisl
