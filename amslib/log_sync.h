// Group sync of the alert log. A caller appends its line with one write and hands the file
// over; one thread of the library's own makes everything handed over durable, one
// fdatasync per file per batch, so a burst of alerts costs a sync or two rather than one each
// and the caller never waits on the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace amslib {

// An open file, closed when the last holder lets it go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class LogSync {
 public:
  LogSync() = default;
  ~LogSync();  // syncs everything in hand, then ends the thread
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // `file` was just written: the thread syncs it. Starts the thread on first use.
  void Hand(std::shared_ptr<OpenFile> file);

  // Returns once everything handed so far is synced: false when a sync failed since the
  // last Flush.
  bool Flush();

  // Syncs made so far (one per file per batch).
  std::uint64_t syncs() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the thread: something handed, or stopping
  std::condition_variable synced_;   // Flush: the batch in work is done
  // Guarded by mutex_: handed, not yet taken by the thread; a file handed again in a row is
  // kept once.
  std::vector<std::shared_ptr<OpenFile>> handed_;
  std::uint64_t handed_count_ = 0;   // guarded by mutex_: hands in all
  std::uint64_t synced_count_ = 0;   // guarded by mutex_: of those, synced (or failed)
  std::uint64_t syncs_ = 0;          // guarded by mutex_
  bool failed_ = false;              // guarded by mutex_: a sync failed since the last Flush
  bool stopping_ = false;            // guarded by mutex_
  bool idle_ = false;                // guarded by mutex_: the thread waits for work
  std::thread thread_;               // started under mutex_ by the first Hand
};

}  // namespace amslib
