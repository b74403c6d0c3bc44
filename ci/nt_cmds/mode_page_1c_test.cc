/*
 * Builds synthetic MODE SENSE replies and checks how EditExceptionsPage turns them, in place, into
 * MODE SELECT data. The first test walks a table of block descriptor lengths and compares each
 * edited buffer with a copy taken beforehand, so a stray write shows up as well as a wrong value.
 * The second gives it buffers in which the page cannot lie wholly inside the data, and expects an
 * empty result and no change.
 */
#include "ci/nt_cmds/mode_page_1c.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

// MODE SENSE(6) data: header, block descriptors of the given length, a 12-byte page 1Ch with
// PS set, DEXCPT set, some other flag bits, MRIE 3, a timer and a report count.
std::array<std::uint8_t, 255> ModeData(std::uint8_t block_descriptor_length) {
  std::array<std::uint8_t, 255> data{};
  // The length byte does not count itself: a descriptor of 8 gives 3 + 8 + 12 = 23, and 239 gives
  // 254, which still fits a byte.
  data[0] = static_cast<std::uint8_t>(3 + block_descriptor_length + 12);
  data[1] = 0x00;
  data[2] = 0x10;
  data[3] = block_descriptor_length;
  for (std::size_t i = 0; i < block_descriptor_length; ++i) data[4 + i] = 0xB0 + (i & 0x0F);
  const std::size_t page = 4 + block_descriptor_length;
  const std::uint8_t page_bytes[12] = {0x9C, 0x0A, 0x8C, 0x03, 0x00, 0x00,
                                       0x00, 0x10, 0x00, 0x00, 0x00, 0x05};
  // With a descriptor of 239 the page starts at 243 and its twelve bytes end exactly at 254, the
  // last index.
  for (std::size_t i = 0; i < 12 && page + i < data.size(); ++i) data[page + i] = page_bytes[i];
  return data;
}

struct EditCase {
  const char* name;
  std::uint8_t block_descriptor_length;
  bool enable;
  std::size_t page_offset;
  // Header, block descriptor and page together: 4 + 8 + 12 = 24, and 4 + 239 + 12 = 255, the
  // largest value a byte can hold.
  std::uint8_t list_length;
  // The fixture starts at 0x8C, so enabling clears only 0x08 and gives 0x84, while disabling
  // leaves the byte unchanged.
  std::uint8_t flags;  // page byte 2 after the edit
  std::uint8_t mrie;   // page byte 3 after the edit
};

const EditCase kEditCases[] = {
    {"enable, 8-byte block descriptor", 8, true, 12, 24, 0x84, 6},
    {"disable, 8-byte block descriptor", 8, false, 12, 24, 0x8C, 0},
    {"enable, no block descriptor", 0, true, 4, 16, 0x84, 6},
    {"disable, no block descriptor", 0, false, 4, 16, 0x8C, 0},
    {"largest block descriptor that fits", 239, true, 243, 255, 0x84, 6},
};

TEST(ExceptionsPageEdit, PageOffsetListLengthAndReportingBytes) {
  for (const EditCase& c : kEditCases) {
    SCOPED_TRACE(c.name);
    auto data = ModeData(c.block_descriptor_length);
    const auto before = data;
    const auto list_length = EditExceptionsPage(data, c.enable);
    ASSERT_TRUE(list_length);
    EXPECT_EQ(*list_length, c.list_length);
    const std::size_t p = c.page_offset;
    EXPECT_EQ(data[0], 0) << "mode data length is reserved in MODE SELECT";
    EXPECT_EQ(data[p + 0], 0x1C) << "PS cleared, page code kept";
    EXPECT_EQ(data[p + 1], 0x0A) << "page length as read";
    EXPECT_EQ(data[p + 2], c.flags);
    EXPECT_EQ(data[p + 3], c.mrie);
    // Big-endian 0x06A4 is 1700; it replaces the zero timer whether reporting is enabled or
    // disabled.
    const std::uint8_t timer[4] = {0x00, 0x00, 0x06, 0xA4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(data[p + 4 + i], timer[i]) << "timer byte " << i;
    for (std::size_t i = 1; i < p; ++i) EXPECT_EQ(data[i], before[i]) << "byte " << i;
    // The report count in the last four page bytes and everything behind the page must survive the
    // edit.
    for (std::size_t i = p + 8; i < data.size(); ++i) EXPECT_EQ(data[i], before[i]) << "byte " << i;
  }
}

TEST(ExceptionsPageEdit, RefusesAPageOutsideTheData) {
  struct {
    const char* name;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"block descriptor length 240", std::vector<std::uint8_t>(255, 0)},
      {"block descriptor length 255", std::vector<std::uint8_t>(255, 0)},
      {"data shorter than the page", std::vector<std::uint8_t>(15, 0)},
      {"no header", std::vector<std::uint8_t>(3, 0)},
  };
  // A descriptor of 240 puts the page at 244, so its end at 256 is one byte past the 255
  // available.
  cases[0].data[3] = 240;
  cases[1].data[3] = 255;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = c.data;
    EXPECT_FALSE(EditExceptionsPage(c.data, true));
    EXPECT_EQ(c.data, before) << "nothing edited";
  }
}

}  // namespace
