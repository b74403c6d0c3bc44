// Windows paths onto the host, confined to the drive folders under the state directory.
#include "machine/paths.h"

#include <cctype>
#include <string>
#include <system_error>
#include <vector>

#include "machine/machine.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"

namespace machine {
namespace {

namespace fs = std::filesystem;

bool ValidPart(std::string_view part) {
  if (part.find_first_not_of('.') == std::string_view::npos) return false;  // ".", "..", "..."
  for (char c : part) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
        c == '*') {
      return false;
    }
  }
  // Windows drops trailing dots and blanks, which would make "x." and "x" the same file.
  return part.back() != '.' && part.back() != ' ';
}

// Windows names are case-blind: take an existing entry that differs only in case.
fs::path MatchCase(const fs::path& folder, const std::string& part) {
  std::error_code error;
  if (fs::exists(folder / part, error)) return folder / part;
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::string wanted = upper(part);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (upper(name) == wanted) return it->path();
  }
  return folder / part;
}

bool Within(const fs::path& root, const fs::path& candidate) {
  std::error_code error;
  fs::path real_root = fs::weakly_canonical(root, error);
  if (error) return false;
  fs::path real = fs::weakly_canonical(candidate, error);
  if (error) return false;
  auto r = real_root.begin();
  auto c = real.begin();
  for (; r != real_root.end(); ++r, ++c) {
    if (c == real.end() || *r != *c) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> DriveFolder(char letter) {
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (upper < 'C' || upper > 'Z') return std::nullopt;
  if (!CurrentMachine()->HasDrive(upper)) return std::nullopt;
  // Made step by step, none of them through a symbolic link, in a state directory that
  // meets the rule: a planted link must not turn the drive into someone else's folder.
  std::string why;
  fs::path folder = ntorsa::settings::MakeStateFolder(
      ntorsa::settings::StateDirectory(),
      fs::path("drives") / std::string(1, static_cast<char>(std::tolower(upper))), 0700, &why);
  if (folder.empty()) return std::nullopt;
  return folder;
}

std::optional<fs::path> ResolveWindowsPath(std::string_view windows_path) {
  // Only "X:\..." (or "X:/..."): drive-relative, UNC and device paths are refused.
  if (windows_path.size() < 3 || windows_path[1] != ':' ||
      (windows_path[2] != '\\' && windows_path[2] != '/')) {
    return std::nullopt;
  }
  if (!std::isalpha(static_cast<unsigned char>(windows_path[0]))) return std::nullopt;
  std::vector<std::string> parts;
  std::string part;
  for (char c : windows_path.substr(3)) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else if (c == '\0') {
      return std::nullopt;
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  for (const std::string& p : parts) {
    if (!ValidPart(p)) return std::nullopt;
  }
  std::optional<fs::path> folder = DriveFolder(windows_path[0]);
  if (!folder) return std::nullopt;
  fs::path path = *folder;
  for (const std::string& p : parts) path = MatchCase(path, p);
  // A symbolic link inside the drive folder must not lead out of it.
  if (!Within(*folder, path)) return std::nullopt;
  return path;
}

fs::path LibraryFolder() { return ntorsa::settings::StateDirectory() / "lib"; }

}  // namespace machine
