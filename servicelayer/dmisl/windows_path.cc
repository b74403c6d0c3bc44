/*
 * Turns a Windows path named by a client into a host path. A build with NTORSA_MACHINE_PATHS
 * leaves this to the machine's own resolver; otherwise the path is checked and rebuilt part by
 * part under the state directory.
 */
#include "servicelayer/dmisl/windows_path.h"

#ifdef NTORSA_MACHINE_PATHS
#include "machine/paths.h"
#else
#include <cctype>
#include <string>

#include "settings/state_directory.h"
#endif

namespace sl::dmisl {

#ifdef NTORSA_MACHINE_PATHS

std::optional<std::filesystem::path> ResolveClientPath(std::string_view windows_path) {
  return machine::ResolveWindowsPath(windows_path);
}

#else

// The machine's drive map is not built in: drive letters map to <state>/drives/<letter>,
// with the same refusals the machine makes.
std::optional<std::filesystem::path> ResolveClientPath(std::string_view windows_path) {
  // The path must be absolute with a drive, so "C:" and "C:a.mif" are refused.
  if (windows_path.size() < 3 || windows_path[1] != ':' || windows_path[2] != '\\') {
    return std::nullopt;
  }
  char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(windows_path[0])));
  // Letters a and b are refused; upper case was folded above, so C and c share a folder.
  if (letter < 'c' || letter > 'z') return std::nullopt;
  std::filesystem::path path =
      ntorsa::settings::StateDirectory() / "drives" / std::string(1, letter);
  std::string_view rest = windows_path.substr(3);
  while (!rest.empty()) {
    std::size_t end = rest.find('\\');
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty()) continue;  // a doubled separator
    // Each part must be a plain name. A slash would let one part hold several, or be absolute and
    // replace the path built so far.
    if (part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find(':') != std::string_view::npos || part.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    path /= std::string(part);
  }
  // For example, "C:\Dmi\\a.mif" ends as drives/c/Dmi/a.mif.
  return path;
}

#endif

}  // namespace sl::dmisl
