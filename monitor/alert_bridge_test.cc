/*
 * Drives the bridge against a fake platform and alert library held in World(). A test scripts the
 * answers in lists such as originator_results, calls the bridge, then reads back the log, the
 * pauses and the alerts; answers it leaves unset count as success. StartAlertBridge itself adds
 * one register entry and takes sequence 0, so the first issued alert carries 1 and sits second in
 * World().alerts. The last two tests call the text functions directly and need no library.
 */
#include "monitor/alert_bridge.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/event_indication.h"
#include "monitor/testing/monitor_fakes.h"

namespace monitor_testing {
namespace {

// Must name the same functions that ResolveEntryPoints looks up. The parameterised test below runs
// once for each, with that one missing.
const char* const kEntryPoints[] = {"AMSIssueAlert",          "AMSRegisterAlert",
                                    "AMSAppendParam",         "AddFlagToString",
                                    "bAMSOriginatorRegister", "bAMSOriginatorUnregister"};

class AlertBridgeTest : public MonitorFixture {
 protected:
  // An event block as the poll sends it, with the severity word set to severity.
  std::vector<std::uint8_t> EventBlock(std::uint32_t severity) {
    // Built with severity 32 and then overwritten, so a test can put in any word. The bytes are
    // copied out before the block is released, which leaves the test nothing to free.
    std::uint8_t* block = BuildEventIndication(&context_, 12, 32);
    event_indication::PutWord(block, event_indication::kSeverity, severity);
    std::vector<std::uint8_t> bytes(block, block + event_indication::kSize);
    ReleaseEventIndication(block);
    return bytes;
  }
  // Needs at least one recorded alert. The reference may go stale when another alert is added, so
  // fetch it again after each raise.
  const AlertCall& LastAlert() { return World().alerts.back(); }
};

TEST_F(AlertBridgeTest, NoLibraryMeansStateZeroAndNoCall) {
  World().library_present = false;
  EXPECT_EQ(StartAlertBridge(), ALERT_NONE);
  // Compares the whole log: a failed load must not be followed by a free.
  EXPECT_EQ(World().log, (std::vector<std::string>{"load amslib.dll"}));
  EXPECT_EQ(World().library_calls, 0);
  EXPECT_TRUE(World().sleeps.empty());
}

class MissingEntryPointTest : public AlertBridgeTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingEntryPointTest, LibraryIsUnloadedAtOnce) {
  World().missing_entry_points = {GetParam()};
  EXPECT_EQ(StartAlertBridge(), ALERT_NONE);
  // Not even AddFlagToString may be called, as all six lookups come before the first use.
  EXPECT_EQ(World().library_calls, 0);
  EXPECT_EQ(World().libraries_loaded, 0);
  EXPECT_EQ(World().log.back(), "free-library");
  // Nothing is left to use: a stray raise or stop calls nothing.
  std::vector<std::uint8_t> block = EventBlock(32);
  RaiseAlert(block.data());
  StopAlertBridge();
  EXPECT_EQ(World().library_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(EachOfSix, MissingEntryPointTest, ::testing::ValuesIn(kEntryPoints));

TEST_F(AlertBridgeTest, RegistrationOnTheThirdTryAfterTwoLongPauses) {
  World().originator_results = {0, 0, 1};
  EXPECT_EQ(StartAlertBridge(), ALERT_READY);
  // Two pauses for three tries, because the try that succeeds ends the loop without one.
  EXPECT_EQ(World().sleeps, (std::vector<DWORD>{5000, 5000}));
  std::vector<std::string> registers;
  for (const std::string& entry : World().log) {
    // Keeps just registrations and pauses, so the check is on how they alternate and not on other
    // log entries.
    if (entry == "originator-register" || entry.rfind("sleep", 0) == 0) registers.push_back(entry);
  }
  EXPECT_EQ(registers,
            (std::vector<std::string>{"originator-register", "sleep 5000", "originator-register",
                                      "sleep 5000", "originator-register"}));
  EXPECT_EQ(World().libraries_loaded, 1);
}

TEST_F(AlertBridgeTest, FiveRefusalsLeaveTheLibraryLoadedAndSilent) {
  World().originator_results = {0, 0, 0, 0, 0};
  EXPECT_EQ(StartAlertBridge(), ALERT_REFUSED);
  // Five pauses and not four, since the fifth refusal is followed by one too. The round brackets
  // matter: they make five elements of 5000, where braces would make the two elements 5 and 5000.
  EXPECT_EQ(World().sleeps, (std::vector<DWORD>(5, 5000)));
  EXPECT_EQ(World().libraries_loaded, 1);
  EXPECT_TRUE(World().alerts.empty());
}

TEST_F(AlertBridgeTest, SourceIsRegisteredWithEmptyValuesAndSequenceZero) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  ASSERT_EQ(World().alerts.size(), 1u);
  const AlertCall& call = World().alerts[0];
  EXPECT_EQ(call.kind, "register");
  EXPECT_EQ(call.originator, "--Varnell Alert Handler");
  EXPECT_EQ(call.source, "Storage Device Event");
  EXPECT_EQ(call.source_length, 21);
  EXPECT_EQ(call.sequence, 0);
  ASSERT_EQ(call.parameters.size(), 3u);
  const char* const kNames[] = {"--Component Name", "--Event Type", "--Index"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call.parameters[i].name, kNames[i]);
    // Two flag characters, no text and a terminator make 3.
    EXPECT_EQ(call.parameters[i].value_length, 3);
    // The explicit length keeps the terminator in the expected string; without it the string would
    // end after the two dashes.
    EXPECT_EQ(call.parameters[i].value, std::string("--\0", 3));
  }
  EXPECT_EQ(CurrentAlertSequence(), 1);
}

TEST_F(AlertBridgeTest, PredictedFailureReachesTheLibraryAsAnAlert) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  std::vector<std::uint8_t> block = EventBlock(32);
  RaiseAlert(block.data());
  const AlertCall& call = LastAlert();
  EXPECT_EQ(call.kind, "issue");
  EXPECT_EQ(call.source, "Storage Device Event");
  EXPECT_EQ(call.source_length, 21);
  EXPECT_EQ(call.severity, 32);
  EXPECT_EQ(call.sequence, 1);
  EXPECT_EQ(call.time, World().Now);
  ASSERT_EQ(call.parameters.size(), 3u);
  // The name has 22 characters; two for the flag field and one for the terminator make 25.
  EXPECT_EQ(call.parameters[0].value, std::string("--Varnell Orsa Component\0", 25));
  EXPECT_EQ(call.parameters[0].value_length, 25);
  EXPECT_EQ(call.parameters[1].value, std::string("--Self Monitor Warning\0", 23));
  // The index is the event system word (2), not the device id (12).
  EXPECT_EQ(call.parameters[2].value, std::string("--With an index of 2\0", 21));
  EXPECT_EQ(call.parameters[2].value_length, 21);
}

TEST_F(AlertBridgeTest, SeverityOutsideTheDmiSetIsIssuedAsZero) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  // The first six pass unchanged. Of the rest, 3 and 48 are sums of valid severities, and 0x120
  // has 32 as its low byte, so it would slip through if the word were cut to a byte before the
  // comparison.
  const struct {
    std::uint32_t in;
    std::uint8_t out;
  } kCases[] = {{1, 1}, {2, 2}, {4, 4},  {8, 8},  {16, 16},   {32, 32},
                {0, 0}, {3, 0}, {64, 0}, {48, 0}, {0x120, 0}, {0xFFFFFFFF, 0}};
  for (const auto& c : kCases) {
    std::vector<std::uint8_t> block = EventBlock(c.in);
    RaiseAlert(block.data());
    EXPECT_EQ(LastAlert().severity, c.out) << "severity " << c.in;
  }
}

TEST_F(AlertBridgeTest, SequenceAdvancesPerAlertAndWrapsFrom255) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  std::vector<std::uint8_t> block = EventBlock(16);
  std::vector<int> sequences;
  // Registration took 0, so run i carries (i + 1) modulo 256: run 254 gives 255, run 255 gives 0
  // and run 256 gives 1.
  for (int i = 0; i < 257; ++i) {
    RaiseAlert(block.data());
    sequences.push_back(LastAlert().sequence);
  }
  EXPECT_EQ(sequences.front(), 1);
  EXPECT_EQ(sequences[254], 255);
  EXPECT_EQ(sequences[255], 0);
  EXPECT_EQ(sequences[256], 1);
}

TEST_F(AlertBridgeTest, RefusedAlertIsTriedFiveTimesWithShortPauses) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  World().sleeps.clear();
  World().issue_results = {0, 0, 0, 0, 0};
  // Each pause moves the clock on by one, which makes the time of every try different.
  World().on_sleep = [] { World().Now += 1; };
  std::vector<std::uint8_t> block = EventBlock(32);
  RaiseAlert(block.data());
  EXPECT_EQ(World().sleeps, (std::vector<DWORD>(5, 50)));
  // One register call from the start and five refused tries.
  ASSERT_EQ(World().alerts.size(), 6u);
  // Each try reads the time afresh and carries the same sequence.
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(World().alerts[i].sequence, 1);
    // Try i has i - 1 pauses before it, so the times run from +0 to +4. The fifth pause moves the
    // clock once more, but no try follows.
    EXPECT_EQ(World().alerts[i].time, 0x5F5E1000u + (i - 1));
  }
  EXPECT_EQ(CurrentAlertSequence(), 2);  // advanced even though every try failed
}

TEST_F(AlertBridgeTest, SecondTryAfterOneShortPause) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  World().sleeps.clear();
  World().issue_results = {0, 1};
  std::vector<std::uint8_t> block = EventBlock(32);
  RaiseAlert(block.data());
  EXPECT_EQ(World().sleeps, (std::vector<DWORD>{50}));
}

TEST_F(AlertBridgeTest, FailedAppendDropsTheAlertAndKeepsTheSequence) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  // The first append answers non-zero, which SendAlert takes as success; the 0 stops it before
  // anything is sent.
  World().append_results = {-1, 0};  // the second parameter
  AlertRecord record{};
  std::strcpy(record.ComponentName, "Varnell Orsa Component");
  std::size_t alerts_before = World().alerts.size();
  EXPECT_EQ(SendAlert("Storage Device Event", record, ALERT_MODE_ISSUE), 1);
  EXPECT_EQ(World().alerts.size(), alerts_before);
  // Still the number left by registration, because the early return skips the increment.
  EXPECT_EQ(CurrentAlertSequence(), 1);
}

TEST_F(AlertBridgeTest, SendAlertReturnsTheLibrarysLastResult) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  AlertRecord record{};
  World().issue_results = {0, 0, 0, 0, 0};
  EXPECT_EQ(SendAlert("Storage Device Event", record, ALERT_MODE_ISSUE), 0);
  World().issue_results = {7};
  EXPECT_EQ(SendAlert("Storage Device Event", record, ALERT_MODE_ISSUE), 7);
  // The first try is refused and the second answers 9. Any non-zero answer ends the tries and is
  // handed back unchanged.
  World().register_results = {0, 9};
  EXPECT_EQ(SendAlert("Storage Device Event", record, ALERT_MODE_REGISTER), 9);
}

TEST_F(AlertBridgeTest, StopUnregistersThenUnloads) {
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  World().log.clear();
  StopAlertBridge();
  // The reverse order would call into a library that is already unloaded.
  EXPECT_EQ(World().log, (std::vector<std::string>{"unregister", "free-library"}));
  EXPECT_EQ(World().libraries_loaded, 0);
}

TEST(AlertValueTextTest, EventTypeTextsByCategory) {
  // Covers the nine known pairs, then types just outside each category's range and categories that
  // are not in the table.
  const struct {
    std::uint32_t category, event_type;
    const char* text;
  } kCases[] = {
      {6, 1, "Rebuild"},
      {6, 2, "Readying"},
      {6, 3, "Device Error"},
      {6, 4, "Self Monitor Warning"},
      {8, 1, "Controller Error"},
      {8, 2, "Self Monitor Warning"},
      {12, 1, "New Object Detected"},
      {12, 2, "Existing Object Changed"},
      {12, 3, "Existing Object Gone"},
      {6, 0, ""},
      {6, 5, ""},
      {8, 3, ""},
      {12, 4, ""},
      {0, 4, ""},
      {7, 1, ""},
  };
  for (const auto& c : kCases) {
    AlertRecord record{};
    record.Category = c.category;
    record.EventType = c.event_type;
    // The room the header promises, ALERT_TEXT_BUFFER_SIZE - 2. Filling it with 'x' makes a
    // missing terminator show up in the comparison.
    char text[1022];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(FormatEventType(text, record), std::strlen(c.text));
    EXPECT_STREQ(text, c.text) << c.category << "/" << c.event_type;
  }
}

TEST(AlertValueTextTest, IndexAndComponentName) {
  AlertRecord record{};
  char text[1022];
  // Index 0 stands for no index and gives an empty text, not "With an index of 0".
  EXPECT_EQ(FormatIndex(text, record), 0u);
  EXPECT_STREQ(text, "");
  record.Index = 2;
  EXPECT_EQ(FormatIndex(text, record), 18u);
  EXPECT_STREQ(text, "With an index of 2");

  // A name that fills the whole field without a terminator is cut at 127 characters.
  std::memset(record.ComponentName, 'N', sizeof record.ComponentName);
  EXPECT_EQ(FormatComponentName(text, record), 127u);
  // Reading from the pointer stops at the terminator, so equality also shows that it sits right
  // after the 127th character.
  EXPECT_EQ(std::string(text), std::string(127, 'N'));
}

}  // namespace
}  // namespace monitor_testing
