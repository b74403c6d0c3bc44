// The service's one family of byte helpers: bounds-checked reads and writes of fixed-width
// fields in byte buffers. Every block that crosses an interface (Service Layer blocks, I/O
// control requests, CDBs, mode data) goes through these, so a field that would lie outside its
// buffer is refused instead of read or written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace bytes {

inline bool Fits(std::size_t buffer_size, std::size_t offset, std::size_t width) {
  return offset <= buffer_size && width <= buffer_size - offset;
}

inline std::optional<std::uint8_t> Get8(std::span<const std::uint8_t> buffer, std::size_t offset) {
  if (!Fits(buffer.size(), offset, 1)) return std::nullopt;
  return buffer[offset];
}

inline std::optional<std::uint16_t> GetLe16(std::span<const std::uint8_t> buffer,
                                            std::size_t offset) {
  if (!Fits(buffer.size(), offset, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(buffer[offset] | (buffer[offset + 1] << 8));
}

inline std::optional<std::uint32_t> GetLe32(std::span<const std::uint8_t> buffer,
                                            std::size_t offset) {
  if (!Fits(buffer.size(), offset, 4)) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{buffer[offset + i]} << (8 * i);
  return value;
}

inline std::optional<std::uint32_t> GetBe32(std::span<const std::uint8_t> buffer,
                                            std::size_t offset) {
  if (!Fits(buffer.size(), offset, 4)) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | buffer[offset + i];
  return value;
}

inline bool Put8(std::span<std::uint8_t> buffer, std::size_t offset, std::uint8_t value) {
  if (!Fits(buffer.size(), offset, 1)) return false;
  buffer[offset] = value;
  return true;
}

inline bool PutLe16(std::span<std::uint8_t> buffer, std::size_t offset, std::uint16_t value) {
  if (!Fits(buffer.size(), offset, 2)) return false;
  buffer[offset] = static_cast<std::uint8_t>(value);
  buffer[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  return true;
}

inline bool PutLe32(std::span<std::uint8_t> buffer, std::size_t offset, std::uint32_t value) {
  if (!Fits(buffer.size(), offset, 4)) return false;
  for (std::size_t i = 0; i < 4; ++i)
    buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return true;
}

inline bool PutBe32(std::span<std::uint8_t> buffer, std::size_t offset, std::uint32_t value) {
  if (!Fits(buffer.size(), offset, 4)) return false;
  for (std::size_t i = 0; i < 4; ++i)
    buffer[offset + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
  return true;
}

}  // namespace bytes

// The little-endian 32-bit words of the blocks exchanged with the Service Layer. A word that
// does not fit in its block is not written, and reads as 0.
inline bool PutWord(std::span<std::uint8_t> block, std::size_t offset, std::uint32_t value) {
  return bytes::PutLe32(block, offset, value);
}

inline std::uint32_t GetWord(std::span<const std::uint8_t> block, std::size_t offset) {
  return bytes::GetLe32(block, offset).value_or(0);
}
