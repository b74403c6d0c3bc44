#include "tools/dmisnmp/event_row.h"

#include <gtest/gtest.h>

#include "servicelayer/testing/fixed_table_ci.h"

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
  for (std::size_t size : {std::size_t{0}, std::size_t{60}, std::size_t{150}, std::size_t{230}}) {
    std::vector<std::uint8_t> cut(block.begin(), block.begin() + static_cast<long>(size));
    EXPECT_FALSE(DecodeEventRow(cut).has_value()) << size << " bytes";
  }
}

}  // namespace
}  // namespace dmisnmp
