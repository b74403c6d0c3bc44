#include "tools/dmiweb/connection_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace dmiweb {
namespace {

// The queue's signal as this thread sees it (null elsewhere), and whether a refused task runs
// here.
thread_local const std::atomic<bool>* t_crowded = nullptr;
thread_local int t_signal_fd = -1;
thread_local bool t_refusing = false;

}  // namespace

ConnectionQueue::ConnectionQueue(std::size_t threads, std::size_t max_waiting)
    : max_waiting_(max_waiting), signal_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

ConnectionQueue::~ConnectionQueue() {
  shutdown();
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

void ConnectionQueue::Signal(bool crowded) {
  if (crowded == crowded_.load(std::memory_order_relaxed)) return;
  crowded_.store(crowded, std::memory_order_relaxed);
  if (signal_fd_ < 0) return;
  std::uint64_t count = 1;
  // The eventfd is readable while its count is not 0: raised by a write, lowered by a read.
  ssize_t done = crowded ? ::write(signal_fd_, &count, sizeof count)
                         : ::read(signal_fd_, &count, sizeof count);
  (void)done;
}

void ConnectionQueue::enqueue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && waiting_.size() < max_waiting_) {
      waiting_.push_back(std::move(task));
      // An idle thread takes it at once: only a connection beyond them waits for one.
      if (waiting_.size() > idle_) Signal(true);
      ready_.notify_one();
      return;
    }
  }
  t_refusing = true;
  task();
  t_refusing = false;
}

void ConnectionQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    Signal(true);
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool ConnectionQueue::Refusing() { return t_refusing; }

bool ConnectionQueue::Crowded() { return t_crowded && t_crowded->load(std::memory_order_relaxed); }

int ConnectionQueue::CrowdSignal() { return t_signal_fd; }

void ConnectionQueue::Work() {
  t_crowded = &crowded_;
  t_signal_fd = signal_fd_;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      --idle_;
      if (waiting_.empty()) break;
      task = std::move(waiting_.front());
      waiting_.pop_front();
      if (!stopping_ && waiting_.size() <= idle_) Signal(false);
    }
    task();
  }
  t_crowded = nullptr;
  t_signal_fd = -1;
}

}  // namespace dmiweb
