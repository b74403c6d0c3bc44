/*
 * Keeps the latest table of each served group in memory and refreshes it on a thread of its own.
 * Keep sets which groups exist, Ahead queues those wanted soon, and Latest hands out a shared
 * table or null, after which the caller fetches for itself. Run takes queued groups first, then
 * those due while requests are recent enough. One mutex guards the shared state but is released
 * during a fetch, and changed_ wakes both Run and callers waiting in Latest.
 */
#include "tools/dmisnmp/table_keeper.h"

#include <algorithm>
#include <set>

namespace dmisnmp {

namespace mgr = ntorsa::manager;

TableKeeper::TableKeeper(mgr::Session::Options options, std::chrono::milliseconds refresh,
                         std::chrono::milliseconds keep)
    : refresh_(refresh),
      keep_(keep),
      connection_(std::move(options)),
      last_asked_(Clock::now()),
      thread_([this] { Run(); }) {}

TableKeeper::~TableKeeper() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that Run cannot miss it between its check and its wait. The join
    // lasts until a fetch in progress has ended.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool TableKeeper::Keeping(Clock::time_point now) const {
  // A keep_ of zero turns periodic refreshing off; Run then fetches only what Ahead queues.
  return keep_.count() > 0 && now - last_asked_ <= keep_;
}

bool TableKeeper::Recent(const Entry& entry, Clock::time_point now) const {
  return entry.table != nullptr && now - entry.table->fetched < refresh_;
}

void TableKeeper::Keep(const std::vector<std::shared_ptr<const mgr::ComponentInfo>>& models) {
  std::set<std::int32_t> kept;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    for (const auto& model : models) {
      kept.insert(model->id);
      // Ids sort by component, then group, so a component's entries are adjacent and begin at or
      // after {id, 0}.
      auto first = entries_.lower_bound(Id{model->id, 0});
      bool known = first != entries_.end() && first->first.first == model->id;
      // Models are compared by pointer: the same object leaves the entries and their tables as
      // they are.
      if (known && first->second.model == model) continue;
      if (known) {  // installed anew: what is kept, or being fetched, is of the old model
        ++generation_[model->id];
        while (first != entries_.end() && first->first.first == model->id) {
          first = entries_.erase(first);
        }
      }
      for (const mgr::GroupInfo& group : model->groups) {
        if (group.id <= 0) continue;
        GroupLayout layout = LayoutOf(group);
        if (!layout.served()) continue;
        std::optional<Clock::time_point> due;
        if (keep_.count() > 0) due = now;
        entries_[Id{model->id, group.id}] = Entry{model, std::move(layout), nullptr, due};
        added = true;
      }
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
      // A table already handed out outlives its entry through the caller's shared_ptr.
      it = kept.count(it->first.first) == 0 ? entries_.erase(it) : std::next(it);
    }
    for (auto it = generation_.begin(); it != generation_.end();) {
      it = kept.count(it->first) == 0 ? generation_.erase(it) : std::next(it);
    }
  }
  if (added) changed_.notify_all();
}

void TableKeeper::Ahead(const std::vector<Id>& ids) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces what was still queued, so an earlier walk's leftovers are not fetched.
    ahead_.assign(ids.begin(), ids.end());
  }
  changed_.notify_all();
}

std::shared_ptr<const Table> TableKeeper::Latest(Id id, std::chrono::milliseconds max_age) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto now = Clock::now();
  // Run may be in an untimed wait since the keep period lapsed. It cannot look again before
  // last_asked_ is updated, because the lock is still held.
  if (keep_.count() > 0 && !Keeping(now)) changed_.notify_all();  // asked again
  last_asked_ = now;
  auto usable = [&]() -> std::shared_ptr<const Table> {
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.table == nullptr) return nullptr;
    // The comparison is strict, so a max_age of zero accepts no table.
    if (!(Clock::now() - found->second.table->fetched < max_age)) return nullptr;
    return found->second.table;
  };
  // Waits for a fetch of it only when there is nothing to serve meanwhile.
  changed_.wait(lock, [&] { return running_ != id || usable() != nullptr; });
  auto table = usable();
  // The caller fetches it now: not again here.
  if (table == nullptr) ahead_.erase(std::remove(ahead_.begin(), ahead_.end(), id), ahead_.end());
  return table;
}

void TableKeeper::Invalidate(std::int32_t component) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marks a fetch in progress as outdated: Run compares the number it noted before fetching and
    // discards the result if it differs.
    ++generation_[component];
    auto now = Clock::now();
    for (auto it = entries_.lower_bound(Id{component, 0});
         it != entries_.end() && it->first.first == component; ++it) {
      it->second.table.reset();
      if (keep_.count() > 0) it->second.due = now;
    }
  }
  changed_.notify_all();
}

std::uint64_t TableKeeper::fetches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetches_;
}

void TableKeeper::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return;
    auto now = Clock::now();
    // What a walk is coming to first, in its order; then, while kept current, the first due
    // in OID order.
    auto next = entries_.end();
    while (next == entries_.end() && !ahead_.empty()) {
      auto found = entries_.find(ahead_.front());
      ahead_.pop_front();
      // A queued id without an entry, or with a table younger than refresh_, is dropped and the
      // next one tried.
      if (found != entries_.end() && !Recent(found->second, now)) next = found;
    }
    std::optional<Clock::time_point> earliest;
    if (next == entries_.end() && Keeping(now)) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.due) continue;
        if (*it->second.due <= now) {
          next = it;
          break;
        }
        if (!earliest || *it->second.due < *earliest) earliest = it->second.due;
      }
    }
    if (next == entries_.end()) {
      // Nothing asked for: sleep until asked (or, kept current, until the next is due).
      if (earliest) {
        // Also wakes when the keep period ends: last asked at 0 s with 60 s to keep, a table due
        // at 70 s gives a wake-up at 60 s.
        changed_.wait_until(lock, std::min(*earliest, last_asked_ + keep_));
      } else {
        changed_.wait(lock);
      }
      continue;  // something may have changed meanwhile
    }
    Id id = next->first;
    auto model = next->second.model;  // keeps the layout's group alive while unlocked
    GroupLayout layout = next->second.layout;
    std::uint64_t generation = generation_[id.first];
    running_ = id;
    // Requests are not held up by a slow fetch. Keep may erase the entry meanwhile, so `next` is
    // not used again and the entry is looked up anew.
    lock.unlock();
    std::optional<Table> table = FetchTable(connection_, id.first, layout);
    lock.lock();
    running_.reset();
    ++fetches_;
    auto entry = entries_.find(id);
    // An entry rebuilt for another model must not receive rows read with the old layout.
    if (entry != entries_.end() && entry->second.model == model) {
      bool kept = keep_.count() > 0;
      if (generation_[id.first] != generation) {
        if (kept) entry->second.due = Clock::now();  // changed while it was fetched: again
      } else if (table) {
        entry->second.table = std::make_shared<const Table>(std::move(*table));
        // Counts from the start of the fetch: with a 10 s refresh and a 3 s fetch, the next is due
        // 7 s after this one ends.
        if (kept) entry->second.due = entry->second.table->fetched + refresh_;
      } else if (kept) {
        entry->second.due = Clock::now() + kRetry;  // what is kept ages out meanwhile
      }
    }
    // Sent after a failure too, so that a caller waiting in Latest stops waiting and gets null.
    changed_.notify_all();
  }
}

}  // namespace dmisnmp
