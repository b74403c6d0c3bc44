#include "servicelayer/wire/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sl::wire {

std::filesystem::path SocketPath(const std::filesystem::path& state_directory) {
  return state_directory / "dmisl.sock";
}

std::filesystem::path PidFilePath(const std::filesystem::path& state_directory) {
  return state_directory / "dmisl.pid";
}

bool PeerAllowed(uid_t peer_uid, uid_t owner_uid) { return peer_uid == owner_uid || peer_uid == 0; }

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd ConnectUnix(const std::filesystem::path& path, int* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) {
    *error = ENAMETOOLONG;
    return Fd();
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = errno;
    return Fd();
  }
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    *error = errno;
    return Fd();
  }
  *error = 0;
  return fd;
}

LineReader::Outcome LineReader::Read(int fd, std::string* line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      line->assign(buffer_, 0, newline);
      buffer_.erase(0, newline + 1);
      return Outcome::kLine;
    }
    if (buffer_.size() > kMaxLineBytes) return Outcome::kTooLong;
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Outcome::kTimeout;
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Outcome::kError;
    }
    if (ready == 0) return Outcome::kTimeout;
    char chunk[16384];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Outcome::kError;
    }
    if (got == 0) return Outcome::kClosed;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace sl::wire
