// Fetches the served tables of the installed components on a thread of its own with a session
// of its own, so that a walk finds the table it comes to already fetched and never waits for
// dmisl. What it fetches is asked for: when a walk comes to a table it has to fetch, the
// tables after it (Ahead) are fetched meanwhile, each once; when nobody asks, nothing is
// fetched and the thread sleeps. With `keep` (off by default) the tables are also kept
// current for that long after the last request: fetched again once `refresh` old and at once
// after Invalidate (a set, an event of its component), at the cost of a whole walk of dmisl
// and the instrumentation each time.
//
// Concurrency: Keep, Ahead, Latest and Invalidate are called by the agent's thread; the fetch
// thread owns its connection. `mutex_` guards the entries, the queue and the generations. A
// published Table is never changed again: readers share it through the shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/connection.h"
#include "tools/dmisnmp/layout.h"
#include "tools/dmisnmp/table_fetch.h"

namespace dmisnmp {

class TableKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::pair<std::int32_t, std::int32_t>;  // component, group

  // A table younger than `refresh` is not fetched again; `keep` 0: nothing kept current.
  TableKeeper(ntorsa::manager::Session::Options options, std::chrono::milliseconds refresh,
              std::chrono::milliseconds keep = std::chrono::milliseconds(0));
  ~TableKeeper();
  TableKeeper(const TableKeeper&) = delete;
  TableKeeper& operator=(const TableKeeper&) = delete;

  // The components whose served tables may be fetched; the tables of any other are dropped. A
  // model not seen before (a component installed or installed anew) drops what was fetched.
  void Keep(const std::vector<std::shared_ptr<const ntorsa::manager::ComponentInfo>>& models);

  // A walk is coming to these tables, in this order: each not fetched within `refresh` is.
  void Ahead(const std::vector<Id>& ids);

  // The newest table of `id` fetched since the last Invalidate of its component, when it is
  // younger than `max_age`; while the fetch thread is fetching it, waits for that fetch (it
  // ends within the session's time-out). Null otherwise: the caller fetches it itself, and the
  // fetch thread, if it was yet to, no longer does.
  std::shared_ptr<const Table> Latest(Id id, std::chrono::milliseconds max_age);

  // The component's tables may have changed: the fetched ones are no longer served.
  void Invalidate(std::int32_t component);

  // Tables fetched so far (for the tests and the benchmark's eyes).
  std::uint64_t fetches() const;

 private:
  struct Entry {
    std::shared_ptr<const ntorsa::manager::ComponentInfo> model;  // keeps `layout` valid
    GroupLayout layout;
    std::shared_ptr<const Table> table;    // null: none valid yet
    std::optional<Clock::time_point> due;  // kept current: when it is to be fetched again
  };
  static constexpr std::chrono::seconds kRetry{1};  // after a failed fetch, when kept current
  bool Keeping(Clock::time_point now) const;        // mutex_ held
  bool Recent(const Entry& entry, Clock::time_point now) const;
  void Run();

  const std::chrono::milliseconds refresh_;
  const std::chrono::milliseconds keep_;
  Connection connection_;  // the fetch thread's alone
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Id, Entry> entries_;                       // guarded by mutex_
  std::deque<Id> ahead_;                              // guarded by mutex_; to fetch, in order
  std::map<std::int32_t, std::uint64_t> generation_;  // guarded by mutex_; by component
  std::optional<Id> running_;                         // guarded by mutex_
  Clock::time_point last_asked_;                      // guarded by mutex_; set by Latest
  std::uint64_t fetches_ = 0;                         // guarded by mutex_
  bool stop_ = false;                                 // guarded by mutex_
  std::thread thread_;                                // last: starts once the rest is made
};

}  // namespace dmisnmp
