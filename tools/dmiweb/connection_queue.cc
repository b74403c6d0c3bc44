/*
 * Hands tasks from the accepting thread to a fixed set of workers through one bounded deque.
 * Thread-local variables tell a task which thread it runs on, since the task itself takes no
 * arguments.
 */
#include "tools/dmiweb/connection_queue.h"

#include <utility>

namespace dmiweb {
namespace {

// The queue whose thread this is (null elsewhere), and whether a refused task runs here.
thread_local const std::atomic<std::size_t>* t_waiting = nullptr;
thread_local bool t_refusing = false;

}  // namespace

ConnectionQueue::ConnectionQueue(std::size_t threads, std::size_t max_waiting)
    : max_waiting_(max_waiting) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ConnectionQueue::~ConnectionQueue() { shutdown(); }

void ConnectionQueue::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Idle threads are not counted: each task passes through the deque, so a max_waiting of 0
    // refuses them all.
    if (!stopping_ && waiting_.size() < max_waiting_) {
      waiting_.push_back(std::move(task));
      waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
      ready_.notify_one();
      return;
    }
  }
  // Run outside the lock, on the caller's thread, also once shutdown has begun.
  t_refusing = true;
  task();
  t_refusing = false;
}

void ConnectionQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    // The destructor calls shutdown again; threads already joined are skipped.
    if (thread.joinable()) thread.join();
  }
}

bool ConnectionQueue::Refusing() { return t_refusing; }

bool ConnectionQueue::Crowded() {
  return t_waiting && t_waiting->load(std::memory_order_relaxed) > 0;
}

void ConnectionQueue::Work() {
  t_waiting = &waiting_count_;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      // Tested instead of stopping_, so tasks still queued at shutdown are run before the thread
      // ends.
      if (waiting_.empty()) break;
      task = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_count_.store(waiting_.size(), std::memory_order_relaxed);
    }
    task();
  }
  t_waiting = nullptr;
}

}  // namespace dmiweb
