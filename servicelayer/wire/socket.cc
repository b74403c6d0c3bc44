/*
 * Connects to the daemon's Unix socket and turns its byte stream into lines, binary frames or
 * counted byte blocks. The three read methods share one buffer, so bytes that arrive behind a line
 * stay there for whichever read comes next, even of another kind. Each fixes its deadline once,
 * then loops: take a complete unit from the buffer, or call Fill for more bytes. Fill tries
 * non-blocking reads first and sleeps in poll only when these bring nothing.
 */
#include "servicelayer/wire/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win32/parking.h"

namespace sl::wire {

std::filesystem::path SocketPath(const std::filesystem::path& state_directory) {
  return state_directory / "dmisl.sock";
}

std::filesystem::path PidFilePath(const std::filesystem::path& state_directory) {
  return state_directory / "dmisl.pid";
}

bool PeerAllowed(uid_t peer_uid, uid_t owner_uid) { return peer_uid == owner_uid || peer_uid == 0; }

// The old descriptor is closed before the new one is taken, so `fd` must not be the one already
// held. The destructor comes through here with -1, which leaves the object empty.
void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd ConnectUnix(const std::filesystem::path& path, int* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating NUL must fit too: with the 108-byte sun_path of Linux, a path of 107 bytes
  // passes and one of 108 is refused rather than cut short.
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
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
      line->assign(buffer_, 0, newline);
      buffer_.erase(0, newline + 1);
      // The bytes left over have moved to the front and were not searched yet; they may already
      // hold the next line.
      scanned_ = 0;
      return Outcome::kLine;
    }
    scanned_ = buffer_.size();
    // Nothing is dropped here, so a further Read on the same buffer ends the same way.
    if (buffer_.size() > kMaxLineBytes) return Outcome::kTooLong;
    if (auto outcome = Fill(fd, timeout, deadline)) return *outcome;
  }
}

LineReader::Outcome LineReader::ReadFrame(int fd, FrameType* type, std::string* payload,
                                          std::chrono::milliseconds timeout, std::string* why) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string_view view;
    std::size_t taken = 0;
    switch (SplitFrame(buffer_, type, &view, &taken, why)) {
      case Split::kFrame:
        // `view` points into buffer_, so the payload must be copied out before the erase.
        payload->assign(view);
        buffer_.erase(0, taken);
        scanned_ = 0;
        return Outcome::kLine;
      case Split::kMalformed:
        return Outcome::kTooLong;
      case Split::kPartial:
        break;
    }
    if (auto outcome = Fill(fd, timeout, deadline)) return *outcome;
  }
}

LineReader::Outcome LineReader::ReadBytes(int fd, std::size_t count, std::string* bytes,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Bytes that came along with the announcing line count first; a count of 0 returns at once
  // without touching the socket.
  while (buffer_.size() < count) {
    if (auto outcome = Fill(fd, timeout, deadline)) return *outcome;
  }
  bytes->assign(buffer_, 0, count);
  buffer_.erase(0, count);
  scanned_ = 0;
  return Outcome::kLine;
}

std::optional<LineReader::Outcome> LineReader::Fill(
    int fd, std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point deadline) {
  char chunk[65536];
  // The answer is often on its way already: a few non-blocking reads spare the sleep in
  // poll and the wake-up after it.
  const auto spin_start = std::chrono::steady_clock::now();
  win32::SpinPacer pacer(spin_start, spin_.Current(), 1);
  ssize_t got = -1;
  for (;;) {
    got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (!pacer.Next(timeout.count() >= 0 ? std::optional(deadline) : std::nullopt)) break;
  }
  if (got > 0) {
    if (pacer.Spinning(spin_start)) spin_.SpinSucceeded();
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return std::nullopt;
  }
  if (got == 0) return Outcome::kClosed;
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Outcome::kError;
  int wait_ms = -1;
  if (timeout.count() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left already counts as run out. A timeout of 0 still
    // gets the non-blocking read above.
    if (left.count() <= 0) return Outcome::kTimeout;
    wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
  }
  pollfd entry{fd, POLLIN, 0};
  int ready;
  {
    // Threads of this process waiting for this one need not spin while it sleeps here.
    win32::AsleepScope asleep;
    ready = ::poll(&entry, 1, wait_ms);
  }
  if (pacer.Spinning(spin_start)) spin_.Slept(std::chrono::steady_clock::now() - spin_start);
  // An interrupted wait adds no bytes; the caller loops and comes back with the same deadline, so
  // signals do not lengthen the total wait.
  if (ready < 0) return errno == EINTR ? std::nullopt : std::optional(Outcome::kError);
  if (ready == 0) return Outcome::kTimeout;
  got = ::read(fd, chunk, sizeof chunk);
  if (got < 0) {
    return errno == EINTR || errno == EAGAIN ? std::nullopt : std::optional(Outcome::kError);
  }
  if (got == 0) return Outcome::kClosed;
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return std::nullopt;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part: of 10 bytes with 4 sent, the loop goes on with the other 6.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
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
