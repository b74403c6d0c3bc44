/*
 * Keeps the registered blocks in one process-wide map behind a mutex and answers how many bytes
 * remain from a pointer to the end of the block holding it, or 0 when no block does.
 */
#include "dmiapi/src/block_extent.h"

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

}  // namespace

void RegisterBlock(const std::uint8_t* begin, std::size_t size) {
  BlockRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.blocks[begin] = size;
}

void UnregisterBlock(const std::uint8_t* begin) {
  BlockRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.blocks.erase(begin);
}

}  // namespace dmiapi

std::uint32_t DmiBlockExtent(const void* pointer) {
  if (pointer == nullptr) return 0;
  const auto* byte = static_cast<const std::uint8_t*>(pointer);
  dmiapi::BlockRegistry& registry = dmiapi::Registry();
  std::lock_guard lock(registry.mutex);
  // The first block starting after the pointer; the one before it is the only candidate. For a
  // block at 1000 of size 64, 1010 gives 54 and 1064 gives 0.
  auto after = registry.blocks.upper_bound(byte);
  if (after == registry.blocks.begin()) return 0;
  auto block = std::prev(after);
  std::less<> before;
  const std::uint8_t* end = block->first + block->second;
  if (!before(byte, end)) return 0;
  return static_cast<std::uint32_t>(end - byte);
}
