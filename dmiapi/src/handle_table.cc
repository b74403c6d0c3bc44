// One process-wide table of 32-bit handles for the addresses that blocks carry. Handles are
// never reused, so a stale handle names the address it always named, never another.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dmiapi.h"

namespace {

// Handles start high enough that a small integer mistaken for one is caught.
constexpr std::uint32_t kFirstHandle = 0x1000;

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<const void*, std::uint32_t> handles;  // guarded by mutex
  std::vector<const void*> addresses;                      // guarded by mutex
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: callbacks run until exit
  return *table;
}

}  // namespace

std::uint32_t DmiHandleOf(const void* address) {
  if (address == nullptr) return 0;
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto [entry, inserted] = table.handles.try_emplace(address, 0);
  if (inserted) {
    table.addresses.push_back(address);
    entry->second = kFirstHandle + static_cast<std::uint32_t>(table.addresses.size() - 1);
  }
  return entry->second;
}

void* DmiAddressOf(std::uint32_t handle) {
  if (handle < kFirstHandle) return nullptr;
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  std::size_t index = handle - kFirstHandle;
  if (index >= table.addresses.size()) return nullptr;
  return const_cast<void*>(table.addresses[index]);
}
