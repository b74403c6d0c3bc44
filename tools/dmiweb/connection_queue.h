// The pool that answers dmiweb's connections, in place of cpp-httplib's own, whose queue of
// accepted connections has no end. Here a fixed number of threads each serve one connection at
// a time, at most `max_waiting` accepted connections wait for one, and a connection accepted
// past that is closed at once, so a crowd of clients costs a bounded number of sockets.
//
// The library hands the pool only an opaque task per connection. A refused task is still run,
// on the accepting thread, with Refusing() true: the server then closes its socket unserved.
// Tasks run by the pool's threads can ask Crowded() whether others wait, and give their thread
// back early when they have nothing to do; CrowdSignal() is readable while Crowded() holds, so
// a task can sleep in poll until its own socket or the crowd needs it.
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
  // Whether, seen from one of the pool's threads, connections wait for a thread (or the
  // pool stops): either way a connection with nothing to do gives its thread back.
  static bool Crowded();
  // A descriptor that polls readable while Crowded() holds; -1 outside the pool's threads.
  static int CrowdSignal();

 private:
  void Work();
  // Raises or lowers the signal to `crowded`; under mutex_.
  void Signal(bool crowded);

  const std::size_t max_waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::size_t idle_ = 0;                       // threads waiting for a task; guarded by mutex_
  // Whether a connection waits that no idle thread is about to take, or the pool stops:
  // written under mutex_ with the eventfd behind it, read by the pool's threads without it.
  std::atomic<bool> crowded_{false};
  int signal_fd_ = -1;
  std::vector<std::thread> threads_;
};

}  // namespace dmiweb
