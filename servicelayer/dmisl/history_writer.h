// Group commit of the event history: the poll loop hands over every indication that has
// come since the last batch, and one thread of its own stores them in one transaction with
// one sync while the loop goes on reading. A batch is answered only once it is durable.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "servicelayer/store/event_history.h"
#include "servicelayer/wire/socket.h"

namespace sl::dmisl {

class HistoryWriter {
 public:
  struct Entry {
    int connection = 0;  // who is answered
    nlohmann::json request_id;
    EventRecord record;
  };
  struct Stored {
    std::vector<Entry> entries;
    Result<std::vector<int64_t>> sequences;  // one per entry, in order
  };

  explicit HistoryWriter(EventHistory* history);
  ~HistoryWriter();  // finishes the batch in hand; its answer is dropped
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // The poll loop's side (one thread): a batch is given only while none is in hand.
  bool busy() const { return busy_; }
  void Submit(std::vector<Entry> batch);
  // Readable once the batch in hand is stored (or failed).
  int ready_fd() const { return ready_.get(); }
  // The finished batch, when there is one; the writer is free again after it.
  std::optional<Stored> Take();

 private:
  void Work();

  EventHistory* history_;
  bool busy_ = false;  // the loop thread's alone
  wire::Fd ready_;     // eventfd

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> batch_;       // guarded by mutex_: given, not yet taken by the thread
  bool batch_given_ = false;       // guarded by mutex_
  std::optional<Stored> stored_;   // guarded by mutex_
  bool stopping_ = false;          // guarded by mutex_
  std::thread thread_;
};

}  // namespace sl::dmisl
