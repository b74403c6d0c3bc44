/*
 * Tests the event history on a real file in a temporary directory: round trips, query limits,
 * pruning, refusal of large blocks, batches with origins, and file mode. Event builds records
 * whose row key doubles as a marker, so a test can tell which events came back. Expected sequence
 * numbers are written out in full, which works because each test starts with an empty database and
 * numbering begins at 1.
 */
#include "servicelayer/store/event_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "servicelayer/store/store_test_util.h"

namespace sl {
namespace {

// The raw bytes step by 7 modulo 256. As 7 and 256 share no factor, any 256 steps in a row visit
// each value once, and 452 bytes are more than enough; with row_key 1 the first NUL is at i = 73,
// where 73 * 7 + 1 = 512. The row key shifts the pattern, so events with different small keys also
// differ in their blocks.
EventRecord Event(int32_t row_key, int32_t severity, int64_t time_ms) {
  EventRecord record;
  record.time_ms = time_ms;
  record.component_id = 3;
  record.row_key = row_key;
  record.severity = severity;
  record.event_type = 4;
  record.associated_group = "VARNELL|Storage Devices|001";
  record.event_class = "EventGeneration|VARNELL^^Storage Devices|001";
  // Raw blocks hold every byte value, NUL included.
  for (int i = 0; i < 452; ++i) record.raw.push_back(static_cast<uint8_t>(i * 7 + row_key));
  return record;
}

// gtest builds a new fixture for each test, so each gets its own directory, while reopening within
// a test finds the same file.
class EventHistoryTest : public ::testing::Test {
 protected:
  std::filesystem::path DbPath() const { return dir_.path() / "events.db"; }
  // On failure it records the error and returns nullptr; ASSERT is not usable in a function that
  // returns a value.
  std::unique_ptr<EventHistory> OpenHistory(int64_t max_events = EventHistory::kDefaultMaxEvents) {
    auto history = EventHistory::Open(DbPath(), max_events);
    EXPECT_TRUE(history.ok()) << history.error().ToString();
    return history.ok() ? std::move(*history) : nullptr;
  }
  testing::TempDir dir_;
};

TEST_F(EventHistoryTest, RoundTripSurvivesReopening) {
  std::vector<EventRecord> written = {Event(1, 32, 1000), Event(2, 16, 2000), Event(1, 32, 3000)};
  {
    // Closed at the end of this scope, so the records below are read through a new connection.
    auto history = OpenHistory();
    EXPECT_EQ(*history->LastSequence(), 0);
    int64_t expected = 1;
    for (const EventRecord& record : written) {
      auto sequence = history->Append(record);
      ASSERT_TRUE(sequence.ok()) << sequence.error().ToString();
      EXPECT_EQ(*sequence, expected++);
    }
  }
  auto history = OpenHistory();
  auto events = history->List();
  ASSERT_TRUE(events.ok()) << events.error().ToString();
  ASSERT_EQ(events->size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    const EventRecord& got = (*events)[i];
    EXPECT_EQ(got.sequence, static_cast<int64_t>(i + 1));
    EXPECT_EQ(got.time_ms, written[i].time_ms);
    EXPECT_EQ(got.component_id, written[i].component_id);
    EXPECT_EQ(got.row_key, written[i].row_key);
    EXPECT_EQ(got.severity, written[i].severity);
    EXPECT_EQ(got.event_type, written[i].event_type);
    EXPECT_EQ(got.associated_group, written[i].associated_group);
    EXPECT_EQ(got.event_class, written[i].event_class);
    EXPECT_EQ(got.raw, written[i].raw);
  }
  // The numbering goes on from the file: three events were stored before the reopening, so this
  // one is 4.
  EXPECT_EQ(*history->Append(Event(5, 16, 4000)), 4);
}

TEST_F(EventHistoryTest, ListSelectsInSequenceOrder) {
  auto history = OpenHistory();
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(history->Append(Event(i, 32, i * 100)).ok());
  // Event i has row key i and time i * 100. Since 950 therefore leaves only event 10, taken at
  // 1000. In {3, 500, 2} the time bound is the stricter one, so the limit counts from event 5 and
  // gives 5 and 6. A limit of 0 gives nothing, and a start of -5 acts like 1.
  struct Case {
    EventQuery query;
    std::vector<int32_t> row_keys;
  } cases[] = {
      {{1, 0, 3}, {1, 2, 3}}, {{8, 0, 100}, {8, 9, 10}}, {{1, 950, 100}, {10}},
      {{3, 500, 2}, {5, 6}},  {{11, 0, 100}, {}},        {{1, 0, 0}, {}},
      {{-5, 0, 2}, {1, 2}},
  };
  for (const Case& c : cases) {
    auto events = history->List(c.query);
    ASSERT_TRUE(events.ok());
    std::vector<int32_t> keys;
    for (const EventRecord& record : *events) keys.push_back(record.row_key);
    EXPECT_EQ(keys, c.row_keys) << "from " << c.query.from_sequence << " since "
                                << c.query.since_time_ms << " limit " << c.query.limit;
  }
}

TEST_F(EventHistoryTest, KeepsTheNewestEventsAndNeverReusesSequences) {
  auto history = OpenHistory(3);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(history->Append(Event(i, 32, i)).ok());
  auto events = history->List();
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 3u);
  // After the fifth append the bound is 5 - 3 = 2, so events 1 and 2 are gone and the list starts
  // at 3.
  EXPECT_EQ(events->front().sequence, 3);
  EXPECT_EQ(events->back().sequence, 5);
  EXPECT_EQ(*history->LastSequence(), 5);
}

TEST_F(EventHistoryTest, OversizedBlockIsRefusedAndNothingStored) {
  auto history = OpenHistory();
  EventRecord record = Event(1, 32, 1);
  // One byte over: 65537 against the 65536 allowed.
  record.raw.assign(EventHistory::kMaxRawBytes + 1, 0);
  auto sequence = history->Append(record);
  ASSERT_FALSE(sequence.ok());
  EXPECT_EQ(sequence.error().kind, ErrorKind::kLimit);
  EXPECT_TRUE(history->List()->empty());
  // The refusal comes before any insert, so it uses up no sequence number either.
  EXPECT_EQ(*history->LastSequence(), 0);
}

// A batch is one transaction: stored whole in order, or not at all; an origin stored before
// (an indication sent again after a lost reply) keeps its first sequence and is not doubled.
TEST_F(EventHistoryTest, BatchIsAllOrNothingAndOriginsAreStoredOnce) {
  auto history = OpenHistory();
  std::vector<EventRecord> batch = {Event(1, 32, 1), Event(2, 32, 2), Event(3, 16, 3)};
  // The middle record keeps an empty origin, so the batch mixes named and unnamed events.
  batch[0].origin = "a-1";
  batch[2].origin = "a-2";
  auto sequences = history->AppendAll(batch);
  ASSERT_TRUE(sequences.ok()) << sequences.error().ToString();
  EXPECT_EQ(*sequences, (std::vector<int64_t>{1, 2, 3}));

  std::vector<EventRecord> again = {Event(4, 32, 4), batch[2], batch[0]};
  again[0].origin = "a-3";
  // The results follow the order of the input, not of the numbers: the new record gets 4 and the
  // two repeats get back 3 and 1. Only one row is added, which makes four.
  EXPECT_EQ(*history->AppendAll(again), (std::vector<int64_t>{4, 3, 1}));
  EXPECT_EQ(history->List()->size(), 4u);

  std::vector<EventRecord> spoiled = {Event(5, 32, 5), Event(6, 32, 6)};
  // Only the second record is too large. The first is valid on its own, so the unchanged size and
  // last sequence below show that the whole batch was refused.
  spoiled[1].raw.assign(EventHistory::kMaxRawBytes + 1, 0);
  EXPECT_FALSE(history->AppendAll(spoiled).ok());
  EXPECT_EQ(history->List()->size(), 4u);
  EXPECT_EQ(*history->LastSequence(), 4);
}

TEST_F(EventHistoryTest, FileIsPrivate) {
  auto history = OpenHistory();
  struct stat info {};
  ASSERT_EQ(stat(DbPath().c_str(), &info), 0);
  // Masks out the file type bits and compares the permissions alone: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace sl
