/*
 * Reads CHAP names and secrets from a file private to its owner, and returns them or a message
 * saying why the file was refused. ReadChapCredentials opens the file, checks the open descriptor,
 * reads the content into a buffer of bounded size and parses it line by line through views into
 * that buffer. Any fault ends the reading at once, so a caller never gets half-filled credentials.
 * Error messages name the path and the line, but not a value.
 */
#include "iscsi_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace machine {
namespace {

// More than any sensible credentials file; a bigger one is not what it claims to be.
constexpr std::size_t kMaxFileSize = 4096;
// The initiator library's limit on CHAP names and secrets.
constexpr std::size_t kMaxValueLength = 255;

// Callers must keep file content that could be a secret out of why, since it goes into the message
// as it is.
Result<ChapCredentials> Refuse(const std::string& path, std::string_view why) {
  return Result<ChapCredentials>::Failure("iSCSI credentials file " + path + ": " +
                                          std::string(why));
}

// Returns a view into the same buffer, so nothing is copied. A carriage return is dropped only at
// the end, which is what files with CRLF line endings need.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Closes the descriptor on every way out of the reader, early refusals included. Copying is
// deleted because two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.Wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test, assigning an object to itself would wipe the secret it is meant to keep.
  if (this != &other) {
    // The old secret is overwritten first, while its buffer is still at hand; the move may release
    // that buffer.
    Wipe();
    text_ = std::move(other.text_);
    other.Wipe();
  }
  return *this;
}

SecretText::~SecretText() { Wipe(); }

void SecretText::Wipe() {
  // explicit_bzero survives the optimiser, unlike a memset of a dying buffer.
  if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

Result<ChapCredentials> ReadChapCredentials(const std::string& path) {
  // A relative path would depend on where the program happened to be started.
  if (path.empty() || path.front() != '/') return Refuse(path, "not an absolute path");
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, before the file type can
  // be checked. O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps
  // the descriptor from programs started later.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Refuse(path, std::strerror(errno));
  // The checks are made on the file actually opened, so a rename in between changes nothing.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Refuse(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return Refuse(path, "not a regular file");
  // The effective user counts, so root is refused another user's file even though it could open
  // it.
  if (status.st_uid != ::geteuid()) {
    return Refuse(path, "owned by another user (uid " + std::to_string(status.st_uid) + ")");
  }
  // The octal mask 077 covers every group and other bit: 0640 leaves 040 and is refused, 0400
  // leaves 0 and passes.
  if ((status.st_mode & 077) != 0) {
    return Refuse(path, "group or others may access it; allow only its owner (chmod 600)");
  }
  // This size can be out of date by the time of the read, so the limit is checked again on the
  // bytes actually read.
  if (static_cast<std::size_t>(status.st_size) > kMaxFileSize) {
    return Refuse(path, "larger than " + std::to_string(kMaxFileSize) + " bytes");
  }

  // One byte more than the limit tells a file of exactly 4096 bytes from a larger one. The buffer
  // has its full size from the start, as growing it would leave earlier copies behind.
  SecretText content(std::string(kMaxFileSize + 1, '\0'));
  std::string& buffer = content.mutable_text();
  std::size_t length = 0;
  while (length < buffer.size()) {
    // A read may give fewer bytes than asked for, so the loop runs until the end of the file or a
    // full buffer.
    ssize_t got = ::read(fd.get(), buffer.data() + length, buffer.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Refuse(path, std::strerror(errno));
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > kMaxFileSize) {
    return Refuse(path, "larger than " + std::to_string(kMaxFileSize) + " bytes");
  }

  ChapCredentials credentials;
  // Only the bytes read are parsed; the NULs after them would otherwise look like a line.
  std::string_view rest(buffer.data(), length);
  for (int line_number = 1; !rest.empty(); ++line_number) {
    std::size_t newline = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    std::string where = "line " + std::to_string(line_number) + ": ";
    // The first '=' divides the line, so a value may itself contain '=' or '#'.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return Refuse(path, where + "expected key = value");
    std::string_view key = Trim(line.substr(0, equals));
    std::string_view value = Trim(line.substr(equals + 1));
    if (value.empty()) return Refuse(path, where + std::string(key) + ": empty value");
    if (value.size() > kMaxValueLength) {
      return Refuse(path, where + std::string(key) + ": longer than " +
                              std::to_string(kMaxValueLength) + " characters");
    }
    if (key == "username") {
      credentials.username = std::string(value);
    } else if (key == "secret") {
      credentials.secret = SecretText(std::string(value));
    } else if (key == "target_username") {
      credentials.target_username = std::string(value);
    } else if (key == "target_secret") {
      credentials.target_secret = SecretText(std::string(value));
    } else {
      // Never the value, which may be a secret; the key only when it looks like one.
      bool plain = !key.empty() && key.size() <= 32 &&
                   key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
      return Refuse(path,
                    where + (plain ? "unknown key \"" + std::string(key) + "\"" : "unknown key"));
    }
  }
  // Empty values were refused above, so an empty field here means that its key never appeared.
  if (credentials.username.empty() || credentials.secret.empty()) {
    return Refuse(path, "both username and secret are needed");
  }
  if (credentials.target_username.empty() != credentials.target_secret.empty()) {
    return Refuse(path, "target_username and target_secret go together");
  }
  return credentials;
}

}  // namespace machine
