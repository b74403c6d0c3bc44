// The pool that answers dmiweb's connections, in place of cpp-httplib's own, whose queue of
// accepted connections has no end. Here a fixed number of threads each serve one connection at
// a time, at most `max_waiting` accepted connections wait for one, and a connection accepted
// past that is closed at once, so a crowd of clients costs a bounded number of sockets.
//
// The library hands the pool only an opaque task per connection. A refused task is still run,
// on the accepting thread, with Refusing() true: the server then closes its socket unserved.
// Tasks run by the pool's threads can ask Crowded() whether others wait, and give their thread
// back early when they have nothing to do.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dmiweb {

class ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(std::size_t threads, std::size_t max_waiting);
  ~ConnectionQueue() override;

  void enqueue(std::function<void()> task) override;
  // Runs what waits, then ends the threads.
  void shutdown() override;

  // Whether the task running on this thread was refused and is to close its connection.
  static bool Refusing();
  // Whether, seen from one of the pool's threads, connections wait for a thread.
  static bool Crowded();

 private:
  void Work();

  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  // waiting_.size(), written under mutex_, read by the pool's threads without it: a hint.
  std::atomic<std::size_t> waiting_count_{0};
  std::vector<std::thread> threads_;
};

}  // namespace dmiweb
