#include "handle_table.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace win32 {
namespace {

struct Table {
  std::shared_mutex mutex;  // lookups, on every wait and signal, share it
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  std::uintptr_t next = 4;
};

std::atomic<std::uint64_t> removals{0};

Table& TheTable() {
  static Table* table = new Table;  // never destroyed: handles may be closed during exit
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  Table& table = TheTable();
  std::lock_guard guard(table.mutex);
  // Values are not reused soon, so a stale handle does not silently name a new object.
  for (int tries = 0; tries < 1 << 20; ++tries) {
    std::uintptr_t value = table.next;
    table.next = table.next >= 0x3FFFFFFC ? 4 : table.next + 4;
    if (table.objects.emplace(value, object).second) return reinterpret_cast<HANDLE>(value);
  }
  return nullptr;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  Table& table = TheTable();
  std::shared_lock guard(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> doomed;  // destroyed outside the lock
  Table& table = TheTable();
  std::lock_guard guard(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.objects.end()) return false;
  doomed = std::move(it->second);
  table.objects.erase(it);
  removals.fetch_add(1, std::memory_order_release);
  return true;
}

std::uint64_t HandleRemovals() { return removals.load(std::memory_order_acquire); }

}  // namespace win32
