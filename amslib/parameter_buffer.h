// The alert library's parameter buffer: entries laid end to end from offset 0, each
//   byte 0      parameter type (8, a text)
//   bytes 1-2   name length, little-endian, terminator included
//   name        flagged, terminated
//   2 bytes     value length, little-endian, terminator included
//   value       flagged, terminated
// A zero type byte (the buffer is zeroed before the first append) ends the entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace amslib {

constexpr std::size_t kMaxBufferSize = 1024;
constexpr std::size_t kMaxTextSize = 1024;  // a name or value with its terminator
constexpr std::uint8_t kTextParameter = 8;

struct Parameter {
  std::string name;   // as handed over, flag field included, no terminator
  std::string value;  // likewise
};

// A flagged text: two flag characters, the first a '-', and a terminator at length - 1 with
// none before it.
bool WellFormedText(const char* text, std::size_t length_with_terminator);

// Appends one entry; returns the new end of the entries (the next append's "previous"), or 0
// when refused. previous must be the end of the entries already in the buffer.
int AppendParameter(std::uint8_t* buffer, int previous, int type, const char* name,
                    std::uint16_t value_length, const char* value, int buffer_size);

// Every entry of a buffer of kMaxBufferSize bytes; nullopt when one is not well formed.
std::optional<std::vector<Parameter>> ParseParameters(const std::uint8_t* buffer,
                                                      std::size_t size = kMaxBufferSize);

}  // namespace amslib
