// The process's handle table: every HANDLE the substitutes hand out names a KernelObject here.
// Handle values are small multiples of 4, never null and never INVALID_HANDLE_VALUE.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/base.h"

namespace win32 {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
};

// Inserts the object and returns its new handle (null when the table is full).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null for a handle that is not open.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes the handle; false when it was not open. The object lives on while others hold it.
bool RemoveHandle(HANDLE handle);

// Changes each time a handle is removed: a lookup remembered while it stays the same still
// names the object it named.
std::uint64_t HandleRemovals();

}  // namespace win32
