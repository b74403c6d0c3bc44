/*
 * Submit parks a batch under the mutex and wakes the thread, Work stores it and raises the
 * eventfd, and Take collects the result on the loop's side. One slot holds the batch and one the
 * result, so Submit must wait until Take has returned the previous batch.
 */
#include "servicelayer/dmisl/history_writer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace sl::dmisl {

HistoryWriter::HistoryWriter(EventHistory* history)
    : history_(history), ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  thread_ = std::thread([this] { Work(); });
}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void HistoryWriter::Submit(std::vector<Entry> batch) {
  busy_ = true;
  {
    std::lock_guard lock(mutex_);
    batch_ = std::move(batch);
    batch_given_ = true;
  }
  wake_.notify_one();
}

std::optional<HistoryWriter::Stored> HistoryWriter::Take() {
  std::uint64_t count;
  while (::read(ready_.get(), &count, sizeof count) > 0) {
  }
  std::lock_guard lock(mutex_);
  if (!stored_) return std::nullopt;
  std::optional<Stored> stored = std::move(stored_);
  stored_.reset();
  busy_ = false;
  return stored;
}

void HistoryWriter::Work() {
  for (;;) {
    std::vector<Entry> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return batch_given_ || stopping_; });
      // The batch is tested before the stop, so one given just before destruction is still stored.
      if (!batch_given_) return;
      batch = std::move(batch_);
      batch_given_ = false;
    }
    std::vector<EventRecord> records;
    records.reserve(batch.size());
    for (const Entry& entry : batch) records.push_back(entry.record);
    // The mutex is free during the store, so Submit and Take don't wait for it.
    auto sequences = history_->AppendAll(records);
    {
      std::lock_guard lock(mutex_);
      stored_ = Stored{std::move(batch), std::move(sequences)};
    }
    // Written after stored_ is set, so a loop woken by the descriptor finds the result.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(ready_.get(), &one, sizeof one);
  }
}

}  // namespace sl::dmisl
