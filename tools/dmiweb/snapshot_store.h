// Where requests get their picture: the current snapshot, walked again from dmisl only when it
// is older than the refresh interval (in the background, while the old one is still served) or
// when an event or a set made it outdated (then readers wait for the walk, for a bounded time).
// One walk serves every request meanwhile, so a hundred scrapes a second cost one walk per
// interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/dmiweb/snapshot.h"
#include "tools/dmiweb/source.h"

namespace dmiweb {

// The component as dmisl serves it: finds it by class, keeps its model, walks its groups
// and sets its prediction control. Reconnects when the connection broke. Not thread-safe.
// The inventory's groups are walked again only when the instrumentation registered anew (or
// the connection, the component or a group of them failed): the service builds its inventory
// once per start, and those groups are most of a walk's values. The live groups, and Storage
// Devices when a device has a removable medium (asked for at each row), are walked each time.
class ComponentReader {
 public:
  bool Walk(Snapshot* snapshot, Error* error);
  // Sets one attribute of the prediction-control group for a device.
  enum class Control { kMode, kMonitoring, kInterval };
  bool SetControl(std::int32_t device, Control control, std::int64_t value, Error* error);
  // The component's stored events from sequence `from` on, at most `limit`.
  bool History(std::int64_t from, std::size_t limit, std::vector<EventRecord>* events,
               Error* error);

 private:
  bool Ready(Error* error);
  std::unique_ptr<Source> source_;
  ComponentSchema schema_;
  bool have_schema_ = false;
  Tables inventory_;  // the inventory's groups as the last whole walk found them
  bool have_inventory_ = false;
  std::vector<std::uint32_t> registrations_;  // the instrumentations they were walked under
  bool devices_live_ = false;                 // a device has a removable medium
};

class SnapshotStore {
 public:
  using Walker = std::function<bool(Snapshot*, Error*)>;
  // `walker` makes a snapshot; it is called by one thread at a time. `patience` is how long
  // Read waits for a walk.
  SnapshotStore(Walker walker, std::chrono::milliseconds refresh_interval,
                std::chrono::milliseconds patience = std::chrono::milliseconds(250));
  ~SnapshotStore();  // waits for a walk under way
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  // The current picture. One older than the refresh interval is answered at once and walked
  // again in the background; one that an Invalidate made outdated (or none at all) is walked
  // first, so the answer has seen everything before the call. After a failed walk the next
  // caller walks again, and null (with `error`) is the answer until a walk succeeds: a picture
  // that can no longer be renewed is not passed off as current. After a failure no new walk
  // starts for a second.
  std::shared_ptr<const Snapshot> Current(Error* error = nullptr);

  // What a reader is answered with when it may not wait long.
  struct Reading {
    std::shared_ptr<const Snapshot> snapshot;  // the last good picture; null before the first
    bool current = false;  // it has seen every invalidation before the call, and dmisl answers
    bool up = false;       // the last walk succeeded
    Error error;           // why the last walk failed, when !up
  };
  // As Current, but waiting at most the patience for a walk, which the store's own thread
  // makes: past it (or after a failed walk) the last good picture is answered as it is, and
  // the walk goes on to serve the next reader.
  Reading Read();
  // The last good picture as it is, without walking, however old; null before the first walk.
  std::shared_ptr<const Snapshot> Peek() const;
  // Marks the picture outdated: the next Current walks.
  void Invalidate();
  // Whether the last walk succeeded, and how many walks were made.
  bool up() const;
  std::uint64_t walks() const;

 private:
  // One walk; mutex_ is held on entry and on return, and released while the walker runs.
  bool WalkLocked(std::unique_lock<std::mutex>& lock, Error* error);
  bool RecentlyFailed(std::chrono::steady_clock::time_point now) const;
  // Whether the picture has seen `needed` invalidations and the last walk succeeded; asks the
  // store's thread for a walk when it is older than the refresh interval. mutex_ is held.
  bool FreshLocked(std::uint64_t needed, std::chrono::steady_clock::time_point now);
  void WantWalkLocked();
  void RefreshInBackground();

  Walker walker_;
  const std::chrono::milliseconds refresh_interval_;
  const std::chrono::milliseconds patience_;
  mutable std::mutex mutex_;
  std::condition_variable walked_;
  std::condition_variable refresh_wanted_;
  std::shared_ptr<const Snapshot> current_;  // guarded by mutex_
  bool walking_ = false;                     // guarded by mutex_
  bool refresh_requested_ = false;           // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::uint64_t invalidations_ = 0;          // guarded by mutex_
  std::uint64_t fresh_as_of_ = 0;  // guarded by mutex_: invalidations_ the picture has seen
  std::uint64_t walks_ = 0;        // guarded by mutex_
  bool up_ = false;                // guarded by mutex_
  Error last_error_;               // guarded by mutex_
  std::chrono::steady_clock::time_point failed_at_{};  // guarded by mutex_
  std::thread refresher_;  // last: it starts once everything above is set up
};

}  // namespace dmiweb
