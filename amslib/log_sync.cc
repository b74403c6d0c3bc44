#include "amslib/log_sync.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace amslib {
namespace {

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator==(const FileIdentity&) const = default;
};

// Syncs each file of `batch` once, through its newest descriptor (a sync flushes what every
// descriptor of that file wrote), and closes them all. False when a sync failed.
bool SyncAndClose(const std::vector<int>& batch, std::uint64_t* syncs) {
  std::vector<FileIdentity> files(batch.size());
  std::vector<bool> known(batch.size(), false);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    struct stat status {};
    if (::fstat(batch[i], &status) == 0) {
      files[i] = {status.st_dev, status.st_ino};
      known[i] = true;
    }
  }
  bool ok = true;
  for (std::size_t i = batch.size(); i-- > 0;) {
    bool newer_of_same_file = false;
    for (std::size_t j = i + 1; j < batch.size() && known[i]; ++j) {
      newer_of_same_file = newer_of_same_file || (known[j] && files[j] == files[i]);
    }
    if (newer_of_same_file) continue;
    ++*syncs;
    if (::fdatasync(batch[i]) != 0) {
      // The caller was told the alert was written; the disk failing it later is on record.
      ::syslog(LOG_ERR | LOG_USER, "amslib: the alert log could not be synced to disk: %s",
               std::strerror(errno));
      ok = false;
    }
  }
  for (int fd : batch) ::close(fd);
  return ok;
}

}  // namespace

LogSync::~LogSync() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogSync::Hand(int fd) {
  {
    std::lock_guard lock(mutex_);
    handed_.push_back(fd);
    ++handed_count_;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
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
    wake_.wait(lock, [this] { return !handed_.empty() || stopping_; });
    if (handed_.empty()) return;  // stopping, with nothing left to sync
    std::vector<int> batch;
    batch.swap(handed_);
    const std::uint64_t upto = handed_count_;
    std::uint64_t syncs = 0;
    lock.unlock();
    bool ok = SyncAndClose(batch, &syncs);
    lock.lock();
    syncs_ += syncs;
    synced_count_ = upto;
    failed_ = failed_ || !ok;
    synced_.notify_all();
  }
}

}  // namespace amslib
