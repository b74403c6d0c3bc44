// Group sync of the alert log. A caller appends its line with one write and hands the open
// file over; one thread of the library's own makes everything handed over durable, one
// fdatasync per file per batch, so a burst of alerts costs a sync or two rather than one each
// and the caller never waits on the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace amslib {

class LogSync {
 public:
  LogSync() = default;
  ~LogSync();  // syncs everything in hand, then ends the thread
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // Takes `fd`, just written: the thread syncs and closes it. Starts the thread on first use.
  void Hand(int fd);

  // Returns once everything handed so far is synced: false when a sync failed since the
  // last Flush.
  bool Flush();

  // Syncs made so far (a sync covers every descriptor of one file in its batch).
  std::uint64_t syncs() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;       // the thread: something handed, or stopping
  std::condition_variable synced_;     // Flush: the batch in work is done
  std::vector<int> handed_;            // guarded by mutex_: not yet taken by the thread
  std::uint64_t handed_count_ = 0;     // guarded by mutex_: descriptors handed in all
  std::uint64_t synced_count_ = 0;     // guarded by mutex_: of those, synced (or failed)
  std::uint64_t syncs_ = 0;            // guarded by mutex_
  bool failed_ = false;                // guarded by mutex_: a sync failed since the last Flush
  bool stopping_ = false;              // guarded by mutex_
  std::thread thread_;                 // started under mutex_ by the first Hand
};

}  // namespace amslib
