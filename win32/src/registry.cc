// The registry, read-only, over the machine's registry tree. Keys are handle-table objects.
#include <cstring>
#include <memory>
#include <string_view>

#include "handle_table.h"
#include "machine/machine.h"
#include "win32/winreg.h"

namespace {

// RegOpenKeyExA refuses a request that holds even one of these bits.
constexpr REGSAM kWriteRights = 0x0002 /* KEY_SET_VALUE */ | 0x0004 /* KEY_CREATE_SUB_KEY */ |
                                0x0020 /* KEY_CREATE_LINK */ | 0x00010000 /* DELETE */ |
                                0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */;
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;

// An open key together with the rights it was opened with. The raw key pointer must lie in the
// tree that the owner passed with it holds, since that shared pointer is what keeps it valid.
class RegistryKeyObject : public win32::KernelObject {
 public:
  RegistryKeyObject(std::shared_ptr<machine::Machine> owner, const machine::RegistryKey* key,
                    REGSAM access)
      : owner_(std::move(owner)), key_(key), access_(access) {}
  const machine::RegistryKey& key() const { return *key_; }
  // Every bit of right must be granted, not just one of them.
  bool Allows(REGSAM right) const { return (access_ & right) == right; }

 private:
  std::shared_ptr<machine::Machine> owner_;  // keeps the tree alive while the key is open
  const machine::RegistryKey* key_;
  REGSAM access_;
};

// The rights a request amounts to: generic read and "as much as allowed" mean KEY_READ here.
REGSAM EffectiveRights(REGSAM desired) {
  // Keeps the low 16 bits, which hold the key-specific rights. KEY_READ (0x20019) becomes 0x0019,
  // which covers querying values (0x0001) and enumerating subkeys (0x0008); generic read alone has
  // no low bits and gets the same 0x0019 from the next line.
  REGSAM rights = desired & 0x0000FFFF;
  if (desired & (kGenericRead | kGenericAll | kMaximumAllowed)) rights |= KEY_READ & 0xFFFF;
  return rights;
}

bool IsRoot(HKEY key) { return key == HKEY_LOCAL_MACHINE; }

// What a handle stands for during one call. Either owner or object is set, and that one keeps the
// tree behind key alive, so key must not be used after this struct is gone.
struct OpenedKey {
  std::shared_ptr<machine::Machine> owner;
  const machine::RegistryKey* key = nullptr;
  std::shared_ptr<RegistryKeyObject> object;  // null for the predefined root
};

// Turns a handle into a key. When the lookup finds no registry key, key stays null, and callers
// report ERROR_INVALID_HANDLE.
OpenedKey Resolve(HKEY handle) {
  OpenedKey opened;
  if (IsRoot(handle)) {
    opened.owner = machine::CurrentMachine();
    opened.key = &opened.owner->registry();
    return opened;
  }
  opened.object = win32::LookupHandleAs<RegistryKeyObject>(reinterpret_cast<HANDLE>(handle));
  if (opened.object) opened.key = &opened.object->key();
  return opened;
}

// The predefined root has no object and so no recorded rights; it may always be enumerated, and
// CanQuery treats it the same way.
bool CanEnumerate(const OpenedKey& key) {
  return !key.object || key.object->Allows(KEY_ENUMERATE_SUB_KEYS);
}

bool CanQuery(const OpenedKey& key) { return !key.object || key.object->Allows(KEY_QUERY_VALUE); }

}  // namespace

// Opens a key below another and returns a new handle, which the caller closes with RegCloseKey.
// The requested rights are checked before the handle, so asking for write access on a bad handle
// gives ERROR_ACCESS_DENIED. After the first check *result is null on every failure.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  // The machine's registry is read-only: any right to change it is refused.
  if (desired & (kWriteRights | kGenericWrite | kGenericAll)) return ERROR_ACCESS_DENIED;
  OpenedKey parent = Resolve(key);
  if (parent.key == nullptr) return ERROR_INVALID_HANDLE;
  std::shared_ptr<machine::Machine> owner = parent.owner;
  if (!owner) owner = machine::CurrentMachine();

  std::string_view path = sub_key == nullptr ? std::string_view() : std::string_view(sub_key);
  if (!path.empty() && path.front() == '\\') return ERROR_BAD_PATHNAME;
  const machine::RegistryKey* found = parent.key;
  std::size_t start = 0;
  // Walks down one path component at a time. "A\B" looks up "A" with start 0 and end 1, then "B"
  // with start 2 and end 3; start becomes 4 and the loop ends. One trailing backslash is accepted,
  // since "A\" leaves start equal to the size. A null or empty path skips the loop and reopens the
  // parent itself.
  while (start < path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end == start) return ERROR_BAD_PATHNAME;  // "a\\b"
    found = found->Subkey(path.substr(start, end - start));
    if (found == nullptr) return ERROR_FILE_NOT_FOUND;
    start = end + 1;
  }
  // This looks at the key the path ends on; the loop above does not test open_error on the keys it
  // passes through.
  if (found->open_error != 0) return static_cast<LSTATUS>(found->open_error);
  auto object = std::make_shared<RegistryKeyObject>(owner, found, EffectiveRights(desired));
  HANDLE handle = win32::InsertHandle(object);
  if (handle == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. As *name_length is overwritten with the
// length of the name found, it must be set back to the buffer size before each call.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_length, LPDWORD reserved,
                      LPSTR class_name, LPDWORD class_length, PFILETIME last_write_time) {
  OpenedKey opened = Resolve(key);
  if (opened.key == nullptr) return ERROR_INVALID_HANDLE;
  if (name == nullptr || name_length == nullptr || reserved != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!CanEnumerate(opened)) return ERROR_ACCESS_DENIED;
  const machine::RegistryKey& parent = *opened.key;
  // Comes before the bounds check, so the error wins even past the last subkey. With
  // enum_error_index 2, indexes 0 and 1 are served normally and 2 onwards fail.
  if (parent.enum_error != 0 && index >= parent.enum_error_index) {
    return static_cast<LSTATUS>(parent.enum_error);
  }
  if (index >= parent.subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& found = parent.subkeys[index].name;
  // The caller's size counts the terminator; a name that does not fit is not written.
  if (found.size() + 1 > *name_length) return ERROR_MORE_DATA;
  // The class is reported as empty. Its buffer is checked before the name is copied, so a failure
  // here leaves the name buffer untouched.
  if (class_name != nullptr) {
    if (class_length == nullptr || *class_length < 1) return ERROR_MORE_DATA;
    class_name[0] = '\0';
  }
  std::memcpy(name, found.c_str(), found.size() + 1);
  *name_length = static_cast<DWORD>(found.size());
  if (class_length != nullptr) *class_length = 0;
  if (last_write_time != nullptr) {
    // The device map is written at boot; every key carries the same fixed time.
    last_write_time->dwLowDateTime = 0xD53E8000;
    last_write_time->dwHighDateTime = 0x01A8E79F;
  }
  return ERROR_SUCCESS;
}

// Usually called twice: with null data to learn the size, then with a buffer of that size. A null
// value_name is looked up as an empty name.
LSTATUS RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD data_length) {
  OpenedKey opened = Resolve(key);
  if (opened.key == nullptr) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr || (data != nullptr && data_length == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!CanQuery(opened)) return ERROR_ACCESS_DENIED;
  const machine::RegistryValue* value =
      opened.key->Value(value_name == nullptr ? std::string_view() : value_name);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  if (value->query_error != 0) return static_cast<LSTATUS>(value->query_error);
  // Set before the size is checked, so the caller learns the type even when the result is
  // ERROR_MORE_DATA.
  if (type != nullptr) *type = value->type;
  DWORD size = static_cast<DWORD>(value->data.size());
  // With both data and data_length null, the call just tells whether the value exists and what
  // type it has.
  if (data_length == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *data_length = size;
    return ERROR_SUCCESS;
  }
  // A 10-byte value with a 4-byte buffer sets *data_length to 10 and writes nothing to data.
  if (*data_length < size) {
    *data_length = size;  // the size needed, as Windows reports it
    return ERROR_MORE_DATA;
  }
  // The guard matters because memcpy must not be given a null pointer even for zero bytes, and an
  // empty container's data() can be null.
  if (size != 0) std::memcpy(data, value->data.data(), size);
  *data_length = size;
  return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
  // The predefined root is not in the handle table, so there is nothing to remove and it stays
  // usable.
  if (IsRoot(key)) return ERROR_SUCCESS;
  HANDLE handle = reinterpret_cast<HANDLE>(key);
  // The typed lookup comes first so that a handle which is not a registry key is refused instead
  // of being removed from the shared handle table.
  if (!win32::LookupHandleAs<RegistryKeyObject>(handle)) return ERROR_INVALID_HANDLE;
  win32::RemoveHandle(handle);
  return ERROR_SUCCESS;
}
