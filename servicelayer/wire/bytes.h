// Little-endian 32-bit words inside the Service Layer's blocks, read and written only through
// bounds-checked accessors: a block from another process or a careless caller never makes us
// touch a byte outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sl::wire {

inline bool InBounds(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

inline std::optional<std::uint32_t> ReadWord(std::span<const std::uint8_t> block,
                                             std::size_t offset) {
  if (!InBounds(block.size(), offset, 4)) return std::nullopt;
  const std::uint8_t* p = block.data() + offset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline bool WriteWord(std::span<std::uint8_t> block, std::size_t offset, std::uint32_t value) {
  if (!InBounds(block.size(), offset, 4)) return false;
  std::uint8_t* p = block.data() + offset;
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
  return true;
}

inline bool WriteBytes(std::span<std::uint8_t> block, std::size_t offset,
                       std::span<const std::uint8_t> bytes) {
  if (!InBounds(block.size(), offset, bytes.size())) return false;
  if (!bytes.empty()) std::memcpy(block.data() + offset, bytes.data(), bytes.size());
  return true;
}

// A counted string: a 32-bit character count, then the characters. `max_count` bounds what
// a hostile count may claim.
inline std::optional<std::string> ReadCountedString(std::span<const std::uint8_t> block,
                                                    std::size_t offset,
                                                    std::size_t max_count = 65536) {
  auto count = ReadWord(block, offset);
  if (!count || *count > max_count || !InBounds(block.size(), offset + 4, *count)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(block.data() + offset + 4), *count);
}

inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// nullopt for an odd length or a character that is not a hexadecimal digit.
std::optional<std::vector<std::uint8_t>> FromHex(std::string_view text);

}  // namespace sl::wire
