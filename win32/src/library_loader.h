// LoadLibraryA's lookup, with the folder it searches made explicit so it can be tested on a
// folder of its own.
#pragma once

#include <filesystem>

#include "win32/library.h"

namespace win32 {

// Loads the library file_name from folder (and only from there). Refused with
// ERROR_INVALID_NAME: a name that is empty, holds '/', '\', ':' or "..". Refused with
// ERROR_ACCESS_DENIED: a folder or file owned by someone other than this user or root, or
// writable by group or others, or a file that is not a regular file (a symbolic link too).
// ERROR_MOD_NOT_FOUND: no such folder or file, or the file is no library. A name without a
// '.' gets ".dll", as Windows adds it; a name that matches no file exactly may match one
// whose name differs only in letter case.
HMODULE LoadLibraryFromFolder(const std::filesystem::path& folder, LPCSTR file_name);

}  // namespace win32
