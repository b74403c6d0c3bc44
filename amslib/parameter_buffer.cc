/*
 * Packs named text parameters into a flat byte buffer and reads them back. An entry is a type
 * byte, a two-byte name length, the name, a two-byte value length and the value; a zero type byte
 * or the end of the buffer ends the list. Appending and parsing share one walk over the entries,
 * which checks each length against the buffer before it reads the text.
 */
#include "amslib/parameter_buffer.h"

#include <cstring>

namespace amslib {
namespace {

constexpr std::size_t kEntryOverhead = 1 + 2 + 2;

// Low byte first and byte by byte, since a length may lie at an odd offset: 21 is stored as 21, 0.
std::uint16_t GetLength(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

void PutLength(std::uint8_t* at, std::size_t length) {
  at[0] = static_cast<std::uint8_t>(length);
  at[1] = static_cast<std::uint8_t>(length >> 8);
}

// Walks the entries up to a zero type byte, or up to stop when it is given; the offset where
// the walk ended, or nullopt when an entry is broken.
std::optional<std::size_t> Walk(const std::uint8_t* buffer, std::size_t size,
                                std::optional<std::size_t> stop,
                                std::vector<Parameter>* parameters) {
  std::size_t offset = 0;
  while (offset < size && (stop ? offset < *stop : buffer[offset] != 0)) {
    if (buffer[offset] != kTextParameter || offset + 3 > size) return std::nullopt;
    std::size_t name_length = GetLength(buffer + offset + 1);
    std::size_t name_at = offset + 3;
    if (name_length > kMaxTextSize || name_at + name_length + 2 > size) return std::nullopt;
    const char* name = reinterpret_cast<const char*>(buffer + name_at);
    if (!WellFormedText(name, name_length)) return std::nullopt;
    std::size_t value_length = GetLength(buffer + name_at + name_length);
    std::size_t value_at = name_at + name_length + 2;
    if (value_length > kMaxTextSize || value_at + value_length > size) return std::nullopt;
    const char* value = reinterpret_cast<const char*>(buffer + value_at);
    if (!WellFormedText(value, value_length)) return std::nullopt;
    if (parameters != nullptr) {
      // The terminator is dropped; the two flag characters stay at the front of both texts.
      parameters->push_back(
          {std::string(name, name_length - 1), std::string(value, value_length - 1)});
    }
    offset = value_at + value_length;
  }
  // The last entry may run past stop: with one 16-byte entry, a stop of 10 ends the walk at 16 and
  // is refused.
  if (stop && offset != *stop) return std::nullopt;
  return offset;
}

}  // namespace

// The least length is 3: two flag characters and the terminator, with no text between. The first
// zero must be the last byte; an earlier one, or none, fails.
bool WellFormedText(const char* text, std::size_t length_with_terminator) {
  if (text == nullptr || length_with_terminator < 3 || length_with_terminator > kMaxTextSize) {
    return false;
  }
  if (text[0] != '-' || text[1] == '\0') return false;
  return std::memchr(text, '\0', length_with_terminator) == text + length_with_terminator - 1;
}

// Checks everything before the first write, so a refused append leaves the buffer as it was. At
// offset 0, "--Index" (8) and "--" (3) give 5 + 8 + 3 = 16, which is the result and the next
// call's previous.
int AppendParameter(std::uint8_t* buffer, int previous, int type, const char* name,
                    std::uint16_t value_length, const char* value, int buffer_size) {
  if (buffer == nullptr || name == nullptr || value == nullptr) return 0;
  if (type != kTextParameter) return 0;
  if (buffer_size <= 0 || static_cast<std::size_t>(buffer_size) > kMaxBufferSize) return 0;
  if (previous < 0 || previous >= buffer_size) return 0;
  auto size = static_cast<std::size_t>(buffer_size);
  auto start = static_cast<std::size_t>(previous);

  // Whatever is already there must end exactly where the caller says.
  if (!Walk(buffer, size, start, nullptr)) return 0;

  const void* name_end = std::memchr(name, '\0', kMaxTextSize);
  if (name_end == nullptr) return 0;
  std::size_t name_length = static_cast<const char*>(name_end) - name + 1;
  if (!WellFormedText(name, name_length) || !WellFormedText(value, value_length)) return 0;

  std::size_t end = start + kEntryOverhead + name_length + value_length;
  // The zero type byte after the last entry is implied by the end of the buffer.
  if (end > size) return 0;
  buffer[start] = kTextParameter;
  PutLength(buffer + start + 1, name_length);
  std::memcpy(buffer + start + 3, name, name_length);
  PutLength(buffer + start + 3 + name_length, value_length);
  std::memcpy(buffer + start + 5 + name_length, value, value_length);
  // A byte left here from earlier use could be read as another entry; with end == size there is no
  // byte to write.
  if (end < size) buffer[end] = 0;
  return static_cast<int>(end);
}

std::optional<std::vector<Parameter>> ParseParameters(const std::uint8_t* buffer,
                                                      std::size_t size) {
  if (buffer == nullptr) return std::nullopt;
  std::vector<Parameter> parameters;
  if (!Walk(buffer, size, std::nullopt, &parameters)) return std::nullopt;
  return parameters;
}

}  // namespace amslib
