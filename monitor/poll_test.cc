/*
 * Drives PollPredictiveFailure over monitor entries built by the fixture and checks what the pass
 * asks, changes and sends. A test links entries with AddDevice, scripts the device's answer with
 * SetSense, calls Tick, and then reads the entry itself and the record kept by World(). A table
 * covers the outcome of a single tick; the other tests cover runs of ticks, the lock, the event
 * log and a refused allocation. The entries hang on the fixture's context_, so what one Tick
 * leaves in them is the starting point of the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ci/instance_registry.h"
#include "kernel/service_state.h"
#include "monitor/event_indication.h"
#include "monitor/testing/monitor_fakes.h"
#include "win32/eventlog.h"

namespace monitor_testing {
namespace {

using event_indication::GetWord;
using event_indication::kSeverity;
using event_indication::kStateKey;

class PollTest : public MonitorFixture {
 protected:
  // One tick is one whole pass over the list. The poll counts calls rather than time, so no clock
  // has to move.
  void Tick(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) PollPredictiveFailure(&context_);
  }
  // Gives the severities in the order the blocks were sent, which is also the order the devices
  // were polled.
  std::vector<std::uint32_t> Severities() {
    std::vector<std::uint32_t> severities;
    for (const auto& block : World().indicated)
      severities.push_back(GetWord(block.data(), kSeverity));
    return severities;
  }
};

// One tick over one entry: what the device is asked, how the entry changes and what is sent.
struct OneTickCase {
  const char* name;
  std::uint32_t state;
  std::uint32_t mode;
  std::int32_t countdown;
  std::uint32_t status_before;
  bool reachable;  // false: REQUEST SENSE fails
  std::uint8_t answer[3];
  // False where PollEntry returns before the request, because the state is not 1 or the countdown
  // is not 1.
  bool asked;
  std::int32_t countdown_after;
  std::uint32_t status_after;
  std::uint32_t severity;  // 0: no event
};

// The interval is 30 in these cases, so a countdown_after of 30 means the entry was polled and
// reloaded. Rows where an odd answer must not count as a prediction start from status 5, so that
// the change to 4 can be seen. FailedSenseKeepsPrediction also starts from 5 and stays there,
// because a failed request returns before the status is written.
const OneTickCase kOneTickCases[] = {
    {"CountdownOnePollsNow", 1, 0, 1, 4, true, {0x00, 0x00, 0x00}, true, 30, 4, 0},
    {"CountdownTwoOnlyCounts", 1, 0, 2, 4, true, {0x00, 0x5D, 0x00}, false, 1, 4, 0},
    {"MonitoringOffKeepsCountdown", 0, 0, 1, 4, true, {0x00, 0x5D, 0x00}, false, 1, 4, 0},
    {"UnsupportedKeepsCountdown", 3, 0, 5, 4, true, {0x00, 0x5D, 0x00}, false, 5, 4, 0},
    {"OffInTestModeStillSilent", 0, 2, 1, 4, true, {0x00, 0x00, 0x00}, false, 1, 4, 0},
    {"ThresholdExceeded", 1, 0, 1, 4, true, {0x00, 0x5D, 0x00}, true, 30, 5, 32},
    {"FalseReportByDevice", 1, 0, 1, 4, true, {0x00, 0x5D, 0xFF}, true, 30, 5, 16},
    {"PredictionWithSenseKeyOne", 1, 0, 1, 5, true, {0x01, 0x5D, 0x00}, true, 30, 4, 0},
    {"PredictionWithFlagBit", 1, 0, 1, 5, true, {0x80, 0x5D, 0x00}, true, 30, 4, 0},
    {"OtherQualifier", 1, 0, 1, 5, true, {0x00, 0x5D, 0x01}, true, 30, 4, 0},
    {"OtherSenseCode", 1, 0, 1, 5, true, {0x00, 0x5E, 0x00}, true, 30, 4, 0},
    {"TestModeOnHealthyDevice", 1, 2, 1, 4, true, {0x00, 0x00, 0x00}, true, 30, 5, 16},
    {"TestModeOverridesRealPrediction", 1, 2, 1, 4, true, {0x00, 0x5D, 0x00}, true, 30, 5, 16},
    {"TestModeBitAmongOthers", 1, 3, 1, 4, true, {0x06, 0x29, 0x00}, true, 30, 5, 16},
    {"ModeOneIsNoTest", 1, 1, 1, 4, true, {0x00, 0x00, 0x00}, true, 30, 4, 0},
    {"TestModeUnreachableDevice", 1, 2, 1, 4, false, {0, 0, 0}, true, 30, 4, 0},
    {"FailedSenseKeepsPrediction", 1, 0, 1, 5, false, {0, 0, 0}, true, 30, 5, 0},
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const OneTickCase& c, std::ostream* os) { *os << c.name; }

class PollOneTickTest : public PollTest, public ::testing::WithParamInterface<OneTickCase> {};

TEST_P(PollOneTickTest, DecidesByTheAnswer) {
  const OneTickCase& c = GetParam();
  MonitorEntry* entry = AddDevice(9, 1, 3, c.state, 30, c.countdown);
  entry->Mode = c.mode;
  entry->Status = c.status_before;
  // A result other than 0 counts as no answer; 6 is one such value.
  SetSense(1, 3, c.reachable ? 0 : 6, c.answer[0], c.answer[1], c.answer[2]);

  Tick();

  EXPECT_EQ(World().asked.size(), c.asked ? 1u : 0u);
  EXPECT_EQ(entry->Countdown, c.countdown_after);
  EXPECT_EQ(entry->Status, c.status_after);
  EXPECT_EQ(entry->Interval, 30);
  EXPECT_EQ(entry->State, c.state);
  EXPECT_EQ(entry->Mode, c.mode);
  if (c.severity == 0) {
    EXPECT_TRUE(World().indicated.empty());
  } else {
    ASSERT_EQ(World().indicated.size(), 1u);
    EXPECT_EQ(GetWord(World().indicated[0].data(), kSeverity), c.severity);
    EXPECT_EQ(GetWord(World().indicated[0].data(), kStateKey), 9u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollOneTickTest, ::testing::ValuesIn(kOneTickCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollTest, FirstPollComesOnTheThirtiethTickThenEveryThirtieth) {
  AddDevice(1, 0, 0);
  SetSense(0, 0, 0, 0x00, 0x00, 0x00);
  // The default countdown is 30: 29 ticks bring it to 1 without a request, and the 30th finds the
  // 1, asks the device and reloads 30.
  Tick(29);
  EXPECT_TRUE(World().asked.empty());
  Tick();
  EXPECT_EQ(World().asked.size(), 1u);
  Tick(29);
  EXPECT_EQ(World().asked.size(), 1u);
  Tick();
  EXPECT_EQ(World().asked.size(), 2u);
}

TEST_F(PollTest, IntervalOnePollsEveryTickAndEveryPredictionIsAnEvent) {
  MonitorEntry* entry = AddDevice(4, 0, 1, 1, 1, 1);
  SetSense(0, 1, 0, 0x00, 0x5D, 0x00);
  // An interval of 1 reloads the countdown with 1, so the next tick polls again. Nothing
  // suppresses a repeated prediction, hence five events for five ticks.
  Tick(5);
  EXPECT_EQ(World().asked.size(), 5u);
  EXPECT_EQ(Severities(), (std::vector<std::uint32_t>{32, 32, 32, 32, 32}));
  EXPECT_EQ(entry->Countdown, 1);
  EXPECT_EQ(entry->Status, 5u);

  // The status follows the latest answer.
  SetSense(0, 1, 0, 0x00, 0x00, 0x00);
  Tick();
  EXPECT_EQ(entry->Status, 4u);
  EXPECT_EQ(World().indicated.size(), 5u);
}

TEST_F(PollTest, IntervalBelowOneNeverPollsAgain) {
  // The countdown starts at or below 0 and moves away from 1. From 0, ten ticks give -10; from
  // INT32_MIN the first step wraps to INT32_MAX and ten ticks give 2147483638.
  const std::int32_t kIntervals[] = {0, -1, -30, INT32_MIN};
  for (std::int32_t interval : kIntervals) {
    SCOPED_TRACE(interval);
    // Unlinks the entry of the previous round, which would otherwise be polled along with the new
    // one. The fixture still owns it.
    context_.MonitorList = nullptr;
    World().asked.clear();
    MonitorEntry* entry = AddDevice(2, 0, 0, 1, interval, interval);
    SetSense(0, 0, 0, 0x00, 0x5D, 0x00);
    Tick(10);
    EXPECT_TRUE(World().asked.empty());
    EXPECT_EQ(entry->Countdown,
              static_cast<std::int32_t>(static_cast<std::uint32_t>(interval) - 10u));
  }
}

TEST_F(PollTest, SwitchingMonitoringBackOnResumesTheCountdown) {
  MonitorEntry* entry = AddDevice(3, 0, 2, 0, 30, 3);
  SetSense(0, 2, 0, 0x00, 0x00, 0x00);
  // With state 0 the entry is left before the countdown is touched, so seven ticks keep it at 3.
  // Once on, two ticks take it to 1 and the third one polls.
  Tick(7);
  EXPECT_EQ(entry->Countdown, 3);
  entry->State = 1;
  Tick(2);
  EXPECT_EQ(entry->Countdown, 1);
  EXPECT_TRUE(World().asked.empty());
  Tick();
  EXPECT_EQ(World().asked.size(), 1u);
}

std::vector<win32::EventLogEntry> EventLog() {
  std::vector<win32::EventLogEntry> entries;
  EXPECT_EQ(win32::ReadEventLog(&entries), 0u);
  return entries;
}

// A device that stops answering is reported once, not on every poll, and again once when it
// answers; the reports go to the event log, or to standard error in debug mode.
TEST_F(PollTest, ADeviceThatStopsAnsweringIsReportedOnceAndAgainWhenItAnswers) {
  // The log may already hold entries from earlier tests, so the new ones are counted from here.
  const std::size_t before = EventLog().size();
  MonitorEntry* entry = AddDevice(7, 0, 3, 1, 1, 1);
  entry->Status = 5;
  SetSense(0, 3, 6, 0, 0, 0);
  // Three failed polls give one warning: the first sets Unanswered to 1 and the other two find it
  // already set.
  Tick(3);
  SetSense(0, 3, 0, 0x00, 0x00, 0x00);
  Tick(2);
  SetSense(0, 3, 6, 0, 0, 0);
  Tick();
  entry->Mode = 2;  // test mode does not hide that the device answers again
  SetSense(0, 3, 0, 0x00, 0x00, 0x00);
  Tick();
  const auto log = EventLog();
  // The device goes silent, answers, goes silent and answers again: four changes in seven polls,
  // and so four entries.
  ASSERT_EQ(log.size(), before + 4);
  const WORD kTypes[] = {EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                         EVENTLOG_INFORMATION_TYPE};
  for (std::size_t i = 0; i < 4; ++i) {
    const win32::EventLogEntry& logged = log[before + i];
    EXPECT_EQ(logged.source, "VarNtOrsaService");
    EXPECT_EQ(logged.type, kTypes[i]);
    ASSERT_EQ(logged.strings.size(), 1u);
    EXPECT_EQ(logged.strings[0],
              kTypes[i] == EVENTLOG_WARNING_TYPE
                  ? "Storage device 7 () does not answer REQUEST SENSE; failure prediction "
                    "cannot see it until it answers again."
                  : "Storage device 7 () answers REQUEST SENSE again.");
  }
  EXPECT_EQ(World().indicated.size(), 1u) << "only the test-mode poll sends an event";

  // The device last answered, so the first of the two ticks below is a change and prints, while
  // the second is silent.
  DebugMode = 1;
  SetSense(0, 3, 6, 0, 0, 0);
  ::testing::internal::CaptureStderr();
  Tick(2);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  // DebugMode is global and would carry over into later tests.
  DebugMode = 0;
  EXPECT_EQ(printed,
            "Storage device 7 () does not answer REQUEST SENSE; failure prediction cannot see it "
            "until it answers again.\n");
  EXPECT_EQ(EventLog().size(), before + 4);
}

TEST_F(PollTest, EmptyListStillTakesAndReleasesTheLock) {
  Tick();
  EXPECT_EQ(World().log, (std::vector<std::string>{"lock", "unlock"}));
  EXPECT_EQ(context_.Lock, 0u);
}

TEST_F(PollTest, LockIsHeldForTheWholePassAndReleasedAfterIt) {
  AddDevice(1, 0, 0, 1, 1, 1);
  AddDevice(2, 0, 1, 1, 1, 1);
  SetSense(0, 0, 0, 0x00, 0x5D, 0x00);
  SetSense(0, 1, 0, 0x00, 0x5D, 0xFF);
  Tick();
  EXPECT_TRUE(World().lock_held_at_every_sense);
  EXPECT_TRUE(World().lock_held_at_every_indicate);
  // Device 2 at 0/1 was added last and heads the list, so it is asked first. Its event is sent
  // before the next device is asked.
  EXPECT_EQ(World().log, (std::vector<std::string>{"lock", "sense 0/1", "indicate", "sense 0/0",
                                                   "indicate", "unlock"}));
}

TEST_F(PollTest, TwoDevicesInOnePassGiveTwoBlocksDifferingInTheDeviceId) {
  AddDevice(1, 0, 0, 1, 1, 1);
  AddDevice(2, 1, 0, 1, 1, 1);
  SetSense(0, 0, 0, 0x00, 0x5D, 0x00);
  SetSense(1, 0, 0, 0x00, 0x5D, 0x00);
  Tick();
  ASSERT_EQ(World().indicated.size(), 2u);
  EXPECT_NE(World().indicated_blocks[0], World().indicated_blocks[1]);
  // The list runs from the device added last.
  EXPECT_EQ(GetWord(World().indicated[0].data(), kStateKey), 2u);
  EXPECT_EQ(GetWord(World().indicated[1].data(), kStateKey), 1u);
  // The devices sit on adapters 0 and 1, so equal bytes outside the key also show that the adapter
  // index does not reach the block.
  for (std::size_t i = 0; i < 452; ++i) {
    if (i >= kStateKey && i < kStateKey + 4) continue;
    EXPECT_EQ(World().indicated[0][i], World().indicated[1][i]) << "offset " << i;
  }
}

TEST_F(PollTest, NoStorageForABlockDropsThatFindingOnly) {
  MonitorEntry* first = AddDevice(1, 0, 0, 1, 1, 1);
  MonitorEntry* second = AddDevice(2, 0, 1, 1, 1, 1);
  SetSense(0, 0, 0, 0x00, 0x5D, 0x00);
  SetSense(0, 1, 0, 0x00, 0x5D, 0x00);
  World().allocations_to_refuse = 1;  // the block for device 2, polled first
  Tick();
  ASSERT_EQ(World().indicated.size(), 1u);
  EXPECT_EQ(GetWord(World().indicated[0].data(), kStateKey), 1u);
  // Both entries show the prediction, because PollEntry writes the status before it tries to build
  // the block.
  EXPECT_EQ(first->Status, 5u);
  EXPECT_EQ(second->Status, 5u);
  EXPECT_EQ(context_.Lock, 0u);
  EXPECT_EQ(World().log.back(), "unlock");
}

}  // namespace
}  // namespace monitor_testing
