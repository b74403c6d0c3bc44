// The executable's own path and the process error mode.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "win32/base.h"

DWORD GetModuleFileNameA(HMODULE module, LPSTR file_name, DWORD size) {
  // Only the executable itself is a module here; libraries are not named by handle.
  if (module != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  if (file_name == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      break;
    }
    path.resize(path.size() * 2);
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() >= size) {
    // As Windows does: as much as fits, terminated, and the buffer's size as the result.
    std::memcpy(file_name, path.data(), size - 1);
    file_name[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(file_name, path.data(), path.size());
  file_name[path.size()] = '\0';
  return static_cast<DWORD>(path.size());
}

namespace {
std::atomic<UINT> error_mode{0};
}  // namespace

UINT SetErrorMode(UINT mode) { return error_mode.exchange(mode); }
