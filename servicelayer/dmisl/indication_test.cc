/*
 * Decodes sample blocks built by the testing helper, first intact to compare the record's fields,
 * then damaged to see them refused. Each decode gets a newly built block, so no case can affect
 * another.
 */
#include "servicelayer/dmisl/indication.h"

#include <gtest/gtest.h>

#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/wire/bytes.h"

namespace sl::dmisl {
namespace {

TEST(DecodeIndicationTest, ReadsTheEventRow) {
  for (std::uint32_t severity : {16u, 32u}) {
    auto block = testing::SampleIndication(3, 7, severity, 0x1234);
    std::string why;
    auto record = DecodeIndication(block, &why);
    ASSERT_TRUE(record) << why;
    EXPECT_EQ(record->component_id, 3);
    EXPECT_EQ(record->row_key, 7);
    EXPECT_EQ(record->severity, static_cast<std::int32_t>(severity));
    EXPECT_EQ(record->event_type, 4);
    EXPECT_EQ(record->associated_group, "VARNELL|Storage Devices|001");
    EXPECT_EQ(record->event_class, "EventGeneration|VARNELL^^Storage Devices|001");
    // The record keeps the block byte for byte, not just the fields decoded from it.
    EXPECT_EQ(record->raw, block);
  }
  EXPECT_STREQ(SeverityName(32), "Non-Recoverable");
  EXPECT_STREQ(SeverityName(16), "Critical");
  EXPECT_STREQ(SeverityName(3), "");
}

// Each case overwrites one word and then sets the size. Offset 450 starts inside the 452 bytes,
// but a four-byte word there would end at 454; "truncated" leaves 452 in the length word and cuts
// the block to 200.
TEST(DecodeIndicationTest, RefusesBlocksThatPointOutside) {
  struct Case {
    const char* what;
    std::size_t offset;  // word to change (or the size to cut to, for "truncated")
    std::uint32_t value;
    std::size_t size;
  } cases[] = {
      {"level check", 0, 0x444D4931, 452},
      {"length word", 8, 453, 452},
      {"truncated", 8, 452, 200},
      {"body offset", 48, 450, 452},
      {"class string", 60, 450, 452},
      {"class count", 272, 0x7fffffff, 452},
      {"row table", 68, 0xfffffff0, 452},
      {"row offset", 200, 448, 452},
      {"attribute count", 84, 1000, 452},
      {"value offset", 88 + 16 + 12, 452, 452},  // the severity's value
      {"string count", 220, 300, 452},
  };
  for (const Case& c : cases) {
    auto block = testing::SampleIndication(1, 1, 32, 1);
    wire::WriteWord(block, c.offset, c.value);
    block.resize(c.size);
    std::string why;
    // Only the refusal and a non-empty reason are checked, so messages can be reworded freely.
    EXPECT_FALSE(DecodeIndication(block, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

}  // namespace
}  // namespace sl::dmisl
