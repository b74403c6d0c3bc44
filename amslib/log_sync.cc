#include "amslib/log_sync.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace amslib {
namespace {

constexpr std::chrono::milliseconds kQuietPause(1);
constexpr std::chrono::milliseconds kLongestGather(50);

}  // namespace

OpenFile::~OpenFile() { ::close(fd_); }

LogSync::~LogSync() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogSync::Hand(std::shared_ptr<OpenFile> file) {
  bool idle;
  {
    std::lock_guard lock(mutex_);
    if (handed_.empty() || handed_.back() != file) handed_.push_back(std::move(file));
    ++handed_count_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    idle = idle_;
  }
  // Only a thread waiting for work is woken; one at work takes this with its next batch.
  if (idle) wake_.notify_one();
}

bool LogSync::Flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = handed_count_;
  synced_.wait(lock, [&] { return synced_count_ >= target; });
  bool ok = !failed_;
  failed_ = false;
  return ok;
}

std::uint64_t LogSync::syncs() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

void LogSync::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    idle_ = true;
    wake_.wait(lock, [this] { return !handed_.empty() || stopping_; });
    idle_ = false;
    if (handed_.empty()) return;  // stopping, with nothing left to sync
    // A burst of alerts shares one sync, and its writes do not meet a sync that holds the
    // log's last page (on a busy disk that stalls a write for the whole sync): the sync waits
    // for a pause in the alerts, or for kLongestGather at most.
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      const std::uint64_t seen = handed_count_;
      wake_.wait_for(lock, kQuietPause, [this] { return stopping_; });
      if (stopping_ || handed_count_ == seen ||
          std::chrono::steady_clock::now() - began >= kLongestGather) {
        break;
      }
    }
    std::vector<std::shared_ptr<OpenFile>> batch;
    batch.swap(handed_);
    const std::uint64_t upto = handed_count_;
    lock.unlock();
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    bool ok = true;
    for (const std::shared_ptr<OpenFile>& file : batch) {
      if (::fdatasync(file->fd()) != 0) {
        // The caller was told the alert was written; the disk failing it later is on record.
        ::syslog(LOG_ERR | LOG_USER, "amslib: the alert log could not be synced to disk: %s",
                 std::strerror(errno));
        ok = false;
      }
    }
    const std::uint64_t syncs = batch.size();
    batch.clear();  // a file the library has let go is closed here
    lock.lock();
    syncs_ += syncs;
    synced_count_ = upto;
    failed_ = failed_ || !ok;
    synced_.notify_all();
  }
}

}  // namespace amslib
