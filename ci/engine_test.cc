/*
 * Runs the request engine against a fake Service Layer, clock and hardware, and checks the
 * statuses, the reply bytes and the row cache. SetUp builds the registry first; requests then go
 * through `layer`, which lays out the blocks and reads the answers back, or are written by hand
 * where a test needs a malformed one. The cache holds one row and is shared by all requests of a
 * test, so the order of calls matters: GET_NEXT_ROW counts on from the row the previous call left
 * there.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ci/request_engine.h"
#include "ci/testing/ci_fixture.h"

namespace {

// The worked example of the registry: adapter 0 with two devices, adapter 1 with one; the
// port connections are associations 4, 6 and 10.
class EngineTest : public CiFixture {
 protected:
  void SetUp() override {
    first = AddAdapter(DRIVER_KIND_VARMINI, 2, 2);
    second = AddAdapter(DRIVER_KIND_VARMINI, 0, 1);
    // Makes device 2 the one whose row build asks the hardware, which lets the tests count builds
    // through TestUnitReadyCalls.
    first->DeviceTable[1].Removable = 1;
    first->DeviceTable[1].MediaLoaded = 2;
    // Bytes that differ from one another, so a wrong word or byte order shows in the 64-bit test.
    first->DeviceTable[0].SizeInBytes = 0x0000000123456789ull;
    ASSERT_EQ(Build(), BUILD_DONE);
  }
  AdapterEntry* first = nullptr;
  AdapterEntry* second = nullptr;
};

// A request with no key list is answered from row 1.
TEST_F(EngineTest, GetAttributeWithoutKeysReadsRowOne) {
  const auto value = layer.Get(&context, 5, 1);
  ASSERT_EQ(value.Status, 0u);
  EXPECT_EQ(value.Integer(), 1u);
  EXPECT_EQ(value.GroupId, 5u);
  EXPECT_EQ(value.AttributeId, 1u);
  EXPECT_EQ(value.DataType, DATA_INTEGER);
}

TEST_F(EngineTest, GetRowFirstNextAndPastTheLastRow) {
  auto row = layer.GetRow(&context, GET_FIRST_ROW, 5, {1, 2, 7, 15, 16});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Key, 1u);
  EXPECT_EQ(row.KeysFilled, 1u);
  // Five attributes were asked for but four are counted: attribute 1 is the key, which is returned
  // through the key list and not as a value.
  EXPECT_EQ(row.ValuesReturned, 4u);
  EXPECT_EQ(row.Values[15].Integer(), 2u);  // its unit
  EXPECT_EQ(row.Values[16].Integer(), 2u);  // its state

  row = layer.GetRow(&context, GET_NEXT_ROW, 5, {1, 16});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Key, 2u);
  EXPECT_EQ(row.Values[16].Integer(), 3u);
  row = layer.GetRow(&context, GET_NEXT_ROW, 5, {1});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Key, 3u);
  // Device 3 is the last, so the step to row 4 is refused and no key slot is filled.
  row = layer.GetRow(&context, GET_NEXT_ROW, 5, {1});
  EXPECT_EQ(row.Status, CI_STATUS_NO_SUCH_ROW);
  EXPECT_EQ(row.KeysFilled, 0u);
}

TEST_F(EngineTest, PortConnectionsStepOverTheGapsInTheirIds) {
  // Association 1 is a controller's port, so the first row is the first connection.
  auto row = layer.GetRow(&context, GET_FIRST_ROW, 13, {1, 2, 3});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Key, 4u);
  std::vector<std::uint32_t> keys{row.Key};
  // Bounded: a next row that never ends fails here rather than hanging.
  for (int step = 0; step < 64; ++step) {
    row = layer.GetRow(&context, GET_NEXT_ROW, 13, {1, 2, 3});
    if (row.Status != 0) break;
    keys.push_back(row.Key);
  }
  // Shows that the walk ended by running out of rows, and not by the bound or by another failure.
  EXPECT_EQ(row.Status, CI_STATUS_NO_SUCH_ROW);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{4, 6, 10}));
}

// The cached key is the walk's only position, and its group is not compared. With unit 1 of group
// 4 cached, the next row of group 5 is 2, not 1, so a get between two steps of a walk moves the
// walk.
TEST_F(EngineTest, GetNextRowCountsFromWhateverRowTheCacheHolds) {
  ASSERT_EQ(layer.Get(&context, 4, 1, 1).Status, 0u);  // unit 1 is cached now
  const auto row = layer.GetRow(&context, GET_NEXT_ROW, 5, {1});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Key, 2u);
}

TEST_F(EngineTest, GetRowByKey) {
  auto row = layer.GetRow(&context, GET_ROW, 7, {1, 2, 8, 9}, 2);
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Key, 2u);
  EXPECT_EQ(row.Values[8].Integer(), 4u);
  EXPECT_EQ(row.Values[9].Integer(), 4u);
  // Asking for a key directly does not step on to another row: a key with no row is refused.
  row = layer.GetRow(&context, GET_ROW, 7, {1}, 3);
  EXPECT_EQ(row.Status, CI_STATUS_NO_SUCH_ROW);
}

// TestUnitReadyCalls stands for the number of times the row was built. It stays at 1 while other
// attributes of the same row are read, rises to 2 once the row is 60 seconds old, and to 3 when
// the clock goes back.
TEST_F(EngineTest, CacheServesASecondAttributeAndRefreshesAfterSixtySeconds) {
  // Device 2 is removable: each build of its row asks the device once.
  ASSERT_EQ(layer.Get(&context, 5, 12, 2).Integer(), 1u);
  ASSERT_EQ(layer.Get(&context, 5, 1, 2).Status, 0u);
  EXPECT_EQ(hardware.TestUnitReadyCalls, 1);
  // At 59 seconds the row is still served from the cache; the one second added below brings it to
  // 60, which is already too old.
  hardware.Now += 59;
  ASSERT_EQ(layer.Get(&context, 5, 3, 2).Status, 0u);
  EXPECT_EQ(hardware.TestUnitReadyCalls, 1);
  hardware.Now += 1;
  // Keyed by adapter and device index, both from 0, so this is device 2. Attribute 12 turning from
  // 1 to 0 shows that the rebuilt row is the one being read.
  hardware.UnitReady[{0, 1}] = 1;  // the medium was taken out
  EXPECT_EQ(layer.Get(&context, 5, 12, 2).Integer(), 0u);
  EXPECT_EQ(hardware.TestUnitReadyCalls, 2);
  // A clock set back leaves the row's age unknown: it is built again.
  hardware.Now -= 3600;
  ASSERT_EQ(layer.Get(&context, 5, 12, 2).Status, 0u);
  EXPECT_EQ(hardware.TestUnitReadyCalls, 3);
}

// The limit is strict: 30 + 20 = 50 bytes of space is refused and 51 is enough. The space is a
// signed number, so -5 has to be refused and not taken for a very large one.
TEST_F(EngineTest, DisplayStringNeedsMoreThanItsLengthPlusTwenty) {
  // "Varnell Quill Driver SubSystem": 30 characters, 34 bytes with the count.
  const struct {
    std::int32_t space;
    std::uint32_t status;
  } cases[] = {
      {50, CI_STATUS_REPLY_FULL}, {51, 0}, {0, CI_STATUS_REPLY_FULL}, {-5, CI_STATUS_REPLY_FULL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space);
    const auto value = layer.Get(&context, 1, 2, std::nullopt, c.space);
    EXPECT_EQ(value.Status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(value.Text(), "Varnell Quill Driver SubSystem");
    }
  }
}

// A key value of 4 bytes needs more than 4 + 12 = 16 bytes of space. FetchAttribute is called
// directly, with KeyListForm set, to test the limit without a row exchange around it.
TEST_F(EngineTest, KeyEntryNeedsMoreThanItsLengthPlusTwelve) {
  for (const std::int32_t space : {16, 17}) {
    SCOPED_TRACE(space);
    std::uint32_t handle = 0;
    std::uint8_t* reply = layer.NewBlock(64, &handle);
    AttributeRequest request{};
    request.GroupId = 5;
    request.Key = 1;
    request.AttributeId = 1;
    request.FreeSpace = space;
    request.ReplyBase = BlockView(reply, 64);
    // Placed beyond the 17 bytes of space, so the entry and the value cannot overlap.
    request.HeaderSlot = BlockView(reply + 32, 32);
    request.KeyListForm = true;
    const std::uint32_t status = FetchAttribute(&context, &request);
    if (space == 16) {
      EXPECT_EQ(status, CI_STATUS_REPLY_FULL);
    } else {
      ASSERT_EQ(status, 0u);
      EXPECT_EQ(Le32(reply + 32), 1u);            // AttributeId
      EXPECT_EQ(Le32(reply + 36), DATA_INTEGER);  // DataType
      // The value takes the last 4 bytes of the free space: 17 - 4 = 13.
      EXPECT_EQ(Le32(reply + 40), 13u);           // ValueOffset
      EXPECT_EQ(Le32(reply + 13), 1u);
    }
  }
}

// The row is built and cached before the space is checked, so a retry with a larger reply finds it
// ready. Nothing may be written to the reply or the header before the check has passed.
TEST_F(EngineTest, ReplyFullLeavesTheRowCachedAndTheReplyUntouched) {
  std::uint8_t* reply = nullptr;
  std::uint8_t* header = nullptr;
  std::uint8_t* request = layer.GetRequest(5, 5, 1, 20, &reply, &header);
  EXPECT_EQ(GetAttribute(&context, request), CI_STATUS_REPLY_FULL);
  EXPECT_EQ(cache.CachedGroup, 5u);
  EXPECT_EQ(cache.CachedKey, 1u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reply[i], 0) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(header[i], 0) << i;
}

// The size 0x0000000123456789 goes out as the low word 0x23456789 and then the high word
// 0x00000001, each little-endian.
TEST_F(EngineTest, SixtyFourBitValueLowWordFirst) {
  const auto value = layer.Get(&context, 5, 8, 1);
  ASSERT_EQ(value.Status, 0u);
  EXPECT_EQ(value.DataType, DATA_INTEGER64);
  EXPECT_EQ(value.Bytes,
            (std::vector<std::uint8_t>{0x89, 0x67, 0x45, 0x23, 0x01, 0x00, 0x00, 0x00}));
}

// Two different refusals: a number outside 1 to 15 is no group at all, while groups 6, 8, 10 and
// 12 exist but have no rows to read. The group number is signed, hence the -1.
TEST_F(EngineTest, GroupsOutsideTheTableAndEventGroups) {
  const struct {
    std::int32_t group;
    std::uint32_t status;
  } cases[] = {{16, CI_STATUS_NO_SUCH_GROUP}, {0, CI_STATUS_NO_SUCH_GROUP},
               {-1, CI_STATUS_NO_SUCH_GROUP}, {6, CI_STATUS_NO_SUCH_ROW},
               {8, CI_STATUS_NO_SUCH_ROW},    {10, CI_STATUS_NO_SUCH_ROW},
               {12, CI_STATUS_NO_SUCH_ROW}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(layer.Get(&context, c.group, 1, 1).Status, c.status);
    EXPECT_EQ(layer.GetRow(&context, GET_FIRST_ROW, c.group, {1}).Status, c.status);
    EXPECT_EQ(layer.GetRow(&context, GET_NEXT_ROW, c.group, {1}).Status, c.status);
  }
}

// Device 2 is used because building its row would call TestUnitReady. A count of 0 proves that the
// attribute is checked first; group 5 has attributes 1 to 16.
TEST_F(EngineTest, AttributeOutsideTheLayoutBuildsNoRow) {
  for (const std::uint32_t attribute : {0u, 17u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(attribute);
    EXPECT_EQ(layer.Get(&context, 5, attribute, 2).Status, CI_STATUS_NO_SUCH_ROW);
    EXPECT_EQ(hardware.TestUnitReadyCalls, 0);
  }
  EXPECT_EQ(layer.Get(&context, 1, 7).Status, CI_STATUS_NO_SUCH_ROW);
}

TEST_F(EngineTest, FailingRowHandlerEmptiesTheCache) {
  // Caches a good row first, so that the empty cache below is the work of the failed build and not
  // the starting state.
  ASSERT_EQ(layer.Get(&context, 4, 1, 2).Status, 0u);
  registry.Units.Head->Next->Next->Kind = 9;  // unit 3
  EXPECT_EQ(layer.Get(&context, 4, 1, 3).Status, CI_STATUS_BAD_OBJECT_KIND);
  // Group 0 marks an empty cache; it is not a group that can be requested.
  EXPECT_EQ(cache.CachedGroup, 0u);
  // The next read of the same row builds it again instead of serving the failed one.
  registry.Units.Head->Next->Next->Kind = 5;
  EXPECT_EQ(layer.Get(&context, 4, 1, 3).Integer(), 3u);
}

// KeyCount claims two entries while the block has room for one. The request still succeeds,
// because the engine takes the row from the first entry and does not look for the second.
TEST_F(EngineTest, OnlyTheFirstKeyIsRead) {
  std::uint8_t* request = layer.GetRequest(5, 1, 3, 1024);
  PutLe32(request + ci_request::kKeyCount, 2);  // a second entry would lie outside the block
  EXPECT_EQ(GetAttribute(&context, request), 0u);
  EXPECT_EQ(cache.CachedKey, 3u);
}

// A key list of two slots: both answer for the row the first one chose.
TEST_F(EngineTest, SecondKeySlotAnswersForTheSameRow) {
  ASSERT_EQ(layer.Get(&context, 5, 1, 1).Status, 0u);  // device 1 is cached
  std::uint32_t reply_handle = 0;
  // A 16-byte RowReply followed by two 12-byte key slots at 16 and 28, which ask for attributes 1
  // and 16. Both values are placed from the end of the buffer downwards.
  std::uint8_t* reply = layer.NewBlock(512, &reply_handle);
  PutLe32(reply + row_reply::kKeyListOffset, 16);
  PutLe32(reply + 16 + key_entry::kAttributeId, 1);
  PutLe32(reply + 28 + key_entry::kAttributeId, 16);
  std::int32_t space = 512;
  // The first call moves from device 1 to device 2 and fills slot 0. The second must answer for
  // device 2 again, although its command is also GET_NEXT_ROW; stepping on would mix two devices
  // in one key.
  for (int call = 0; call < 2; ++call) {
    std::uint32_t header_handle = 0;
    layer.NewBlock(16, &header_handle);
    std::uint8_t* request = layer.NewBlock(100);
    PutLe32(request + ci_request::kCommand, GET_NEXT_ROW);
    PutLe32(request + ci_request::kReplyBuffer, reply_handle);
    PutLe32(request + ci_request::kReplySpace, static_cast<std::uint32_t>(space));
    PutLe32(request + ci_request::kReplyHeader, header_handle);
    PutLe32(request + ci_request::kGroupId, 5);
    PutLe32(request + ci_request::kKeyCount, 2);
    ASSERT_EQ(GetRowAttribute(&context, request), 0u) << call;
    // The value just written becomes the upper limit for the next one: the first goes to 512 - 4 =
    // 508, so the second call is given 508 bytes of space.
    space = static_cast<std::int32_t>(Le32(reply + 16 + call * 12 + key_entry::kValueOffset));
  }
  EXPECT_EQ(Le32(reply + row_reply::kKeysFilled), 2u);
  EXPECT_EQ(Le32(reply + Le32(reply + 16 + key_entry::kValueOffset)), 2u);  // device 2
  EXPECT_EQ(Le32(reply + Le32(reply + 28 + key_entry::kValueOffset)), 3u);  // its state
}

// Requests whose offsets or counts point outside the blocks the Service Layer gave.
TEST_F(EngineTest, MalformedGetRequestsNeverLeaveTheirBlocks) {
  // Each case overwrites one word of a good request. A fault in the key list gives
  // CI_STATUS_BAD_COMMAND, one in the reply or header CI_STATUS_REPLY_FULL. The key list offset
  // 0xFFFFFFF8 plus an entry's 12 bytes would wrap to 4 in 32-bit arithmetic and look valid, so
  // the bounds check has to work in 64 bits.
  const struct {
    const char* what;
    std::uint32_t field, value, status;
  } cases[] = {
      {"key list outside", ci_request::kKeyListOffset, 1000, CI_STATUS_BAD_COMMAND},
      {"key list at the very end", ci_request::kKeyListOffset, 0xFFFFFFF8, CI_STATUS_BAD_COMMAND},
      {"key value outside", 92, 98, CI_STATUS_BAD_COMMAND},
      {"reply space beyond the reply buffer", ci_request::kReplySpace, 4096, CI_STATUS_REPLY_FULL},
      {"unknown reply buffer", ci_request::kReplyBuffer, 7, CI_STATUS_REPLY_FULL},
      {"unknown header", ci_request::kReplyHeader, 0, CI_STATUS_REPLY_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t* request = layer.GetRequest(5, 5, 1, 256);
    PutLe32(request + c.field, c.value);
    EXPECT_EQ(GetAttribute(&context, request), c.status);
  }
  // A block the library never handed out, and one too short for the request's fields.
  std::uint8_t stray[100] = {};
  EXPECT_EQ(GetAttribute(&context, stray), CI_STATUS_BAD_COMMAND);
  EXPECT_EQ(GetRowAttribute(&context, stray), CI_STATUS_BAD_COMMAND);
  // AttributeId is at offset 80, so a block of 80 bytes ends just before the last field the engine
  // needs.
  std::uint8_t* short_block = layer.NewBlock(80);
  EXPECT_EQ(GetAttribute(&context, short_block), CI_STATUS_BAD_COMMAND);
}

TEST_F(EngineTest, MalformedRowRepliesNeverLeaveTheirBlocks) {
  // Slot number 0x40000000 times 12 bytes is 0x300000000, which cut to 32 bits is 0 and would land
  // on the first slot. The other cases pass the end by a few bytes: a key list at 250 needs 262 of
  // 256, and a key value at 254 needs 258.
  const struct {
    const char* what;
    std::uint32_t reply_size, keys_filled, key_list, slot_value_offset, status;
  } cases[] = {
      {"reply buffer shorter than RowReply", 12, 0, 16, 0, CI_STATUS_REPLY_FULL},
      {"key list outside", 256, 0, 250, 0, CI_STATUS_REPLY_FULL},
      {"slot number outside", 256, 0x40000000, 16, 100, CI_STATUS_REPLY_FULL},
      {"key value outside", 256, 1, 16, 254, CI_STATUS_REPLY_FULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t reply_handle = 0, header_handle = 0;
    std::uint8_t* reply = layer.NewBlock(c.reply_size, &reply_handle);
    layer.NewBlock(16, &header_handle);
    // These guards keep the test's own writes inside the block when the offsets under test do not
    // fit.
    if (c.reply_size >= 16) {
      PutLe32(reply + row_reply::kKeysFilled, c.keys_filled);
      PutLe32(reply + row_reply::kKeyListOffset, c.key_list);
      if (c.key_list + 12 <= c.reply_size) PutLe32(reply + c.key_list + 8, c.slot_value_offset);
      if (c.slot_value_offset + 4 <= c.reply_size) PutLe32(reply + c.slot_value_offset, 1);
    }
    std::uint8_t* request = layer.NewBlock(100);
    PutLe32(request + ci_request::kCommand, GET_ROW);
    PutLe32(request + ci_request::kReplyBuffer, reply_handle);
    PutLe32(request + ci_request::kReplySpace, c.reply_size);
    PutLe32(request + ci_request::kReplyHeader, header_handle);
    PutLe32(request + ci_request::kGroupId, 5);
    // With one key filled of one expected, the engine goes on to read the key value through the
    // slot. The large count in the other cases keeps it looking for a key slot to fill, even with
    // 0x40000000 claimed as filled.
    PutLe32(request + ci_request::kKeyCount, c.keys_filled == 1 ? 1 : 0x7FFFFFFF);
    PutLe32(request + ci_request::kAttributeId, 1);
    EXPECT_EQ(GetRowAttribute(&context, request), c.status);
  }
}

// Discovery reports that nothing was found, which is an accepted outcome of the build: the engine
// must still answer requests, with an empty registry behind it.
class EmptyInventoryTest : public CiFixture {
 protected:
  void SetUp() override {
    hardware.DiscoverResult = 2;
    ASSERT_EQ(Build(), BUILD_NOTHING_FOUND);
  }
};

// Group 1 describes the component itself and needs no hardware. The keyed groups must refuse key 0
// as well as 1 and 2, and a walk must end at its first step.
TEST_F(EmptyInventoryTest, GroupOneAnswersAndEveryOtherGroupHasNoRow) {
  EXPECT_EQ(layer.Get(&context, 1, 1).Text(), "Varnell Inc.");
  EXPECT_EQ(layer.Get(&context, 2, 1).Status, CI_STATUS_NO_SUCH_ROW);
  for (std::int32_t group : {3, 4, 5, 7, 9, 11, 13, 14, 15}) {
    SCOPED_TRACE(group);
    for (std::uint32_t key : {0u, 1u, 2u}) {
      EXPECT_EQ(layer.Get(&context, group, 1, key).Status, CI_STATUS_NO_SUCH_ROW);
    }
    EXPECT_EQ(layer.GetRow(&context, GET_FIRST_ROW, group, {1}).Status, CI_STATUS_NO_SUCH_ROW);
  }
}

}  // namespace
