// The Service Layer's local socket: where it lies, who may use it, and blocking line I/O for
// the clients.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "servicelayer/wire/frames.h"
#include "win32/parking.h"

namespace sl::wire {

// Bumped whenever a message changes meaning; a peer speaking another version is refused.
constexpr int kProtocolVersion = 1;

// Messages are lines of JSON; no line may be longer than this.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;

// <state directory>/dmisl.sock and <state directory>/dmisl.pid.
std::filesystem::path SocketPath(const std::filesystem::path& state_directory);
std::filesystem::path PidFilePath(const std::filesystem::path& state_directory);

// Only the user who runs the Service Layer and root may talk to it.
bool PeerAllowed(uid_t peer_uid, uid_t owner_uid);

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Connects to a Unix stream socket. On failure: an invalid Fd and errno in `error`.
Fd ConnectUnix(const std::filesystem::path& path, int* error);

// A blocking reader of newline-terminated lines. It spins briefly on non-blocking reads before
// it sleeps in poll, learning from each wait how long the spin is worth.
class LineReader {
 public:
  enum class Outcome { kLine, kClosed, kTimeout, kError, kTooLong };
  // Waits at most `timeout` (negative: without limit) for the next line, which excludes the
  // newline.
  Outcome Read(int fd, std::string* line, std::chrono::milliseconds timeout);

  // The same for the binary link's frames (frames.h): kLine when a whole frame is there,
  // kTooLong (with `why`) for bytes that cannot be a frame.
  Outcome ReadFrame(int fd, FrameType* type, std::string* payload,
                    std::chrono::milliseconds timeout, std::string* why);

  // Exactly `count` bytes (what a line announced it is followed by): kLine once they are all
  // there.
  Outcome ReadBytes(int fd, std::size_t count, std::string* bytes,
                    std::chrono::milliseconds timeout);

 private:
  // Reads what has come, or waits for it; nullopt when bytes were added (or the wait must be
  // retried), otherwise why reading ends.
  std::optional<Outcome> Fill(int fd, std::chrono::milliseconds timeout,
                              std::chrono::steady_clock::time_point deadline);

  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no newline
  win32::SpinBudget spin_;
};

// Writes all of `data`, retrying on EINTR; false on any error (errno is kept).
bool WriteAll(int fd, std::string_view data);

}  // namespace sl::wire
