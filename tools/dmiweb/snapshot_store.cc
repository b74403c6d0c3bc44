#include "tools/dmiweb/snapshot_store.h"

#include <chrono>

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
  Tables tables;
  std::vector<std::string> problems;
  for (const std::string& class_name : WalkedClasses()) {
    const GroupSchema* group = schema_.FindClass(class_name);
    if (!group) continue;
    std::vector<RowCells> rows;
    Error table_error;
    if (!source_->Table(schema_.id, group->id, &rows, &table_error)) {
      if (table_error.status == kUnreachable) {
        source_.reset();
        *error = table_error;
        return false;
      }
      // The component was uninstalled or reinstalled: look it up again next time.
      if (table_error.status == ntorsa::manager::kComponentNotFound) have_schema_ = false;
      problems.push_back("group " + std::to_string(group->id) + " (" + group->name +
                         "): " + table_error.Text());
      continue;
    }
    tables.by_class[class_name] = std::move(rows);
  }
  if (tables.by_class.empty() && !problems.empty()) {
    *error = {ntorsa::manager::kNotRegistered, problems.front()};
    return false;
  }
  *snapshot = BuildSnapshot(schema_, tables);
  snapshot->problems = std::move(problems);
  snapshot->taken = std::chrono::steady_clock::now();
  snapshot->taken_ms = NowMs();
  snapshot->walk_seconds = std::chrono::duration<double>(snapshot->taken - started).count();
  snapshot->metrics_text = SnapshotMetrics(*snapshot);
  return true;
}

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

SnapshotStore::SnapshotStore(Walker walker, std::chrono::milliseconds refresh_interval)
    : walker_(std::move(walker)), refresh_interval_(refresh_interval) {}

std::shared_ptr<const Snapshot> SnapshotStore::Current(Error* error) {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    bool fresh =
        current_ && fresh_as_of_ == invalidations_ && now - current_->taken < refresh_interval_;
    if (fresh) return current_;
    if (walking_) {
      walked_.wait(lock, [&] { return !walking_; });
      // The walk just made is as fresh as this caller can ask for, even if another
      // invalidation came meanwhile: the next caller walks for that one.
      if (up_ && current_) return current_;
      if (error) *error = last_error_;
      return current_;
    }
    if (!up_ && walks_ > 0 && now - failed_at_ < kRetryAfterFailure) {
      if (error) *error = last_error_;
      return current_;
    }
    walking_ = true;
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
    }
    walked_.notify_all();
    if (!ok && error) *error = walk_error;
    return current_;
  }
}

std::shared_ptr<const Snapshot> SnapshotStore::Peek() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void SnapshotStore::Invalidate() {
  std::lock_guard lock(mutex_);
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
