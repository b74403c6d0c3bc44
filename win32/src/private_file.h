// Files of the state directory that only the owning user may reach: created 0600, never
// opened through a symbolic link, refused when another user owns them or others may write
// them, written atomically.
#pragma once

#include <filesystem>
#include <string>

#include "win32/base.h"

namespace win32 {

// ERROR_SUCCESS when this process may trust the state directory (the one rule of
// ntorsa::settings::StateDirectoryProblem): it belongs to us and no one else may write in it.
DWORD CheckStateDirectory();

// Opens (creating 0600) a file of the state directory; sets *fd. The file is refused with
// ERROR_ACCESS_DENIED when it is a symbolic link, belongs to another user or others may write
// it.
DWORD OpenPrivateFile(const std::filesystem::path& path, int flags, int* fd);

// Reads a whole file; a missing file reads as empty.
DWORD ReadPrivateFile(const std::filesystem::path& path, std::string* content);

// Replaces the file with content: a temporary file written and flushed, then renamed over it,
// then the directory flushed.
DWORD WritePrivateFileAtomically(const std::filesystem::path& path, const std::string& content);

}  // namespace win32
