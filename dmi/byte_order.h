// Little-endian 32-bit words in the blocks exchanged with the Service Layer. Every access is
// checked against the block's extent: a word that does not fit is not written, and reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

inline bool PutWord(std::span<std::uint8_t> block, std::size_t offset, std::uint32_t value) {
  if (offset > block.size() || block.size() - offset < 4) return false;
  for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return true;
}

inline std::uint32_t GetWord(std::span<const std::uint8_t> block, std::size_t offset) {
  if (offset > block.size() || block.size() - offset < 4) return 0;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{block[offset + i]} << (8 * i);
  return value;
}
