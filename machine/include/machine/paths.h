// Where the machine's files live on the host. Everything is under the state directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace machine {

// The folder behind a drive letter ('c' to 'z', either case): <state>/drives/<letter>,
// created on first use. Drives the machine description does not declare resolve nowhere.
std::optional<std::filesystem::path> DriveFolder(char letter);

// A Windows path such as c:\dmi\varnell\varorsa.mif, resolved through the drive map onto the
// host. Refused (nullopt): relative paths, UNC and device paths (\\...), "." or ".." parts,
// NUL or ':' inside a part, and drives the machine does not have. Never leaves the drive folder.
std::optional<std::filesystem::path> ResolveWindowsPath(std::string_view windows_path);

// The machine's library folder (<state>/lib), the only place LoadLibraryA looks.
std::filesystem::path LibraryFolder();

}  // namespace machine
