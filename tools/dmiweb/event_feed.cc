/*
 * Holds a bounded window of events and a bounded queue of stream messages behind one mutex. Events
 * enter through Add, which alone moves the counts and the last sequence; readers get copies, so
 * what they hold does not change under them. Publish queues a message and wakes the threads in
 * WaitAfter, which return on a newer message, on time-out or after Stop.
 */
#include "tools/dmiweb/event_feed.h"

#include "tools/dmiweb/snapshot.h"

namespace dmiweb {

EventFeed::EventFeed(std::size_t keep_events, std::size_t keep_messages)
    : keep_events_(keep_events), keep_messages_(keep_messages) {}

bool EventFeed::Add(const EventRecord& event) {
  std::lock_guard lock(mutex_);
  // Sequences must rise from 1: with 7 last seen, 7 or 5 is turned away before anything is
  // counted, so replayed history leaves the totals alone.
  if (event.sequence <= last_sequence_) return false;
  last_sequence_ = event.sequence;
  // The counts outlive the events dropped below; an event without a severity name is counted under
  // its number.
  ++totals_[event.severity_name.empty() ? std::to_string(event.severity) : event.severity_name];
  if (event.associated_group == kDevicesClass) device_severities_[event.row_key] = event.severity;
  events_.push_back(event);
  while (events_.size() > keep_events_) events_.pop_front();
  return true;
}

std::vector<EventRecord> EventFeed::Recent(std::int64_t from, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<EventRecord> out;
  for (const EventRecord& event : events_) {
    if (out.size() >= limit) break;
    if (event.sequence >= from) out.push_back(event);
  }
  return out;
}

std::vector<EventRecord> EventFeed::Newest(std::size_t limit) const {
  std::lock_guard lock(mutex_);
  // With 10 kept and a limit of 3, skip is 7. The comparison keeps the unsigned subtraction from
  // wrapping when the limit is larger.
  std::size_t skip = events_.size() > limit ? events_.size() - limit : 0;
  return std::vector<EventRecord>(events_.begin() + static_cast<std::ptrdiff_t>(skip),
                                  events_.end());
}

bool EventFeed::Covers(std::int64_t from) const {
  std::lock_guard lock(mutex_);
  // Events are added in sequence order, so what is kept runs without a gap up to the newest.
  return !events_.empty() && from >= events_.front().sequence;
}

std::int64_t EventFeed::last_sequence() const {
  std::lock_guard lock(mutex_);
  return last_sequence_;
}

std::map<std::string, std::int64_t> EventFeed::Totals() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

std::map<std::int64_t, std::int32_t> EventFeed::DeviceSeverities() const {
  std::lock_guard lock(mutex_);
  return device_severities_;
}

void EventFeed::Publish(std::string type, std::string data) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back({next_message_++, std::move(type), std::move(data)});
    while (messages_.size() > keep_messages_) messages_.pop_front();
  }
  published_.notify_all();
}

std::vector<StreamMessage> EventFeed::WaitAfter(std::uint64_t after,
                                                std::chrono::milliseconds timeout,
                                                bool* stopped) const {
  std::unique_lock lock(mutex_);
  // next_message_ - 1 is the newest id, 0 before the first. The condition is tested before
  // sleeping, so a message already published returns at once.
  published_.wait_for(lock, timeout, [&] { return stopped_ || next_message_ - 1 > after; });
  *stopped = stopped_;
  std::vector<StreamMessage> out;
  if (stopped_) return out;
  for (const StreamMessage& message : messages_) {
    if (message.id > after) out.push_back(message);
  }
  return out;
}

std::uint64_t EventFeed::last_message() const {
  std::lock_guard lock(mutex_);
  return next_message_ - 1;
}

void EventFeed::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  published_.notify_all();
}

}  // namespace dmiweb
