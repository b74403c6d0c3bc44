// An open registry key, closed when it goes out of scope, so every way out of the walk closes
// what it opened.
#pragma once

#include "windows.h"

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }

  // Opens sub_key of parent for reading; false (and nothing held) when it cannot be opened.
  bool Open(HKEY parent, const char* sub_key) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, sub_key, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    key_ = key;
    return true;
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Enumerates the subkey at index into a name buffer of buffer_size characters (terminator
// included), as RegEnumKeyExA would with a buffer of that size.
inline LSTATUS EnumerateSubkey(HKEY key, DWORD index, char* name, DWORD buffer_size) {
  DWORD length = buffer_size;
  return RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
}

// Reads a text value into a buffer of buffer_size bytes. A value that fills the buffer or more
// counts as too long (ERROR_MORE_DATA). The text is NUL-terminated inside the buffer, even for
// a stored value without its terminator, and empty on any failure.
inline LSTATUS ReadTextValue(HKEY key, const char* value_name, char* text, DWORD buffer_size) {
  DWORD length = buffer_size;
  LSTATUS status =
      RegQueryValueExA(key, value_name, nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &length);
  if (status == ERROR_SUCCESS && length >= buffer_size) status = ERROR_MORE_DATA;
  text[status == ERROR_SUCCESS ? length : 0] = '\0';
  return status;
}
