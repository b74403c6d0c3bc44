// Bearer tokens: who may read and who may also set. The token file keeps only each token's
// SHA-256 digest, one per line, "read sha256:<hex> [note]" or "write sha256:<hex> [note]";
// the token itself is shown once, when it is made. The file must belong to the user and be
// closed to everyone else (mode 0600), and is opened without following symbolic links.
//
// The file is followed while dmiweb runs: at most once a `check_interval` (a second), the
// request that comes next looks whether it changed (device, inode, size, modification or
// change time) and reads it again, so a token added or removed counts within a second
// without a restart. A file that can no longer be read safely (gone, open to others, a bad
// line) grants nothing until it is mended, and says so once on standard error.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dmiweb {

enum class Rights { kNone, kRead, kWrite };

class TokenFile {
 public:
  explicit TokenFile(std::chrono::milliseconds check_interval = std::chrono::seconds(1))
      : check_interval_(check_interval) {}

  // Reads the file; false, with why, when it is missing, open to others, or has a bad line.
  // The file is then followed as said above.
  bool Load(const std::filesystem::path& path, std::string* why);
  // The rights of an Authorization header's value ("Bearer <token>"), by the file as it is
  // now. Thread-safe.
  Rights Authorize(std::string_view authorization);
  // The rights of a token itself (as a password names it), and of a token known by its
  // digest, by the file as it is now. Thread-safe.
  Rights AuthorizeToken(std::string_view token);
  Rights RightsOfDigest(const std::array<std::uint8_t, 32>& digest);
  static std::array<std::uint8_t, 32> Digest(std::string_view token);
  // 32 random bytes as URL-safe base64: a token, or a session's; empty when no random bytes.
  static std::string NewSecret();
  std::size_t size() const;

  // Makes a new token, adds its digest to the file (made with mode 0600 when missing) and
  // answers the token. Empty, with why, when that fails.
  static std::string Add(const std::filesystem::path& path, Rights rights, const std::string& note,
                         std::string* why);

 private:
  struct Entry {
    Rights rights;
    std::array<std::uint8_t, 32> digest;
  };
  using Entries = std::vector<Entry>;
  // What tells one state of the file from another.
  struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    timespec modified{}, changed{};
    bool operator==(const Identity& other) const;
  };
  static Identity IdentityOf(const std::filesystem::path& path);
  static bool Read(const std::filesystem::path& path, Entries* entries, std::string* why);
  // The entries to judge by, read again first when the file changed and a check is due.
  std::shared_ptr<const Entries> Current();

  const std::chrono::milliseconds check_interval_;
  mutable std::mutex mutex_;
  std::filesystem::path path_;              // guarded by mutex_
  std::shared_ptr<const Entries> entries_;  // guarded by mutex_
  Identity identity_;                       // guarded by mutex_
  std::string failure_;  // guarded by mutex_: why the file could not be read at the last look
  std::chrono::steady_clock::time_point next_check_{};  // guarded by mutex_
};

// The token file's place when none is given: dmiweb-tokens in the state directory.
std::filesystem::path DefaultTokenFile();

}  // namespace dmiweb
