// The durable event history: every event indication the Service Layer took, in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "servicelayer/store/result.h"

namespace sl {

struct EventRecord {
  int64_t sequence = 0;      // assigned by Append, from 1, strictly increasing
  int64_t time_ms = 0;       // when the Service Layer took it, ms since the Unix epoch
  int32_t component_id = 0;  // the component that indicated it
  int32_t row_key = 0;       // the event state key: the device's row key
  int32_t severity = 0;      // 1, 2, 4, 8, 16 or 32
  int32_t event_type = 0;
  std::string associated_group;  // the associated group's class string
  std::string event_class;       // the event group's class string
  std::vector<uint8_t> raw;      // the indication block as received
  // The sender's name for this indication, unique among its indications; empty when it gave
  // none. An indication sent again under the same name is stored once.
  std::string origin;
};

struct EventQuery {
  int64_t from_sequence = 1;  // first sequence number wanted
  int64_t since_time_ms = 0;  // only events taken at or after this time
  std::size_t limit = 1000;   // at most this many, oldest first
};

// One connection to `<state directory>/events.db`. Thread-safe; several processes may share
// the file (busy timeout).
class EventHistory {
 public:
  static constexpr std::size_t kMaxRawBytes = 64 * 1024;
  static constexpr int64_t kDefaultMaxEvents = 100000;

  // Opens or creates the history (file mode 0600). It keeps the newest `max_events` events
  // and drops older ones as new ones come.
  static Result<std::unique_ptr<EventHistory>> Open(const std::filesystem::path& path,
                                                    int64_t max_events = kDefaultMaxEvents);
  ~EventHistory();
  EventHistory(const EventHistory&) = delete;
  EventHistory& operator=(const EventHistory&) = delete;

  // Stores the record (its `sequence` is ignored) and returns the sequence number given to
  // it. A raw block above kMaxRawBytes is refused (kLimit) and nothing is stored.
  Result<int64_t> Append(const EventRecord& record);

  // Stores every record in one transaction with one sync (group commit) and returns their
  // sequence numbers in order; a record whose origin is stored already gets the sequence it
  // was given then and is not stored again. All or nothing: on failure none is stored.
  Result<std::vector<int64_t>> AppendAll(std::span<const EventRecord> records);

  // Why the history would refuse `record` (kLimit), checked before it is queued.
  static Result<void> Check(const EventRecord& record);

  // Events matching the query, in sequence order.
  Result<std::vector<EventRecord>> List(const EventQuery& query = {});

  // The highest sequence number given so far, 0 when none.
  Result<int64_t> LastSequence();

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Impl;
  EventHistory(std::filesystem::path path, std::unique_ptr<Impl> impl);

  std::filesystem::path path_;
  std::mutex mutex_;
  std::unique_ptr<Impl> impl_;  // guarded by mutex_
};

}  // namespace sl
