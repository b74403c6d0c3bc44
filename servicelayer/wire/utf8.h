// Whether text is well-formed UTF-8 (the Unicode standard's definition: no overlong forms, no
// surrogates, nothing above U+10FFFF), which JSON writers pass through unchanged.
#pragma once

#include <cstdint>
#include <string_view>

namespace sl::wire {

// Takes one sequence per turn, judged by its lead byte; empty text is well formed.
inline bool WellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p != end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    // The bounds test comes first, so a sequence cut off at the end is never read past.
    auto tail = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!tail(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !tail(2)) return false;
      unsigned char second = p[1];
      // After 0xE0 a second byte below 0xA0 would be overlong (under U+0800); after 0xED one above
      // 0x9F would reach the surrogates from U+D800.
      unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
      unsigned char high = c == 0xED ? 0x9F : 0xBF;
      if (second < low || second > high) return false;
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !tail(2) || !tail(3)) return false;
      unsigned char second = p[1];
      // 0x90 after 0xF0 starts at U+10000, and 0x8F after 0xF4 ends at U+10FFFF.
      unsigned char low = c == 0xF0 ? 0x90 : 0x80;
      unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
      if (second < low || second > high) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace sl::wire
