/*
 * Checks handles, registered block extents and the request exchange. The handle and extent tests
 * call the process-wide functions directly. The exchange tests share a fixture that registers the
 * request and reply buffers, then has a fixed table answer each request inside the delivery call,
 * so no test waits on another thread for a reply. The fixture also counts requests and keeps the
 * table at hand, which lets a test check the traffic and the stored values as well as what the
 * exchange returns.
 */
#include "dmiapi/src/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "dmiapi.h"
#include "dmiapi/src/block_extent.h"
#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"

namespace dmiapi {
namespace {

using sl::testing::FixedTableCi;

std::uint32_t NoReply(void*) { return 0; }

TEST(HandleTableTest, SameAddressSameHandle) {
  int a = 0, b = 0;
  std::uint32_t handle = DmiHandleOf(&a);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(DmiHandleOf(&a), handle);
  EXPECT_NE(DmiHandleOf(&b), handle);
  EXPECT_EQ(DmiAddressOf(handle), &a);
  EXPECT_EQ(DmiHandleOf(nullptr), 0u);
  EXPECT_EQ(DmiAddressOf(0), nullptr);
  // Handles start at 0x1000, so 1 is turned away before any lookup. 0xfffffff0 passes that check
  // and gives index 0xffffeff0, far past the addresses stored.
  EXPECT_EQ(DmiAddressOf(1), nullptr);            // a small number is no handle
  EXPECT_EQ(DmiAddressOf(0xfffffff0u), nullptr);  // nor one never given
  std::uint32_t function = DmiHandleOf(&NoReply);
  EXPECT_EQ(DmiAddressOf(function), reinterpret_cast<void*>(&NoReply));
}

// Far more addresses than a thread keeps at hand, met in two threads in turn: every thread
// sees one handle per address, and every handle names its address.
TEST(HandleTableTest, ThreadsAgreeOnEveryHandle) {
  // A thread caches 64 pairs, so 1000 cells force evictions and send lookups back to the shared
  // table. The vector must not grow after this, since the cells' addresses are what is being
  // tested.
  std::vector<int> cells(1000);
  std::vector<std::uint32_t> first(cells.size()), second(cells.size());
  // Joined at once: the threads take turns, and this one's cache ends with it. The main thread can
  // then learn these handles only from the shared table.
  std::thread([&] {
    for (std::size_t i = 0; i < cells.size(); ++i) first[i] = DmiHandleOf(&cells[i]);
  }).join();
  for (int round = 0; round < 2; ++round) {
    // Backwards, so a handle that depended on the order of asking would differ from the first
    // thread's.
    for (std::size_t i = cells.size(); i-- > 0;) second[i] = DmiHandleOf(&cells[i]);
    EXPECT_EQ(first, second);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      ASSERT_EQ(DmiAddressOf(first[i]), &cells[i]) << i;
    }
  }
  // A new thread starts with empty caches and asks for each handle once, so all 143 lookups are
  // answered by the shared table.
  std::thread([&] {
    for (std::size_t i = 0; i < cells.size(); i += 7) EXPECT_EQ(DmiAddressOf(first[i]), &cells[i]);
  }).join();
  // Sorting brings equal handles together, so one pass finds a handle given to two addresses. It
  // also breaks the match between index and cell, so it has to come last.
  std::sort(second.begin(), second.end());
  EXPECT_EQ(std::adjacent_find(second.begin(), second.end()), second.end());
}

TEST(BlockExtentTest, BytesToTheEndOfARegisteredBlock) {
  std::vector<std::uint8_t> block(100);
  EXPECT_EQ(DmiBlockExtent(block.data()), 0u);
  RegisterBlock(block.data(), block.size());
  EXPECT_EQ(DmiBlockExtent(block.data()), 100u);
  EXPECT_EQ(DmiBlockExtent(block.data() + 60), 40u);
  EXPECT_EQ(DmiBlockExtent(block.data() + 99), 1u);
  EXPECT_EQ(DmiBlockExtent(block.data() + 100), 0u);  // one past the end
  std::uint8_t other = 0;
  EXPECT_EQ(DmiBlockExtent(&other), 0u);
  EXPECT_EQ(DmiBlockExtent(nullptr), 0u);
  UnregisterBlock(block.data());
  EXPECT_EQ(DmiBlockExtent(block.data() + 10), 0u);
}

// The exchange, run against an instrumentation answering in the same thread.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterBlock(buffers_.request.data(), buffers_.request.size());
    RegisterBlock(buffers_.reply.data(), buffers_.reply.size());
  }
  void TearDown() override {
    UnregisterBlock(buffers_.request.data());
    UnregisterBlock(buffers_.reply.data());
  }

  // The callback holds `this`, so the exchange must not outlive the fixture.
  Exchange MakeExchange() {
    return Exchange(1, DmiHandleOf(&NoReply), &buffers_, [this](std::uint8_t* request) {
      ++requests_;
      // Every request carries what the instrumentation needs to answer it.
      EXPECT_EQ(*sl::wire::ReadWord(buffers_.request, ci_request::kLevelCheck), DMI_LEVEL_CHECK);
      EXPECT_EQ(*sl::wire::ReadWord(buffers_.request, ci_request::kReplyCallback),
                DmiHandleOf(&NoReply));
      return ci_.Answer(request);
    });
  }

  // Key 0 stands for no key: the slot keeps its id and type but its value stays empty, as a first
  // row or a walk needs.
  static std::vector<KeySlot> DeviceKey(std::int32_t key = 0) {
    KeySlot slot{1, 5, {}};
    if (key != 0) slot.value = sl::testing::Integer(key);
    return {slot};
  }
  static std::vector<KeySlot> DeviceAttributes() { return {{2, 5, {}}, {3, 8, {}}, {8, 6, {}}}; }

  ExchangeBuffers buffers_;
  FixedTableCi ci_ = FixedTableCi::Sample();
  int requests_ = 0;
};

TEST_F(ExchangeTest, GetAttributeByKeyAndWithoutKeys) {
  Exchange exchange = MakeExchange();
  ValueOut capacity = exchange.GetAttribute(5, DeviceKey(2), 8, 6);
  EXPECT_EQ(capacity.status, 0u);
  EXPECT_EQ(capacity.data_type, 6u);
  // 2 << 33 is 0x400000000: a low word of 0 and a high word of 4, so swapped words would not
  // compare equal.
  EXPECT_EQ(capacity.raw, sl::testing::Integer64(std::int64_t{2} << 33));  // low word first
  ValueOut name = exchange.GetAttribute(1, {}, 1, 8);                      // no key: row 1
  EXPECT_EQ(name.raw, sl::testing::DisplayString("Varnell"));
  EXPECT_EQ(exchange.GetAttribute(5, DeviceKey(9), 8, 6).status, 266u);
}

TEST_F(ExchangeTest, RowsByKeyFirstAndNext) {
  Exchange exchange = MakeExchange();
  struct Case {
    std::uint32_t command;
    std::int32_t key;
    std::uint32_t status;
    std::int32_t row;  // the key of the row answered
  } cases[] = {
      {GET_ROW, 2, 0, 2},      {GET_FIRST_ROW, 0, 0, 1},  {GET_NEXT_ROW, 1, 0, 2},
      {GET_NEXT_ROW, 2, 0, 3}, {GET_NEXT_ROW, 3, 266, 0}, {GET_ROW, 7, 266, 0},
  };
  for (const Case& c : cases) {
    // The exchange serves all the cases, so the count starts again for each one.
    requests_ = 0;
    RowOut row = exchange.GetRow(c.command, 5, DeviceKey(c.key), DeviceAttributes());
    ASSERT_EQ(row.status, c.status) << c.command << " " << c.key;
    if (c.status != 0) continue;
    ASSERT_EQ(row.values.size(), 4u);
    EXPECT_EQ(row.values[0].attribute_id, 1u);  // the key first
    EXPECT_EQ(row.values[0].raw, sl::testing::Integer(c.row));
    EXPECT_EQ(row.values[2].raw,
              sl::testing::DisplayString("Varnell VD-" + std::to_string(100 * c.row)));
    EXPECT_EQ(row.values[3].raw, sl::testing::Integer64(std::int64_t{c.row} << 33));
    // One request per attribute, and one more to place the row a next counts from.
    EXPECT_EQ(requests_, c.command == GET_NEXT_ROW ? 5 : 4);
  }
}

TEST_F(ExchangeTest, NextCountsFromTheManagersRowNotTheLastOneRead) {
  Exchange exchange = MakeExchange();
  // Leaves the instrumentation at row 3, the last. A next counted from there would find nothing,
  // while counting from key 1 must give row 2.
  ASSERT_EQ(exchange.GetRow(GET_ROW, 5, DeviceKey(3), {}).status, 0u);
  RowOut row = exchange.GetRow(GET_NEXT_ROW, 5, DeviceKey(1), {});
  ASSERT_EQ(row.status, 0u);
  EXPECT_EQ(row.values[0].raw, sl::testing::Integer(2));
}

TEST_F(ExchangeTest, WalkReturnsEveryRowOnce) {
  Exchange exchange = MakeExchange();
  std::vector<RowOut> rows;
  EXPECT_EQ(exchange.Walk(5, DeviceKey(), DeviceAttributes(), 1000, &rows), 0u);
  ASSERT_EQ(rows.size(), 3u);
  for (std::int32_t i = 0; i < 3; ++i)
    EXPECT_EQ(rows[i].values[0].raw, sl::testing::Integer(i + 1));

  rows.clear();
  EXPECT_EQ(exchange.Walk(9, DeviceKey(), {}, 1000, &rows), 0u);  // a group with no rows
  EXPECT_TRUE(rows.empty());

  rows.clear();
  EXPECT_EQ(exchange.Walk(1, {}, {{1, 8, {}}, {6, 5, {}}}, 1000, &rows), 0u);  // no key: one row
  ASSERT_EQ(rows.size(), 1u);
  // With no key attribute in front, index 1 is the second attribute asked for, 6.
  EXPECT_EQ(rows[0].values[1].raw, sl::testing::Integer(7));

  rows.clear();
  // Stopping at `max_rows` also returns 0, so the status alone does not tell a walk cut short from
  // one that reached the end.
  EXPECT_EQ(exchange.Walk(5, DeviceKey(), {}, 2, &rows), 0u);
  EXPECT_EQ(rows.size(), 2u);
}

TEST_F(ExchangeTest, SetAppliesOnlyForSet) {
  Exchange exchange = MakeExchange();
  auto item = [](std::uint32_t attribute, std::int32_t value) {
    return SetItemIn{15, {sl::testing::Integer(2)}, attribute, sl::testing::Integer(value)};
  };
  // A reserve succeeds yet leaves the value at 30; only the set that follows makes it 10.
  EXPECT_EQ(exchange.Set(RESERVE_ATTRIBUTE, {item(4, 10)}), 0u);
  EXPECT_EQ(ci_.Value(15, 2, 4)->raw, sl::testing::Integer(30));
  EXPECT_EQ(exchange.Set(SET_ATTRIBUTE, {item(4, 10)}), 0u);
  EXPECT_EQ(ci_.Value(15, 2, 4)->raw, sl::testing::Integer(10));
  EXPECT_EQ(exchange.Set(SET_ATTRIBUTE, {item(1, 5)}), 262u);
  EXPECT_EQ(exchange.Set(SET_ATTRIBUTE, {item(3, 0), item(2, 9)}), 262u);  // second refused
  EXPECT_EQ(ci_.Value(15, 2, 3)->raw, sl::testing::Integer(0));  // the first stays applied
  EXPECT_EQ(exchange.Set(SET_ATTRIBUTE, {}), 0u);
}

TEST_F(ExchangeTest, ValuesPlacedOutsideTheReplyAreRefused) {
  Exchange exchange = MakeExchange();
  // Offset 65534 lies inside the 65536-byte reply but leaves two bytes, too few for the value. A
  // check of the start alone would let it through.
  ci_.set_bad_offset(static_cast<std::uint32_t>(ExchangeBuffers::kReplySize) - 2);
  EXPECT_EQ(exchange.GetAttribute(5, DeviceKey(1), 8, 6).status, 0x201u);
  // Here the key's own value is misplaced, so the failure shows in the row's status, not in one
  // value's.
  EXPECT_EQ(exchange.GetRow(GET_FIRST_ROW, 5, DeviceKey(), {}).status, 0x201u);
  ci_.set_bad_offset(4);  // inside the row's own header
  EXPECT_EQ(exchange.GetRow(GET_FIRST_ROW, 5, DeviceKey(), {}).status, 0x201u);
}

}  // namespace
}  // namespace dmiapi
