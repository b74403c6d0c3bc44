/*
 * Checks the event block byte by byte and follows who frees it on each way through the send path.
 * The layout test compares a built block with one assembled here from literal offsets, so a wrong
 * constant in the header cannot hide on both sides. The ownership tests drive building and sending
 * against a fake platform, reached through World(), that counts frees and can refuse storage or
 * the block. The parameterized test sets the alert state and compares the fake's call log, which
 * shows both how long the send waited and in what order the alert and the event went out.
 */
#include "monitor/event_indication.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/testing/monitor_fakes.h"

namespace monitor_testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The block as the Service Layer reads it, written out from its layout independently of the
// builder: little-endian words and counted strings at their offsets, every other byte zero.
Bytes ExpectedBlock(std::uint32_t component_id, std::uint32_t completion_handle,
                    std::uint32_t device_id, std::uint32_t severity) {
  Bytes block(452, 0);
  auto word = [&](std::size_t offset, std::uint32_t value) {
    // Low byte first: 452 is 0x1C4, so the length at offset 8 becomes C4 01 00 00.
    for (int i = 0; i < 4; ++i) block[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  auto text = [&](std::size_t offset, const char* value) {
    // The count leaves out the terminator, and only that many characters are copied.
    word(offset, static_cast<std::uint32_t>(std::strlen(value)));
    std::memcpy(block.data() + offset + 4, value, std::strlen(value));
  };
  const struct {
    std::size_t offset;
    std::uint32_t value;
  } kWords[] = {
      {0, 0x444D3230},
      {4, 1},
      {8, 452},
      {12, component_id},
      {44, completion_handle},
      {48, 52},
      {52, 1},
      {56, component_id},
      {60, 272},
      {64, 1},
      {68, 200},
      {72, 6},
      {76, 1},
      {80, 356},
      {84, 7},
      // The seven attribute entries: group, attribute, type, value offset.
      {88, 6},
      {92, 1},
      {96, 5},
      {100, 204},
      {104, 6},
      {108, 2},
      {112, 5},
      {116, 208},
      {120, 6},
      {124, 3},
      {128, 5},
      {132, 212},
      {136, 6},
      {140, 4},
      {144, 5},
      {148, 216},
      {152, 6},
      {156, 5},
      {160, 8},
      {164, 220},
      {168, 6},
      {172, 6},
      {176, 5},
      {180, 264},
      {184, 6},
      {188, 7},
      {192, 5},
      {196, 268},
      {200, 72},
      {204, 4},
      {208, severity},
      {212, 0},
      {216, device_id},
      {264, 2},
      {268, 2},
      {356, 5},
      {360, 8},
      {364, 368},
  };
  for (const auto& entry : kWords) word(entry.offset, entry.value);
  text(220, "VARNELL|Storage Devices|001");
  text(272, "EventGeneration|VARNELL^^Storage Devices|001");
  text(368, "EventGeneration|VARNELL^^Storage Devices|001");
  return block;
}

class EventIndicationTest : public MonitorFixture {
 protected:
  // Copies the block and releases it at once, so the layout tests compare plain bytes and leave no
  // storage behind.
  Bytes Build(std::uint32_t device_id, std::uint32_t severity) {
    std::uint8_t* block = BuildEventIndication(&context_, device_id, severity);
    EXPECT_NE(block, nullptr);
    Bytes bytes(block, block + 452);
    ReleaseEventIndication(block);
    return bytes;
  }
  // Gives 0 when the builder has asked for no handle yet, so it is meaningful only after a Build.
  std::uint32_t CompletionHandle() {
    return World().named.empty() ? 0 : World().named.front();  // the first address named
  }
};

TEST_F(EventIndicationTest, BlockIsLaidOutByteForByteForBothSeverities) {
  context_.ComponentId = 0x01020304;
  for (std::uint32_t severity : {16u, 32u}) {
    SCOPED_TRACE(severity);
    Bytes block = Build(77, severity);
    // Turns the handle back into an address, which proves that the word at offset 44 stands for
    // the release routine and not just for some number.
    ASSERT_EQ(AddressOfHandle(CompletionHandle()),
              reinterpret_cast<const void*>(&ReleaseEventIndication));
    EXPECT_EQ(block, ExpectedBlock(0x01020304, CompletionHandle(), 77, severity));
  }
  EXPECT_EQ(Build(77, 16)[208], 16);
  // 16 and 32 both fit in the low byte of the severity word, so offset 208 is the one place where
  // the two blocks may differ.
  Bytes test = Build(77, 16), real = Build(77, 32);
  for (std::size_t i = 0; i < 452; ++i) {
    if (i == 208) continue;
    EXPECT_EQ(test[i], real[i]) << "offset " << i;
  }
}

TEST_F(EventIndicationTest, NoStorageGivesNoBlock) {
  World().allocations_to_refuse = 1;
  EXPECT_EQ(BuildEventIndication(&context_, 1, 32), nullptr);
}

TEST_F(EventIndicationTest, RefusedBlockIsFreedBySend) {
  // Any nonzero result counts as a refusal; the value itself does not matter to the send path.
  World().indicate_result = 0x00000102;
  std::uint8_t* block = BuildEventIndication(&context_, 3, 32);
  SendEventIndication(block);
  EXPECT_EQ(World().indicated.size(), 1u);
  // The pointer serves only as a lookup key here, as the storage behind it is gone.
  EXPECT_EQ(World().frees[block], 1);
  EXPECT_TRUE(World().live.empty());
}

TEST_F(EventIndicationTest, TakenBlockIsReleasedOnlyByItsCompletionRoutine) {
  std::uint8_t* block = BuildEventIndication(&context_, 3, 32);
  SendEventIndication(block);
  // Uses count because indexing would add an entry for the block.
  EXPECT_EQ(World().frees.count(block), 0u);

  // The Service Layer calls the routine the block names, with the block.
  auto handle = event_indication::GetWord(block, event_indication::kCompletionRoutine);
  auto routine = reinterpret_cast<void (*)(void*)>(const_cast<void*>(AddressOfHandle(handle)));
  ASSERT_NE(routine, nullptr);
  routine(block);
  EXPECT_EQ(World().frees[block], 1);
  EXPECT_TRUE(World().live.empty());

  // Null must be dropped before it reaches the platform's release call.
  ReleaseEventIndication(nullptr);
  EXPECT_EQ(World().frees.count(nullptr), 0u);
}

// How the send path follows the alert bridge's state.
struct AlertStateCase {
  const char* name;
  std::uint32_t state;        // when the send starts
  std::uint32_t final_state;  // what a starting bridge ends in
  bool alert;
};

// Only the starting cases use final_state; in the others no sleep happens, so the state stays as
// set.
const AlertStateCase kAlertStateCases[] = {
    {"NoLibrary", ALERT_NONE, ALERT_NONE, false},
    {"OriginatorRefused", ALERT_REFUSED, ALERT_REFUSED, false},
    {"Ready", ALERT_READY, ALERT_READY, true},
    {"StartingThenReady", ALERT_STARTING, ALERT_READY, true},
    {"StartingThenNone", ALERT_STARTING, ALERT_NONE, false},
    {"StartingThenRefused", ALERT_STARTING, ALERT_REFUSED, false},
};

// GoogleTest finds this by its name and prints the case's name in failures instead of its raw
// bytes.
void PrintTo(const AlertStateCase& c, std::ostream* os) { *os << c.name; }

class SendAlertStateTest : public EventIndicationTest,
                           public ::testing::WithParamInterface<AlertStateCase> {};

TEST_P(SendAlertStateTest, AlertGoesFirstOnlyWhenTheBridgeIsReady) {
  const AlertStateCase& c = GetParam();
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);  // the fake library, for the alert calls
  World().log.clear();
  // Overrides the state that starting the bridge has just left, while the fake library stays
  // loaded for the cases that raise an alert.
  SetAlertState(c.state);
  int looks = 0;
  World().on_sleep = [&] {
    // The state changes during the third sleep, so the loop sees it on the next read and the log
    // must hold exactly three sleeps.
    if (++looks == 3) SetAlertState(c.final_state);
  };
  // Both results must give the same log: a refused event does not undo or repeat its alert.
  for (std::uint32_t indicate_result : {0u, 1u}) {
    World().indicate_result = indicate_result;
    World().log.clear();
    looks = 0;
    // The first round ended in final_state, so the second has to be put back to starting.
    if (c.state == ALERT_STARTING) SetAlertState(ALERT_STARTING);
    SendEventIndication(BuildEventIndication(&context_, 5, 32));

    std::vector<std::string> expected;
    if (c.state == ALERT_STARTING) expected = {"sleep 50", "sleep 50", "sleep 50"};
    if (c.alert) expected.push_back("issue");
    expected.push_back("indicate");
    EXPECT_EQ(World().log, expected) << "DmiIndicate result " << indicate_result;
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SendAlertStateTest, ::testing::ValuesIn(kAlertStateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace monitor_testing
