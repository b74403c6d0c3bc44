// Fetches the table a walk will reach next while the walk is still in the current one, on a
// thread of its own with a session of its own: a cold walk then waits for dmisl only once.
//
// Concurrency: Request and Take are called by the agent's thread; the fetch thread owns its
// connection. `mutex_` guards the queue, the job in progress and the finished tables.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/connection.h"
#include "tools/dmisnmp/table_fetch.h"

namespace dmisnmp {

class Prefetcher {
 public:
  explicit Prefetcher(ntorsa::manager::Session::Options options);
  ~Prefetcher();
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Fetch `group` of the component `model` describes, unless it is asked for already.
  void Request(std::shared_ptr<const ntorsa::manager::ComponentInfo> model, std::int32_t group);

  // The table fetched for that group: waits while it is being fetched; nullopt when it was not
  // asked for (or no longer), or its fetch failed. A job not yet started is dropped.
  std::optional<Table> Take(std::int32_t component, std::int32_t group);

 private:
  using Id = std::pair<std::int32_t, std::int32_t>;
  static constexpr std::size_t kMaxKept = 64;
  struct Job {
    Id id;
    std::shared_ptr<const ntorsa::manager::ComponentInfo> model;
  };
  void Run();

  Connection connection_;  // the fetch thread's alone
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;                   // guarded by mutex_
  std::optional<Id> running_;               // guarded by mutex_
  std::map<Id, std::optional<Table>> done_;  // guarded by mutex_; nullopt: failed
  bool stop_ = false;                       // guarded by mutex_
  std::thread thread_;                      // last: starts once the rest is made
};

}  // namespace dmisnmp
