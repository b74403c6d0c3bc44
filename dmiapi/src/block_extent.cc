#include "dmiapi/src/block_extent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "dmiapi.h"

namespace dmiapi {
namespace {

struct BlockRegistry {
  std::mutex mutex;
  // Block start to size, ordered by address (std::less gives pointers a total order).
  std::map<const std::uint8_t*, std::size_t, std::less<>> blocks;  // guarded by mutex
};

BlockRegistry& Registry() {
  // Never deleted, so it outlives static destruction at exit.
  static BlockRegistry* registry = new BlockRegistry;
  return *registry;
}

// Changes with every block registered or unregistered: a thread keeps the block it found last
// (the instrumentation's worker meets the same request block with every request) while it
// stays the same.
std::atomic<std::uint64_t> block_changes{0};
struct KeptBlock {
  std::uint64_t changes = ~std::uint64_t{0};
  const std::uint8_t* begin = nullptr;
  std::size_t size = 0;
};
thread_local KeptBlock kept_block;

}  // namespace

void RegisterBlock(const std::uint8_t* begin, std::size_t size) {
  BlockRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.blocks[begin] = size;
  block_changes.fetch_add(1, std::memory_order_release);
}

void UnregisterBlock(const std::uint8_t* begin) {
  BlockRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.blocks.erase(begin);
  block_changes.fetch_add(1, std::memory_order_release);
}

}  // namespace dmiapi

std::uint32_t DmiBlockExtent(const void* pointer) {
  if (pointer == nullptr) return 0;
  const auto* byte = static_cast<const std::uint8_t*>(pointer);
  std::less<> before;
  dmiapi::KeptBlock& kept = dmiapi::kept_block;
  const std::uint64_t changes = dmiapi::block_changes.load(std::memory_order_acquire);
  if (kept.changes != changes || before(byte, kept.begin) ||
      !before(byte, kept.begin + kept.size)) {
    dmiapi::BlockRegistry& registry = dmiapi::Registry();
    std::lock_guard lock(registry.mutex);
    auto after = registry.blocks.upper_bound(byte);
    if (after == registry.blocks.begin()) return 0;
    auto block = std::prev(after);
    if (!before(byte, block->first + block->second)) return 0;
    // Read under the lock: the count of changes this block list belongs to.
    kept = {dmiapi::block_changes.load(std::memory_order_relaxed), block->first, block->second};
  }
  return static_cast<std::uint32_t>(kept.begin + kept.size - byte);
}
