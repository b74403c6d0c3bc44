#include "tools/dmisnmp/event_row.h"

#include <gtest/gtest.h>

#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "tools/dmisnmp/oid.h"

namespace dmisnmp {
namespace {

namespace mgr = ntorsa::manager;

TEST(EventRowTest, TheIndicationsRowWithEveryValue) {
  auto block = sl::testing::SampleIndication(1, 3, 16, 0);
  auto row = DecodeEventRow(block);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->group, 6);
  std::map<std::int32_t, std::string> values;
  for (const mgr::Value& value : row->values) values[value.attribute] = value.Display();
  EXPECT_EQ(values, (std::map<std::int32_t, std::string>{{1, "4"},
                                                         {2, "16"},
                                                         {3, "0"},
                                                         {4, "3"},
                                                         {5, "VARNELL|Storage Devices|001"},
                                                         {6, "2"},
                                                         {7, "2"}}));
}

TEST(EventRowTest, ABlockCutShortIsRefused) {
  auto block = sl::testing::SampleIndication(1, 3, 16, 0);
  // The cuts range from an empty block, where even the body offset is missing, to one that keeps
  // 230 bytes; each has to be refused outright instead of yielding the attributes that still fit.
  for (std::size_t size : {std::size_t{0}, std::size_t{60}, std::size_t{150}, std::size_t{230}}) {
    std::vector<std::uint8_t> cut(block.begin(), block.begin() + static_cast<long>(size));
    EXPECT_FALSE(DecodeEventRow(cut).has_value()) << size << " bytes";
  }
}

// An indication that says it carries no row has nothing to tell as a notification.
TEST(EventRowTest, AnIndicationOfNoRowIsRefused) {
  auto block = sl::testing::SampleIndication(1, 3, 16, 0);
  auto body = sl::wire::ReadWord(block, sl::blocks::indication::kBodyOffset);
  ASSERT_TRUE(body);
  std::size_t count_at = std::size_t{*body} + sl::blocks::indication::kBodyRowCount;
  ASSERT_TRUE(sl::wire::WriteWord(block, count_at, 0));
  EXPECT_FALSE(DecodeEventRow(block).has_value());
}

// A text key takes its length and one sub-identifier per octet, and the whole OID at most 128 of
// them: the root, table and column keep 16, so a text of 111 octets is the longest index.
TEST(OidTest, ATextKeyFillsAnOidToItsLimitAndNoFurther) {
  auto longest = RowIndex({std::string(111, 'k')});
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 112u);
  EXPECT_FALSE(RowIndex({std::string(112, 'k')}).has_value());
  EXPECT_FALSE(RowIndex({std::int64_t{1}, std::string(111, 'k')}).has_value());
  EXPECT_TRUE(RowIndex({std::int64_t{1}, std::string(110, 'k')}).has_value());
}

}  // namespace
}  // namespace dmisnmp
