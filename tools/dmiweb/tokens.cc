/*
 * Keeps bearer tokens as SHA-256 digests in a private text file and answers which rights a
 * presented token has. A header value passes through Authorize, AuthorizeToken and RightsOfDigest,
 * which compares its digest with the entries Current returns. Current reads the file again when
 * its identity differs from the last one seen or the last read failed, at most once per check
 * interval. Load has to succeed first: until then there is no path to follow and the answer is no
 * rights. Entries are never changed in place but replaced under the mutex, so a comparison works
 * on its own snapshot without the lock.
 */
#include "tools/dmiweb/tokens.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "settings/state_directory.h"

namespace dmiweb {
namespace {

constexpr std::size_t kTokenBytes = 32;
// Read stops once the text is longer than this, so a huge file cannot fill the memory; a file of
// exactly 1048576 bytes still passes.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::array<std::uint8_t, 32> Sha256(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Takes both letter cases, though Hex writes lower case only. On false, *out may be partly filled,
// so the caller has to drop it.
bool ParseHex(std::string_view hex, std::array<std::uint8_t, 32>* out) {
  if (hex.size() != 64) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*out)[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// URL-safe base64 without padding: a token that survives headers, shells and URL fragments.
std::string Base64Url(const std::uint8_t* bytes, std::size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Old bits run off the top of the 32-bit buffer without harm: at most 4 bits are left over
    // from the byte before, so no more than 12 are unread here.
    buffer = buffer << 8 | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  // The 256 bits of a 32-byte secret give 42 full characters and leave 4 bits, which are shifted
  // up by 2 to make the 43rd.
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

// Opens the file for reading without following a link and checks it is the user's own and
// closed to others.
int OpenPrivate(const std::filesystem::path& path, int flags, std::string* why) {
  // The mode counts only when O_CREAT makes the file. O_NOFOLLOW makes the open fail when the last
  // part of the path is a symbolic link.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot open the token file " + path.string() + ": " + std::strerror(errno);
    return -1;
  }
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // or written even if the path is replaced meanwhile. Mode 0640 fails, since 0640 & 077 is 040;
  // 0600 and 0400 pass.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *why = "the token file " + path.string() + " is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    *why = "the token file " + path.string() + " belongs to another user";
  } else if ((info.st_mode & 077) != 0) {
    *why = "the token file " + path.string() + " is open to others (make it mode 0600)";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

std::filesystem::path DefaultTokenFile() {
  return ntorsa::settings::StateDirectory() / "dmiweb-tokens";
}

// The change time catches a rewrite that keeps the size and sets the modification time back. Two
// missing files are equal, as their fields all keep the defaults.
bool TokenFile::Identity::operator==(const Identity& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && mode == other.mode && owner == other.owner &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

TokenFile::Identity TokenFile::IdentityOf(const std::filesystem::path& path) {
  Identity identity;
  struct stat info {};
  // A link is described itself, not its target, in line with OpenPrivate, which refuses links.
  if (::lstat(path.c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.size = info.st_size;
  identity.mode = info.st_mode;
  identity.owner = info.st_uid;
  identity.modified = info.st_mtim;
  identity.changed = info.st_ctim;
  return identity;
}

// Parses into a local list and fills *out only at the end. One bad line rejects the whole file, so
// a caller never gets part of it.
bool TokenFile::Read(const std::filesystem::path& path, Entries* out, std::string* why) {
  int fd = OpenPrivate(path, O_RDONLY, why);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    if (text.size() > kMaxFileBytes) break;
  }
  ::close(fd);
  if (text.size() > kMaxFileBytes) {
    *why = "the token file " + path.string() + " is too large";
    return false;
  }
  Entries entries;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines are counted too, so the number in a message is the line's place in
    // the file.
    ++number;
    std::istringstream words(line);
    std::string rights, digest;
    words >> rights;
    if (rights.empty() || rights[0] == '#') continue;
    words >> digest;
    Entry entry{};
    if (rights == "read") {
      entry.rights = Rights::kRead;
    } else if (rights == "write") {
      entry.rights = Rights::kWrite;
    } else {
      *why = path.string() + ":" + std::to_string(number) + ": the rights are read or write";
      return false;
    }
    // The prefix test comes first because substr(7) would throw on a shorter word. Words after the
    // digest are the note and are not read.
    if (digest.rfind("sha256:", 0) != 0 || !ParseHex(digest.substr(7), &entry.digest)) {
      *why = path.string() + ":" + std::to_string(number) +
             ": expected sha256: and 64 hexadecimal digits";
      return false;
    }
    entries.push_back(entry);
  }
  // A file with only comments is a failure, not an empty success.
  if (entries.empty()) {
    *why = "the token file " + path.string() + " holds no token (add one with `dmiweb token add`)";
    return false;
  }
  *out = std::move(entries);
  return true;
}

bool TokenFile::Load(const std::filesystem::path& path, std::string* why) {
  // The identity is taken first: a change made while the file is read is seen at the next check.
  Identity identity = IdentityOf(path);
  Entries entries;
  if (!Read(path, &entries, why)) {
    if (!identity.exists) *why += " (make one with `dmiweb token add read`)";
    return false;
  }
  // Path, identity and entries change together under the lock, and only after a good read: a
  // failed Load leaves the earlier state in force.
  std::lock_guard lock(mutex_);
  path_ = path;
  identity_ = identity;
  entries_ = std::make_shared<const Entries>(std::move(entries));
  failure_.clear();
  next_check_ = std::chrono::steady_clock::now() + check_interval_;
  return true;
}

std::size_t TokenFile::size() const {
  std::lock_guard lock(mutex_);
  return entries_ ? entries_->size() : 0;
}

// Holds the mutex through a reread, so one thread reads the file while the others wait for its
// result.
std::shared_ptr<const TokenFile::Entries> TokenFile::Current() {
  std::lock_guard lock(mutex_);
  auto now = std::chrono::steady_clock::now();
  if (path_.empty() || now < next_check_) return entries_;
  // Set before the look, so failing reads too are limited to one per interval.
  next_check_ = now + check_interval_;
  Identity identity = IdentityOf(path_);
  // A file that could not be read is tried again at every check: the cause may pass (no
  // descriptor free, say) without the file changing.
  if (identity == identity_ && failure_.empty()) return entries_;
  identity_ = identity;
  Entries entries;
  std::string why;
  if (Read(path_, &entries, &why)) {
    entries_ = std::make_shared<const Entries>(std::move(entries));
    failure_.clear();
    std::fprintf(stderr, "dmiweb: the token file %s changed; tokens now: %zu\n", path_.c_str(),
                 entries_->size());
  } else {
    // Fail closed: a token removed in a file that then went bad must not keep working.
    entries_ = std::make_shared<const Entries>();
    // The same reason is printed once, not at each retry; a different reason is printed anew.
    if (why != failure_) {
      std::fprintf(stderr, "dmiweb: %s; no token is accepted until it is mended\n", why.c_str());
    }
    failure_ = why;
  }
  return entries_;
}

Rights TokenFile::Authorize(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // At least one character must follow the 7 of the scheme; the upper limit bounds the work spent
  // on a header.
  if (authorization.size() <= kScheme.size() || authorization.size() > 512) return Rights::kNone;
  // Compares the six letters without regard to case; the space is checked after the loop.
  for (std::size_t i = 0; i < kScheme.size() - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kScheme[i]))) {
      return Rights::kNone;
    }
  }
  if (authorization[kScheme.size() - 1] != ' ') return Rights::kNone;
  return AuthorizeToken(authorization.substr(kScheme.size()));
}

Rights TokenFile::AuthorizeToken(std::string_view token) {
  // Checked again here because callers may come with a bare token, not through Authorize.
  if (token.empty() || token.size() > 512) return Rights::kNone;
  return RightsOfDigest(Sha256(token));
}

Rights TokenFile::RightsOfDigest(const std::array<std::uint8_t, 32>& digest) {
  std::shared_ptr<const Entries> entries = Current();
  // Null means nothing was ever loaded; an unreadable file gives an empty list instead. Both end
  // in kNone.
  if (!entries) return Rights::kNone;
  // Every entry is compared, in constant time, so the answer's timing says nothing.
  Rights best = Rights::kNone;
  for (const Entry& entry : *entries) {
    // Relies on the order kNone, kRead, kWrite in Rights. A digest listed once as read and once as
    // write gets kWrite.
    if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0 &&
        entry.rights > best) {
      best = entry.rights;
    }
  }
  return best;
}

std::array<std::uint8_t, 32> TokenFile::Digest(std::string_view token) { return Sha256(token); }

std::string TokenFile::NewSecret() {
  std::uint8_t bytes[kTokenBytes];
  // An empty string is the only sign of failure, so callers must test for it.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
  return Base64Url(bytes, sizeof bytes);
}

std::string TokenFile::Add(const std::filesystem::path& path, Rights rights,
                           const std::string& note, std::string* why) {
  if (rights == Rights::kNone) {
    *why = "a token is for read or for write";
    return std::string();
  }
  // A line break in the note would start a new line, which Read would take for an entry of its
  // own.
  if (note.find_first_of("\r\n") != std::string::npos) {
    *why = "the note is one line";
    return std::string();
  }
  // Made before the file is opened, so a failure here does not leave a newly created file behind.
  std::string token = NewSecret();
  if (token.empty()) {
    *why = "no random bytes for a token";
    return std::string();
  }
  int fd = OpenPrivate(path, O_WRONLY | O_APPEND | O_CREAT, why);
  if (fd < 0) return std::string();
  std::string line = std::string(rights == Rights::kWrite ? "write" : "read") +
                     " sha256:" + Hex(Sha256(token)) + (note.empty() ? "" : " " + note) + "\n";
  // The line goes out in one appending call, and a short write counts as a failure. The token is
  // handed out only after fsync has succeeded as well.
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  if (!written) {
    *why = "cannot write the token file " + path.string();
    return std::string();
  }
  return token;
}

}  // namespace dmiweb
