// Bounds-checked little-endian access to one block the Service Layer handed over (a CiRequest,
// a reply buffer). Every offset and count read from a block is checked against the block's
// extent before it is followed, so a malformed block can never move a read or a write outside
// what the Service Layer gave.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "kernel/byte_fields.h"

// Unchecked forms for offsets already checked against the block's extent.
inline std::uint32_t LoadLe32(const std::uint8_t* word) {
  return *bytes::GetLe32(std::span<const std::uint8_t>(word, 4), 0);
}

inline void StoreLe32(std::uint8_t* word, std::uint32_t value) {
  bytes::PutLe32(std::span<std::uint8_t>(word, 4), 0, value);
}

class BlockView {
 public:
  BlockView() = default;
  BlockView(std::uint8_t* base, std::uint32_t extent) : base_(base), extent_(base ? extent : 0) {}

  // The view of the block that pointer lies in, from pointer to the block's end, as the
  // Service Layer library reports it; empty when the library knows no such block.
  static BlockView Of(std::uint8_t* pointer);

  std::uint8_t* base() const { return base_; }
  std::uint32_t extent() const { return extent_; }

  bool Contains(std::uint64_t offset, std::uint64_t length) const {
    return base_ != nullptr && offset <= extent_ && length <= extent_ - offset;
  }
  [[nodiscard]] bool Read32(std::uint64_t offset, std::uint32_t* value) const {
    if (!Contains(offset, 4)) return false;
    *value = LoadLe32(base_ + offset);
    return true;
  }
  [[nodiscard]] bool Write32(std::uint64_t offset, std::uint32_t value) const {
    if (!Contains(offset, 4)) return false;
    StoreLe32(base_ + offset, value);
    return true;
  }
  // The part of the block from offset on; empty when offset lies outside it.
  BlockView From(std::uint64_t offset) const {
    if (!Contains(offset, 0)) return BlockView();
    return BlockView(base_ + offset, extent_ - static_cast<std::uint32_t>(offset));
  }

 private:
  std::uint8_t* base_ = nullptr;
  std::uint32_t extent_ = 0;
};
