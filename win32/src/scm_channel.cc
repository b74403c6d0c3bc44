/*
 * Carries lists of byte strings between two processes over a Unix stream socket. One side listens
 * at a path and the other connects to it; after that both use the same send and receive calls. A
 * message travels as a 4-byte length and then its encoded body, and the receiver reads the two
 * parts in turn under one deadline before decoding. Nothing is remembered between calls, and the
 * caller owns each descriptor handed out. Failures are returned as Windows error codes, many of
 * them translated from errno.
 */
#include "scm_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errno_map.h"

namespace win32 {

namespace {

// The longest body accepted, 1048576 bytes, without the length word in front of it.
constexpr std::size_t kMaxFrame = 1 << 20;

// Lowest byte first whatever the host's byte order: 258 is written as 02 01 00 00.
void PutWord(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// The size is tested before the subtraction, which would wrap round for fewer than 4 bytes. A
// failed read leaves both offset and value as they were.
bool GetWord(const std::string& in, std::size_t& offset, std::uint32_t* value) {
  if (in.size() < 4 || offset > in.size() - 4) return false;
  *value = 0;
  // The cast to unsigned char matters: a byte above 0x7F would otherwise be sign-extended and set
  // all the higher bits.
  for (int i = 0; i < 4; ++i) {
    *value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[offset + i])) << (8 * i);
  }
  offset += 4;
  return true;
}

// sockaddr_un holds 108 bytes; a longer path in a deep state directory is reached through the
// directory's descriptor instead. *directory_fd is to be closed after bind or connect.
DWORD SocketAddress(const std::filesystem::path& path, sockaddr_un* address, int* directory_fd) {
  // The zeros also supply the terminator of sun_path, since the copy at the end brings none.
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  *directory_fd = -1;
  std::string text = path.string();
  // Equal length is already too long, because one byte must stay for the terminator: 107
  // characters fit and 108 do not.
  if (text.size() >= sizeof address->sun_path) {
    *directory_fd = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*directory_fd < 0) return ErrorFromErrno(errno);
    // The kernel resolves this name through the open descriptor, so it works only while that
    // descriptor stays open.
    text = "/proc/self/fd/" + std::to_string(*directory_fd) + "/" + path.filename().string();
    if (text.size() >= sizeof address->sun_path) return ERROR_INVALID_NAME;
  }
  std::memcpy(address->sun_path, text.data(), text.size());
  return ERROR_SUCCESS;
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool PeerMayControl(uid_t peer_uid, uid_t owner_uid) {
  return peer_uid == owner_uid || peer_uid == 0;
}

DWORD PeerUid(int fd, uid_t* uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return ErrorFromErrno(errno);
  }
  *uid = credentials.uid;
  return ERROR_SUCCESS;
}

DWORD ListenChannel(const std::filesystem::path& path, int* fd) {
  sockaddr_un address;
  int directory_fd;
  DWORD error = SocketAddress(path, &address, &directory_fd);
  // Takes over the descriptor before the error is looked at, because SocketAddress can fail after
  // it has opened the directory.
  FdCloser directory{directory_fd};
  if (error != ERROR_SUCCESS) return error;
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return ErrorFromErrno(errno);
  ::unlink(path.c_str());
  // The state directory is 0700, so no other user reaches the socket even before the chmod.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    // Read before close, which may change errno.
    error = ErrorFromErrno(errno);
    ::close(listener);
    return error;
  }
  ::chmod(path.c_str(), 0600);
  *fd = listener;
  return ERROR_SUCCESS;
}

DWORD ConnectChannel(const std::filesystem::path& path, int* fd) {
  sockaddr_un address;
  int directory_fd;
  DWORD error = SocketAddress(path, &address, &directory_fd);
  FdCloser directory{directory_fd};
  if (error != ERROR_SUCCESS) return error;
  int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return ErrorFromErrno(errno);
  while (::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EINTR) continue;
    // A refused connection means that the socket file is there but nobody listens on it; callers
    // see that as a channel that does not exist.
    error = errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
    ::close(connection);
    return error;
  }
  *fd = connection;
  return ERROR_SUCCESS;
}

// The message {"ab"} becomes 10 bytes: the count 1, the length 2, then the two letters.
std::string EncodeMessage(const Message& message) {
  std::string frame;
  PutWord(frame, static_cast<std::uint32_t>(message.size()));
  for (const std::string& field : message) {
    PutWord(frame, static_cast<std::uint32_t>(field.size()));
    frame += field;
  }
  return frame;
}

bool DecodeMessage(const std::string& frame, Message* message) {
  message->clear();
  std::size_t offset = 0;
  std::uint32_t count = 0;
  if (frame.size() > kMaxFrame || !GetWord(frame, offset, &count)) return false;
  // The count is not used to reserve memory; a count larger than the frame can hold fails at the
  // first missing length word.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    // GetWord never moves offset past the end, so the subtraction cannot wrap.
    if (!GetWord(frame, offset, &length) || length > frame.size() - offset) return false;
    message->push_back(frame.substr(offset, length));
    offset += length;
  }
  // Bytes left over after the last field make the frame invalid.
  return offset == frame.size();
}

DWORD SendMessage(int fd, const Message& message) {
  std::string body = EncodeMessage(message);
  std::string frame;
  PutWord(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  std::size_t done = 0;
  while (done < frame.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that could
    // end the process. A send may take only part of the data, hence the loop.
    ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return ErrorFromErrno(errno);
    done += static_cast<std::size_t>(sent);
  }
  return ERROR_SUCCESS;
}

namespace {

DWORD ReceiveExactly(int fd, std::string* out, std::size_t count,
                     std::chrono::steady_clock::time_point deadline) {
  out->clear();
  while (out->size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is fixed, so a peer that trickles single bytes cannot prolong the wait. Less
    // than a whole millisecond left counts as none.
    if (left.count() <= 0) return ERROR_TIMEOUT;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return ErrorFromErrno(errno);
    if (ready == 0) return ERROR_TIMEOUT;
    char chunk[4096];
    // Asks for no more than is still missing, so the bytes of a following message stay in the
    // socket.
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - out->size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrorFromErrno(errno);
    if (got == 0) return ERROR_INVALID_DATA;  // the other end left mid-message
    out->append(chunk, static_cast<std::size_t>(got));
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ReceiveMessage(int fd, Message* message, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string header;
  if (DWORD error = ReceiveExactly(fd, &header, 4, deadline); error != ERROR_SUCCESS) {
    return error;
  }
  std::size_t offset = 0;
  std::uint32_t length = 0;
  // Cannot fail, as the header holds exactly 4 bytes by now.
  GetWord(header, offset, &length);
  if (length > kMaxFrame) return ERROR_INVALID_DATA;
  std::string body;
  if (DWORD error = ReceiveExactly(fd, &body, length, deadline); error != ERROR_SUCCESS) {
    return error;
  }
  return DecodeMessage(body, message) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

}  // namespace win32
