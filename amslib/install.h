// Puts a built alert library into the machine's library folder as "amslib.dll", where
// LoadLibraryA finds it.
#pragma once

#include <filesystem>
#include <string>

// The folder LoadLibraryA searches: <state>/lib.
std::filesystem::path AlertLibraryFolder();

// Copies from_path to <library folder>/amslib.dll through a temporary file and a rename, so a
// running service never sees half a library. The folder is made (mode 0755) when missing and
// must be a folder of this user's (not a link) in a state directory that meets the one rule,
// writable by no one else; the file gets mode 0644.
// 0 on success; 1 with a message in error otherwise.
int InstallAlertLibrary(const std::filesystem::path& from_path, std::string* error = nullptr);
