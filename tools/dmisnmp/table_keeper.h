// Keeps every served table of the installed components fetched and current, on a thread of
// its own with a session of its own, so that a walk is answered from memory and never waits
// for dmisl: each table is fetched when it is first kept, again once it is `refresh` old, and
// at once after Invalidate (a set, an event of its component). Fetching again costs dmisl and
// the instrumentation a whole walk each time, so it pauses when nobody has asked for a table
// for `keep` (0: never pauses); the next request finds the tables aged and fetches as it goes,
// while the keeper catches up ahead of it.
//
// Concurrency: Keep, Latest and Invalidate are called by the agent's thread; the fetch thread
// owns its connection. `mutex_` guards the entries and the generations. A published Table is
// never changed again: readers share it through the shared_ptr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

  TableKeeper(ntorsa::manager::Session::Options options, std::chrono::milliseconds refresh,
              std::chrono::milliseconds keep);
  ~TableKeeper();
  TableKeeper(const TableKeeper&) = delete;
  TableKeeper& operator=(const TableKeeper&) = delete;

  // The components whose served tables are kept; the tables of any other are dropped. A model
  // not seen before (a component installed or installed anew) has its tables fetched again.
  void Keep(const std::vector<std::shared_ptr<const ntorsa::manager::ComponentInfo>>& models);

  // The newest table of `id` fetched since the last Invalidate of its component, when it is
  // younger than `max_age`; while the fetch thread is fetching it, waits for that fetch (it
  // ends within the session's time-out). Null otherwise: the caller fetches it itself.
  std::shared_ptr<const Table> Latest(Id id, std::chrono::milliseconds max_age);

  // The component's tables may have changed: the kept ones are no longer served, and are
  // fetched again first.
  void Invalidate(std::int32_t component);

 private:
  struct Entry {
    std::shared_ptr<const ntorsa::manager::ComponentInfo> model;  // keeps `layout` valid
    GroupLayout layout;
    std::shared_ptr<const Table> table;  // null: none valid yet
    Clock::time_point due;               // when it is to be fetched
  };
  static constexpr std::chrono::seconds kRetry{1};  // after a failed fetch
  void Run();

  const std::chrono::milliseconds refresh_;
  const std::chrono::milliseconds keep_;
  Connection connection_;  // the fetch thread's alone
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Id, Entry> entries_;                       // guarded by mutex_
  std::map<std::int32_t, std::uint64_t> generation_;  // guarded by mutex_; by component
  std::optional<Id> running_;                         // guarded by mutex_
  Clock::time_point last_asked_;                      // guarded by mutex_; set by Latest
  bool stop_ = false;                                 // guarded by mutex_
  std::thread thread_;                                // last: starts once the rest is made
};

}  // namespace dmisnmp
