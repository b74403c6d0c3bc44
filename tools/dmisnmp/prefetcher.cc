/*
 * Runs table fetches on a background thread: Request queues a job, Run fetches it and files the
 * result in done_, and Take removes it. The condition variable serves both directions, waking Run
 * for work and Take for a finished fetch.
 */
#include "tools/dmisnmp/prefetcher.h"

#include <algorithm>

namespace dmisnmp {

namespace mgr = ntorsa::manager;

Prefetcher::Prefetcher(mgr::Session::Options options)
    : connection_(std::move(options)), thread_([this] { Run(); }) {}

Prefetcher::~Prefetcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that Run cannot miss it between testing its condition and going to
    // sleep. A fetch in progress still finishes before join returns.
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Prefetcher::Request(std::shared_ptr<const mgr::ComponentInfo> model, std::int32_t group) {
  Id id{model->id, group};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A failed fetch also counts as done until Take removes it.
    if (running_ == id || done_.count(id) != 0) return;
    if (std::any_of(queue_.begin(), queue_.end(), [&](const Job& job) { return job.id == id; })) {
      return;
    }
    queue_.push_back(Job{id, std::move(model)});
  }
  changed_.notify_all();
}

std::optional<Table> Prefetcher::Take(std::int32_t component, std::int32_t group) {
  Id id{component, group};
  std::unique_lock<std::mutex> lock(mutex_);
  auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const Job& job) { return job.id == id; });
  if (queued != queue_.end()) {
    queue_.erase(queued);  // the caller fetches it now itself
    return std::nullopt;
  }
  // The fetch ends within the session's time-out.
  changed_.wait(lock, [&] { return running_ != id; });
  auto found = done_.find(id);
  if (found == done_.end()) return std::nullopt;
  return std::move(done_.extract(found).mapped());
}

void Prefetcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    running_ = job.id;
    // Fetching without the lock lets Request and Take go on meanwhile.
    lock.unlock();
    std::optional<Table> table;
    if (const mgr::GroupInfo* group = job.model->FindGroup(job.id.second)) {
      table = FetchTable(connection_, job.id.first, LayoutOf(*group));
    }
    lock.lock();
    // What nobody takes does not pile up: a walk's worth of tables at most.
    if (done_.size() >= kMaxKept) done_.erase(done_.begin());
    done_[job.id] = std::move(table);
    running_.reset();
    changed_.notify_all();
  }
}

}  // namespace dmisnmp
