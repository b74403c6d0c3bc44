// The thread that follows the Service Layer's events: it counts the history once, then takes
// each new event of the component as dmisl pushes it, has the snapshot walked again at once
// and tells the live stream. It reconnects when dmisl goes away and catches up on what it
// missed meanwhile, so no event is counted twice or lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/dmiweb/event_feed.h"
#include "tools/dmiweb/snapshot_store.h"
#include "tools/dmiweb/source.h"

namespace dmiweb {

class EventFollower {
 public:
  EventFollower(EventFeed* feed, SnapshotStore* store);
  ~EventFollower();  // stops and joins
  void Start();
  void Stop();

 private:
  void Run();
  bool Follow();                                   // one connection's life; false when stopping
  bool Sleep(std::chrono::milliseconds duration);  // false when stopping

  bool Stopping();
  // Until dmisl sends something on `source` or Stop is called; false when stopping.
  bool AwaitEvent(const Source& source);

  EventFeed* feed_;
  SnapshotStore* store_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  // Written by Stop, so that the thread waiting for dmisl's next event needs no time-out.
  int stop_fd_ = -1;
  // The follower thread's own: the component followed, and whether dmisl failed it since it
  // last subscribed.
  std::int32_t component_ = 0;
  bool lost_ = false;
};

}  // namespace dmiweb
