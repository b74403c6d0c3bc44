// The component's events as dmiweb has seen them: counts by severity since the history began,
// the most recent ones, and the messages of the live stream that pages follow. Thread-safe:
// the follower adds, request threads read and wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/dmiweb/source.h"

namespace dmiweb {

// One message of the server-sent event stream.
struct StreamMessage {
  std::uint64_t id = 0;  // 1, 2, ... in the order published
  std::string type;      // the SSE event name
  std::string data;      // one line of JSON
};

class EventFeed {
 public:
  explicit EventFeed(std::size_t keep_events = 1000, std::size_t keep_messages = 256);

  // Counts and keeps an event; one already seen (by sequence) is ignored. False then.
  bool Add(const EventRecord& event);
  // Up to `limit` kept events from sequence `from` on, oldest first.
  std::vector<EventRecord> Recent(std::int64_t from, std::size_t limit) const;
  // The newest `limit` kept events, oldest first.
  std::vector<EventRecord> Newest(std::size_t limit) const;
  // Whether every event of the component from sequence `from` on is kept here.
  bool Covers(std::int64_t from) const;
  std::int64_t last_sequence() const;
  // Events counted by severity name.
  std::map<std::string, std::int64_t> Totals() const;
  // The severity of the newest event about each storage device, by device index.
  std::map<std::int64_t, std::int32_t> DeviceSeverities() const;

  void Publish(std::string type, std::string data);
  // The messages published after `after`, waiting up to `timeout` for one; empty on time-out
  // or once Stop was called (then `stopped` is set).
  std::vector<StreamMessage> WaitAfter(std::uint64_t after, std::chrono::milliseconds timeout,
                                       bool* stopped) const;
  std::uint64_t last_message() const;
  void Stop();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable published_;
  const std::size_t keep_events_, keep_messages_;
  std::deque<EventRecord> events_;                          // guarded by mutex_
  std::map<std::string, std::int64_t> totals_;              // guarded by mutex_
  std::map<std::int64_t, std::int32_t> device_severities_;  // guarded by mutex_
  std::int64_t last_sequence_ = 0;                          // guarded by mutex_
  std::deque<StreamMessage> messages_;                      // guarded by mutex_
  std::uint64_t next_message_ = 1;                          // guarded by mutex_
  bool stopped_ = false;                                    // guarded by mutex_
};

}  // namespace dmiweb
