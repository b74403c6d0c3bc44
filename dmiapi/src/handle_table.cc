// One process-wide table of 32-bit handles for the addresses that blocks carry. Handles are
// never reused, so a stale handle names the address it always named, never another.
#include <array>
#include <cstdint>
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

// Each thread keeps the pairs it met last, so the few buffer addresses that every request
// of an exchange carries cost no lock: handles are never reused, so a kept pair never goes
// stale. Direct-mapped, one pair per slot; only the owning thread touches its cache.
struct Recent {
  const void* address = nullptr;
  std::uint32_t handle = 0;
};
constexpr std::size_t kRecentSlots = 64;
thread_local std::array<Recent, kRecentSlots> recent_by_address;
thread_local std::array<Recent, kRecentSlots> recent_by_handle;

std::size_t AddressSlot(const void* address) {
  auto bits = reinterpret_cast<std::uintptr_t>(address);
  return ((bits >> 3) ^ (bits >> 9)) % kRecentSlots;
}

void Remember(const void* address, std::uint32_t handle) {
  recent_by_address[AddressSlot(address)] = {address, handle};
  recent_by_handle[handle % kRecentSlots] = {address, handle};
}

}  // namespace

std::uint32_t DmiHandleOf(const void* address) {
  if (address == nullptr) return 0;
  if (const Recent& kept = recent_by_address[AddressSlot(address)]; kept.address == address) {
    return kept.handle;
  }
  HandleTable& table = Table();
  std::uint32_t handle = 0;
  {
    std::lock_guard lock(table.mutex);
    auto [entry, inserted] = table.handles.try_emplace(address, 0);
    if (inserted) {
      table.addresses.push_back(address);
      entry->second = kFirstHandle + static_cast<std::uint32_t>(table.addresses.size() - 1);
    }
    handle = entry->second;
  }
  Remember(address, handle);
  return handle;
}

void* DmiAddressOf(std::uint32_t handle) {
  if (handle < kFirstHandle) return nullptr;
  if (const Recent& kept = recent_by_handle[handle % kRecentSlots]; kept.handle == handle) {
    return const_cast<void*>(kept.address);
  }
  HandleTable& table = Table();
  const void* address = nullptr;
  {
    std::lock_guard lock(table.mutex);
    std::size_t index = handle - kFirstHandle;
    if (index >= table.addresses.size()) return nullptr;
    address = table.addresses[index];
  }
  Remember(address, handle);
  return const_cast<void*>(address);
}
