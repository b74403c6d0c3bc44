// Bearer tokens: who may read and who may also set. The token file keeps only each token's
// SHA-256 digest, one per line, "read sha256:<hex> [note]" or "write sha256:<hex> [note]";
// the token itself is shown once, when it is made. The file must belong to the user and be
// closed to everyone else (mode 0600), and is opened without following symbolic links.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dmiweb {

enum class Rights { kNone, kRead, kWrite };

class TokenFile {
 public:
  // Reads the file; false, with why, when it is missing, open to others, or has a bad line.
  bool Load(const std::filesystem::path& path, std::string* why);
  // The rights of an Authorization header's value ("Bearer <token>").
  Rights Authorize(std::string_view authorization) const;
  std::size_t size() const { return entries_.size(); }

  // Makes a new token, adds its digest to the file (made with mode 0600 when missing) and
  // answers the token. Empty, with why, when that fails.
  static std::string Add(const std::filesystem::path& path, Rights rights, const std::string& note,
                         std::string* why);

 private:
  struct Entry {
    Rights rights;
    std::array<std::uint8_t, 32> digest;
  };
  std::vector<Entry> entries_;
};

// The token file's place when none is given: dmiweb-tokens in the state directory.
std::filesystem::path DefaultTokenFile();

}  // namespace dmiweb
