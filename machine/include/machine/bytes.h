// Big- and little-endian access to byte buffers, bounds-checked: a read past the end yields 0
// and a write past the end is dropped, so a layout mistake can never touch foreign memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace machine::bytes {

// The bounds test for reads lives here alone; the wider readers below go through it byte by byte.
inline std::uint8_t Get8(std::span<const std::uint8_t> buffer, std::size_t offset) {
  return offset < buffer.size() ? buffer[offset] : 0;
}

// Since wider writes also arrive one byte at a time, a value that straddles the end is stored in
// part: the bytes that fit are kept.
inline void Put8(std::span<std::uint8_t> buffer, std::size_t offset, std::uint8_t value) {
  if (offset < buffer.size()) buffer[offset] = value;
}

// Bytes 12h 34h read with width 2 give 1234h. If the buffer ends after 12h, the missing byte
// counts as 0 and the result is 1200h.
inline std::uint32_t GetBe(std::span<const std::uint8_t> buffer, std::size_t offset,
                           std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | Get8(buffer, offset + i);
  return value;
}

// Walks from the lowest byte, which belongs at the highest offset: 1234h at offset 4 with width 2
// puts 34h at 5, then 12h at 4. Width must not exceed 4, as a shift by 32 is undefined.
inline void PutBe(std::span<std::uint8_t> buffer, std::size_t offset, std::size_t width,
                  std::uint32_t value) {
  for (std::size_t i = 0; i < width; ++i) {
    Put8(buffer, offset + width - 1 - i, static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// Bytes 34h 12h give 1234h. The cast comes before the shift so that a fourth byte of 80h or more
// is not shifted into the sign bit of an int. Width is at most 4 here too.
inline std::uint32_t GetLe(std::span<const std::uint8_t> buffer, std::size_t offset,
                           std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(Get8(buffer, offset + i)) << (8 * i);
  }
  return value;
}

// Mirror of PutBe: the lowest byte goes to offset itself, under the same limit on width.
inline void PutLe(std::span<std::uint8_t> buffer, std::size_t offset, std::size_t width,
                  std::uint32_t value) {
  for (std::size_t i = 0; i < width; ++i) {
    Put8(buffer, offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

// The narrowing loses nothing, because two bytes never exceed FFFFh.
inline std::uint16_t GetBe16(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint16_t>(GetBe(b, o, 2));
}
inline std::uint32_t GetBe32(std::span<const std::uint8_t> b, std::size_t o) {
  return GetBe(b, o, 4);
}
inline void PutBe16(std::span<std::uint8_t> b, std::size_t o, std::uint16_t v) {
  PutBe(b, o, 2, v);
}
inline void PutBe32(std::span<std::uint8_t> b, std::size_t o, std::uint32_t v) {
  PutBe(b, o, 4, v);
}
inline std::uint16_t GetLe16(std::span<const std::uint8_t> b, std::size_t o) {
  return static_cast<std::uint16_t>(GetLe(b, o, 2));
}
inline std::uint32_t GetLe32(std::span<const std::uint8_t> b, std::size_t o) {
  return GetLe(b, o, 4);
}
inline void PutLe16(std::span<std::uint8_t> b, std::size_t o, std::uint16_t v) {
  PutLe(b, o, 2, v);
}
inline void PutLe32(std::span<std::uint8_t> b, std::size_t o, std::uint32_t v) {
  PutLe(b, o, 4, v);
}

}  // namespace machine::bytes
