// FormatMessageA over our message table, and LocalFree for the texts it allocates.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "message_table.h"
#include "win32/base.h"

namespace {

constexpr DWORD kSourceFlags =
    FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
constexpr DWORD kMaxWidthMask = 0x000000FF;

// Language neutral, the user's and the system's default, and US English all read the one table.
bool KnownLanguage(DWORD language_id) {
  return language_id == 0 || language_id == 0x0400 || language_id == 0x0800 ||
         language_id == 0x0409;
}

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD language_id, LPSTR buffer,
                     DWORD size, void*) {
  // Only the system table is kept; our texts hold no inserts, so the insert flags change
  // nothing and no argument is ever read.
  if ((flags & kSourceFlags) != FORMAT_MESSAGE_FROM_SYSTEM || (flags & kMaxWidthMask) != 0 ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!KnownLanguage(language_id)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  auto text = win32::MessageText(message_id);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  const DWORD length = static_cast<DWORD>(text->size());
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // size is then the least number of characters to allocate.
    std::size_t allocation = std::max<std::size_t>(length + 1, size);
    char* copy = static_cast<char*>(std::malloc(allocation));
    if (copy == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(copy, text->data(), length);
    copy[length] = '\0';
    *reinterpret_cast<char**>(buffer) = copy;
    return length;
  }
  if (size < length + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text->data(), length);
  buffer[length] = '\0';
  return length;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}
