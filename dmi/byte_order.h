// Little-endian 32-bit words in the blocks exchanged with the Service Layer. Every access is
// checked against the block's extent: a word that does not fit is not written, and reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "service/byte_fields.h"

inline bool PutWord(std::span<std::uint8_t> block, std::size_t offset, std::uint32_t value) {
  return bytes::PutLe32(block, offset, value);
}

inline std::uint32_t GetWord(std::span<const std::uint8_t> block, std::size_t offset) {
  return bytes::GetLe32(block, offset).value_or(0);
}
