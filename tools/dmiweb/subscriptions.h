// Redfish event subscriptions: each event the feed publishes is POSTed, as a Redfish Event with
// the subscription's Context, to every subscribed destination. Destinations are http or https
// URLs on this host only (127.0.0.0/8, [::1], localhost): a subscription must not make dmiweb
// send the component's events, or requests of its choosing, to other hosts. At most
// `capacity` subscriptions; they live as long as the process. Each event is sent once to each
// destination, with 2 seconds to connect and 5 to answer, and not again when that fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/dmiweb/event_feed.h"

namespace dmiweb {

struct Subscription {
  std::int32_t id = 0;
  std::string destination;
  std::string context;
  std::int64_t delivered = 0, failed = 0;
};

class Subscriptions {
 public:
  Subscriptions(EventFeed* feed, std::size_t capacity) : feed_(feed), capacity_(capacity) {}
  ~Subscriptions() { Stop(); }

  // Why a destination may not be used; empty when it may.
  static std::string CheckDestination(const std::string& url);

  // Adds one; nothing, with why, for a refused destination or when there are `capacity`.
  std::optional<Subscription> Add(const std::string& destination, const std::string& context,
                                  std::string* why);
  bool Remove(std::int32_t id);
  std::optional<Subscription> Get(std::int32_t id) const;
  std::vector<Subscription> List() const;
  std::size_t capacity() const { return capacity_; }

  // Follows the feed on a thread of its own until Stop (or the feed stops).
  void Start();
  void Stop();

 private:
  void Deliver(const std::string& event);
  void Follow();

  EventFeed* const feed_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::int32_t, Subscription> subscriptions_;  // guarded by mutex_
  std::int32_t next_id_ = 1;                            // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace dmiweb
