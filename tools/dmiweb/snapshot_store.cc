/*
 * Walks the component over a connection opened on demand and hands the latest result to concurrent
 * readers. The reader half drops its connection when the service is unreachable, so the next call
 * connects and learns the schema anew, and it keeps the inventory groups between walks. The store
 * half guards its state with one mutex, lets one walk run at a time with that mutex released, and
 * counts invalidations to tell whether a snapshot is recent enough for a given call.
 */
#include "tools/dmiweb/snapshot_store.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "servicelayer/manager/manager.h"
#include "tools/dmiweb/metrics.h"

namespace dmiweb {
namespace {

constexpr std::chrono::seconds kRetryAfterFailure{1};
using ntorsa::manager::kUnreachable;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool ComponentReader::Ready(Error* error) {
  if (!source_) {
    source_ = Source::Connect(error);
    if (!source_) return false;
    have_schema_ = false;
  }
  if (!have_schema_) {
    // The kept rows are keyed by the old schema's attribute ids, so they are dropped with it.
    have_inventory_ = false;
    std::int32_t id = 0;
    if (!source_->FindComponent(kComponentClass, &id, error) ||
        !source_->Schema(id, &schema_, error)) {
      if (error->status == kUnreachable) source_.reset();
      return false;
    }
    have_schema_ = true;
  }
  return true;
}

bool ComponentReader::Walk(Snapshot* snapshot, Error* error) {
  if (!Ready(error)) return false;
  auto started = std::chrono::steady_clock::now();
  ComponentStanding standing;
  // Asked before the groups are read: if the registrations change during the walk, the older value
  // is the one kept, and the next walk sees the difference and reads everything.
  if (!source_->Standing(schema_.id, &standing, error)) {
    if (error->status == kUnreachable) source_.reset();
    return false;
  }
  const bool whole = !have_inventory_ || standing.registrations != registrations_;
  std::vector<std::string> classes = LiveClasses();
  if (whole) {
    std::vector<std::string> inventory = InventoryClasses();
    classes.insert(classes.end(), inventory.begin(), inventory.end());
  } else if (devices_live_) {
    // The medium of a removable device can change without a new registration, so this group is
    // then read each time and hides the kept copy.
    classes.push_back(kDevicesClass);
  }
  // The groups dmiweb reads this time, walked in one go.
  std::vector<std::int32_t> ids;
  std::map<std::int32_t, std::string> class_of;
  for (const std::string& class_name : classes) {
    if (const GroupSchema* group = schema_.FindClass(class_name)) {
      ids.push_back(group->id);
      class_of[group->id] = class_name;
    }
  }
  std::sort(ids.begin(), ids.end());
  std::map<std::int32_t, std::vector<RowCells>> rows;
  std::map<std::int32_t, Error> failed;
  Error walk_error;
  if (!source_->Tables(schema_.id, ids, &rows, &failed, &walk_error)) {
    if (walk_error.status == kUnreachable) source_.reset();
    *error = walk_error;
    return false;
  }
  Tables tables;
  std::vector<std::string> problems;
  for (std::int32_t id : ids) {
    if (auto failure = failed.find(id); failure != failed.end()) {
      // The component was uninstalled or reinstalled: look it up again next time.
      if (failure->second.status == ntorsa::manager::kComponentNotFound) have_schema_ = false;
      const GroupSchema* group = schema_.FindClass(class_of[id]);
      problems.push_back("group " + std::to_string(id) + " (" + group->name +
                         "): " + failure->second.Text());
      continue;
    }
    tables.by_class[class_of[id]] = std::move(rows[id]);
  }
  // With some groups answering, the failures are only listed as problems; with none it is a failed
  // walk, and the next one reads the inventory again.
  if (tables.by_class.empty() && !problems.empty()) {
    have_inventory_ = false;
    *error = {ntorsa::manager::kNotRegistered, problems.front()};
    return false;
  }
  if (whole) {
    // Kept only when every group answered: a group missing now is walked again next time.
    inventory_ = Tables{};
    for (const std::string& class_name : InventoryClasses()) {
      auto walked = tables.by_class.find(class_name);
      if (walked == tables.by_class.end()) continue;
      inventory_.by_class[class_name] = std::move(walked->second);
      tables.by_class.erase(walked);
    }
    // Without registrations to compare, a later change would go unseen, so every walk is then a
    // whole one.
    have_inventory_ = problems.empty() && !standing.registrations.empty();
    registrations_ = std::move(standing.registrations);
  }
  // Lent for the build only, as the snapshot copies what it takes. The build replaces all of
  // *snapshot, so the fields set below have to come after it.
  tables.beneath = &inventory_;
  *snapshot = BuildSnapshot(schema_, tables);
  if (whole) {
    devices_live_ = std::any_of(snapshot->devices.begin(), snapshot->devices.end(),
                                [](const DeviceView& device) { return device.removable == 1; });
  }
  if (!have_schema_) have_inventory_ = false;
  snapshot->problems = std::move(problems);
  snapshot->indications_lost = standing.indications_lost;
  snapshot->alerts_lost = standing.alerts_lost;
  snapshot->taken = std::chrono::steady_clock::now();
  snapshot->taken_ms = NowMs();
  snapshot->walk_seconds = std::chrono::duration<double>(snapshot->taken - started).count();
  snapshot->metrics_text = SnapshotMetrics(*snapshot);
  return true;
}

// The device id serves as the row key in the control group. Snapshots already made keep the old
// value until another walk.
bool ComponentReader::SetControl(std::int32_t device, Control control, std::int64_t value,
                                 Error* error) {
  if (!Ready(error)) return false;
  ControlAttributes attributes = FindControlAttributes(schema_);
  std::optional<std::int32_t> attribute = control == Control::kMode         ? attributes.mode
                                          : control == Control::kMonitoring ? attributes.monitoring
                                                                            : attributes.interval;
  if (attributes.group == 0 || !attribute) {
    *error = {ntorsa::manager::kAttributeNotFound,
              "the component has no prediction control attribute for this"};
    return false;
  }
  if (!source_->Set(schema_.id, attributes.group, device, *attribute, value, error)) {
    if (error->status == kUnreachable) source_.reset();
    return false;
  }
  return true;
}

// Reads at most 100 pages of 1000, so a true result can hold fewer events than limit though more
// are stored. After a failure, events may hold those found so far.
bool ComponentReader::History(std::int64_t from, std::size_t limit,
                              std::vector<EventRecord>* events, Error* error) {
  constexpr std::size_t kPage = 1000;
  constexpr int kMostPages = 100;
  if (!Ready(error)) return false;
  events->clear();
  // The history holds every component's events: page on until enough are this one's.
  for (int page = 0; page < kMostPages && events->size() < limit; ++page) {
    std::vector<EventRecord> stored;
    if (!source_->Events(from, kPage, &stored, error)) {
      if (error->status == kUnreachable) source_.reset();
      return false;
    }
    for (const EventRecord& event : stored) {
      if (event.component == schema_.id && events->size() < limit) events->push_back(event);
      // Moves past other components' events too: after sequence 1000 the next page starts at 1001.
      // This relies on each page being in rising sequence order.
      from = event.sequence + 1;
    }
    if (stored.size() < kPage) break;
  }
  return true;
}

// The thread starts in the initialiser list and may use the other members at once, so refresher_
// has to be declared after them.
SnapshotStore::SnapshotStore(Walker walker, std::chrono::milliseconds refresh_interval,
                             std::chrono::milliseconds patience)
    : walker_(std::move(walker)),
      refresh_interval_(refresh_interval),
      patience_(patience),
      refresher_([this] { RefreshInBackground(); }) {}

SnapshotStore::~SnapshotStore() {
  {
    // Set under the lock, so the refresher cannot miss it between its test and its sleep. The join
    // waits for a walk under way.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  refresh_wanted_.notify_all();
  refresher_.join();
}

bool SnapshotStore::RecentlyFailed(std::chrono::steady_clock::time_point now) const {
  // After a failure at 10.0 s a call at 10.4 s gets the stored error, and one at 11.0 s may walk
  // again. Before the first walk failed_at_ means nothing, hence the test of walks_.
  return !up_ && walks_ > 0 && now - failed_at_ < kRetryAfterFailure;
}

// Entered and left with the lock held, but released while the walker runs, so Peek and Invalidate
// need not wait for a walk. Call it only with walking_ false.
bool SnapshotStore::WalkLocked(std::unique_lock<std::mutex>& lock, Error* error) {
  walking_ = true;
  // Read before the lock is released. If it is 3 and Invalidate raises the count to 4 during the
  // walk, the result is marked 3 and does not satisfy a call that needs 4.
  std::uint64_t as_of = invalidations_;
  std::uint64_t generation = current_ ? current_->generation + 1 : 1;
  lock.unlock();
  auto snapshot = std::make_shared<Snapshot>();
  Error walk_error;
  bool ok = walker_(snapshot.get(), &walk_error);
  lock.lock();
  walking_ = false;
  ++walks_;
  up_ = ok;
  if (ok) {
    snapshot->generation = generation;
    current_ = std::move(snapshot);
    fresh_as_of_ = as_of;
  } else {
    last_error_ = walk_error;
    failed_at_ = std::chrono::steady_clock::now();
    if (error) *error = walk_error;
  }
  walked_.notify_all();
  return ok;
}

void SnapshotStore::RefreshInBackground() {
  std::unique_lock lock(mutex_);
  for (;;) {
    refresh_wanted_.wait(lock, [&] { return stopping_ || refresh_requested_; });
    if (stopping_) return;
    // Cleared before the walk, so a request made during it leads to another. If a caller of
    // Current is already walking, the request is dropped; that walk wakes the waiting readers,
    // which ask again if it was not enough.
    refresh_requested_ = false;
    if (!walking_) WalkLocked(lock, nullptr);
  }
}

void SnapshotStore::WantWalkLocked() {
  refresh_requested_ = true;
  refresh_wanted_.notify_one();
}

bool SnapshotStore::FreshLocked(std::uint64_t needed, std::chrono::steady_clock::time_point now) {
  if (!current_ || !up_ || fresh_as_of_ < needed) return false;
  // Age alone makes no reader wait: the old snapshot is still handed out while a new walk is asked
  // for in the background.
  if (now - current_->taken >= refresh_interval_ && !walking_) WantWalkLocked();
  return true;
}

std::shared_ptr<const Snapshot> SnapshotStore::Current(Error* error) {
  std::unique_lock lock(mutex_);
  // The answer must have seen every invalidation made before this call.
  const std::uint64_t needed = invalidations_;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (FreshLocked(needed, now)) return current_;
    if (walking_) {
      walked_.wait(lock, [&] { return !walking_; });
      if (!up_) {
        if (error) *error = last_error_;
        return nullptr;
      }
      continue;  // a walk that began before this call may not be enough: look again
    }
    if (RecentlyFailed(now)) {
      if (error) *error = last_error_;
      return nullptr;
    }
    if (!WalkLocked(lock, error)) return nullptr;
  }
}

SnapshotStore::Reading SnapshotStore::Read() {
  std::unique_lock lock(mutex_);
  const std::uint64_t needed = invalidations_;
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (FreshLocked(needed, now)) return {current_, true, true, {}};
    if (RecentlyFailed(now)) return {current_, false, false, last_error_};
    // The walk is made by the store's thread, so it goes on when this reader stops waiting.
    if (!walking_) WantWalkLocked();
    const std::uint64_t walks = walks_;
    // Waits for the count and not for walking_, which can still be false while the refresher is
    // waking up. When the time is up, the older snapshot is returned as not fresh, or null if no
    // walk has succeeded yet.
    if (!walked_.wait_until(lock, deadline, [&] { return walks_ != walks; })) {
      return {current_, false, up_, up_ ? Error{} : last_error_};
    }
  }
}

std::shared_ptr<const Snapshot> SnapshotStore::Peek() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void SnapshotStore::Invalidate() {
  std::lock_guard lock(mutex_);
  // Starts no walk by itself; calls to Current or Read made from now on need a walk that began
  // later.
  ++invalidations_;
}

bool SnapshotStore::up() const {
  std::lock_guard lock(mutex_);
  return up_;
}

std::uint64_t SnapshotStore::walks() const {
  std::lock_guard lock(mutex_);
  return walks_;
}

}  // namespace dmiweb
