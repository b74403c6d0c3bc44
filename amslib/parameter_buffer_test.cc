/*
 * Checks that AppendParameter and ParseParameters agree on the entry layout, so that what one lays
 * down the other reads back in order. The buffers start zeroed where entries are appended, because
 * a zero type byte marks their end, and the end returned by one append is the start of the next.
 * Refusals show as 0 from an append and as nullopt from a parse.
 */
#include "amslib/parameter_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace amslib {
namespace {

TEST(ParameterBufferTest, AppendedEntriesReadBackInOrder) {
  std::uint8_t buffer[1024] = {};
  int end = AppendParameter(buffer, 0, 8, "--Component Name", 25, "--Varnell Orsa Component", 1024);
  ASSERT_GT(end, 0);
  end = AppendParameter(buffer, end, 8, "--Index", 3, "--", 1024);
  ASSERT_GT(end, 0);
  auto parameters = ParseParameters(buffer);
  ASSERT_TRUE(parameters.has_value());
  ASSERT_EQ(parameters->size(), 2u);
  EXPECT_EQ((*parameters)[0].name, "--Component Name");
  EXPECT_EQ((*parameters)[0].value, "--Varnell Orsa Component");
  EXPECT_EQ((*parameters)[1].name, "--Index");
  EXPECT_EQ((*parameters)[1].value, "--");
  // Each entry is type, name length, name, value length, value, with both terminators counted: 1 +
  // 2 + 17 + 2 + 25 = 47 for the first, 16 more for the second, so the end is 63.
  EXPECT_EQ(end, 1 + 2 + 17 + 2 + 25 + 1 + 2 + 8 + 2 + 3);
}

TEST(ParameterBufferTest, RefusesWhatIsNotWellFormed) {
  // Zero-padded to 8 bytes so that a claimed length of 5 stays inside the array: it finds a zero
  // at index 4, but the one at index 2 comes earlier.
  static const char kShortValue[8] = "--";
  std::string long_value = "--" + std::string(1022, 'v');  // 1025 bytes with its terminator
  std::string value_1024 = "--" + std::string(1021, 'v');
  // One argument is off in each case. "no room" has a permitted value length, but its entry needs
  // 1 + 2 + 7 + 2 + 1024 = 1036 bytes.
  const struct {
    const char* what;
    int previous;
    int type;
    const char* name;
    int value_length;
    const char* value;
    int size;
  } kCases[] = {
      {"other type", 0, 5, "--Name", 3, "--", 1024},
      {"null name", 0, 8, nullptr, 3, "--", 1024},
      {"null value", 0, 8, "--Name", 3, nullptr, 1024},
      {"name without flag", 0, 8, "Name", 3, "--", 1024},
      {"value without flag", 0, 8, "--Name", 4, "abc", 1024},
      {"value length too short", 0, 8, "--Name", 3, "--abc", 1024},
      {"value length past its terminator", 0, 8, "--Name", 5, kShortValue, 1024},
      {"value length too long", 0, 8, "--Name", 1025, long_value.c_str(), 1024},
      {"empty value", 0, 8, "--Name", 0, "", 1024},
      {"buffer size too big", 0, 8, "--Name", 3, "--", 1025},
      {"buffer size zero", 0, 8, "--Name", 3, "--", 0},
      {"no room", 0, 8, "--Name", 1024, value_1024.c_str(), 1024},
      {"previous not an entry end", 5, 8, "--Name", 3, "--", 1024},
      {"previous negative", -1, 8, "--Name", 3, "--", 1024},
      {"previous past the buffer", 2000, 8, "--Name", 3, "--", 1024},
  };
  for (const auto& c : kCases) {
    std::uint8_t buffer[1024] = {};
    EXPECT_EQ(AppendParameter(buffer, c.previous, c.type, c.name,
                              static_cast<std::uint16_t>(c.value_length), c.value, c.size),
              0)
        << c.what;
  }
  // A value of 1024 bytes is allowed when it fits.
  std::uint8_t big[1024] = {};
  // Fills the buffer to its last byte: 1 + 2 + 4 + 2 + 1015 = 1024.
  EXPECT_EQ(AppendParameter(big, 0, 8, "--N", 1015, value_1024.substr(0, 1014).c_str(), 1024),
            1024);
  // No zero type byte follows the entry here, so parsing has to stop at the buffer's size.
  EXPECT_TRUE(ParseParameters(big).has_value());
}

TEST(ParameterBufferTest, NameMustEndWithin1024Bytes) {
  // The first terminator is at index 1099, beyond the kMaxTextSize bytes a name may take.
  std::vector<char> name(1100, 'n');
  name[0] = name[1] = '-';
  name.back() = '\0';
  std::uint8_t buffer[1024] = {};
  EXPECT_EQ(AppendParameter(buffer, 0, 8, name.data(), 3, "--", 1024), 0);
}

TEST(ParameterBufferTest, ParseRefusesBrokenEntries) {
  std::uint8_t good[1024] = {};
  // The entry the offsets below refer to: type at 0, name length at 1, name at 3 to 9, value
  // length at 10, value at 12 to 17.
  ASSERT_GT(AppendParameter(good, 0, 8, "--Name", 6, "--abc", 1024), 0);
  const struct {
    const char* what;
    std::size_t offset;
    std::uint8_t byte;
  } kCorruptions[] = {
      {"type", 0, 7},
      {"name length", 1, 200},
      {"name terminator", 9, 'x'},
      {"value length", 10, 0xFF},
      {"value flag", 12, 'x'},
      {"value terminator", 17, 'x'},
  };
  for (const auto& c : kCorruptions) {
    std::uint8_t buffer[1024];
    std::memcpy(buffer, good, sizeof buffer);
    buffer[c.offset] = c.byte;
    EXPECT_FALSE(ParseParameters(buffer).has_value()) << c.what;
  }
  EXPECT_FALSE(ParseParameters(nullptr).has_value());
  std::uint8_t empty[1024] = {};
  // No entries is a valid result, an empty list, unlike the nullopt of a malformed buffer.
  EXPECT_EQ(ParseParameters(empty)->size(), 0u);
  // An entry that runs past the end of the buffer.
  std::uint8_t full[1024];
  // Type 8 is accepted, but the name length reads 0x0808, or 2056, more than the whole buffer.
  std::memset(full, 8, sizeof full);
  EXPECT_FALSE(ParseParameters(full).has_value());
}

}  // namespace
}  // namespace amslib
