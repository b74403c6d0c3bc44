// What one table walk costs inside the instrumentation's process: every attribute one
// CiRequest, answered by a worker thread that waits on a Win32 event as the service's main
// loop does, the answer handed back through a parked wait. Against the same walk answered in
// the calling thread, the difference is the price of the hand-offs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "dmiapi.h"
#include "dmiapi/src/block_extent.h"
#include "dmiapi/src/exchange.h"
#include "servicelayer/testing/fixed_table_ci.h"
#include "win32/parking.h"
#include "windows.h"

namespace {

using dmiapi::Exchange;
using dmiapi::ExchangeBuffers;
using dmiapi::KeySlot;
using sl::testing::FixedTableCi;

constexpr std::int32_t kDevices = 512;

std::uint32_t NoReply(void*) { return 0; }

std::vector<KeySlot> Key() { return {{1, 5, {}}}; }
std::vector<KeySlot> Attributes() { return {{2, 5, {}}, {3, 8, {}}, {8, 6, {}}}; }

struct Buffers {
  Buffers() {
    dmiapi::RegisterBlock(buffers.request.data(), buffers.request.size());
    dmiapi::RegisterBlock(buffers.reply.data(), buffers.reply.size());
  }
  ~Buffers() {
    dmiapi::UnregisterBlock(buffers.request.data());
    dmiapi::UnregisterBlock(buffers.reply.data());
  }
  ExchangeBuffers buffers;
};

void Walk(benchmark::State& state, Exchange& exchange) {
  std::size_t values = 0;
  for (auto _ : state) {
    std::vector<dmiapi::RowOut> rows;
    exchange.Walk(5, Key(), Attributes(), kDevices + 1, &rows);
    values += rows.size() * 4;
  }
  state.counters["values_per_s"] =
      benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}

void BM_WalkAnsweredInTheCallingThread(benchmark::State& state) {
  Buffers buffers;
  FixedTableCi ci = FixedTableCi::Sample(kDevices);
  Exchange exchange(1, DmiHandleOf(&NoReply), &buffers.buffers,
                    [&ci](std::uint8_t* request) { return ci.Answer(request); });
  Walk(state, exchange);
}
BENCHMARK(BM_WalkAnsweredInTheCallingThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker side of the service in miniature: one request slot, an event, a main loop.
struct Worker {
  explicit Worker(FixedTableCi* table) : ci(table) {
    request_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread([this] {
      for (;;) {
        WaitForSingleObject(request_event, INFINITE);
        ResetEvent(request_event);
        std::uint8_t* request = pending.exchange(nullptr, std::memory_order_acquire);
        if (request == nullptr) {
          if (stopping.load()) return;
          continue;
        }
        status.store(ci->Answer(request), std::memory_order_relaxed);
        replied.store(true, std::memory_order_seq_cst);
        answered.Wake();
      }
    });
  }
  ~Worker() {
    stopping.store(true);
    SetEvent(request_event);
    thread.join();
    CloseHandle(request_event);
  }
  std::uint32_t Deliver(std::uint8_t* request) {
    answered.Arm();
    replied.store(false, std::memory_order_seq_cst);
    pending.store(request, std::memory_order_release);
    SetEvent(request_event);
    for (;;) {
      answered.Arm();
      if (replied.load(std::memory_order_seq_cst)) break;
      answered.Wait(std::nullopt, &spin);
    }
    return status.load(std::memory_order_relaxed);
  }

  FixedTableCi* ci;
  HANDLE request_event;
  std::atomic<std::uint8_t*> pending{nullptr};
  std::atomic<std::uint32_t> status{0};
  std::atomic<bool> replied{false}, stopping{false};
  win32::Parker answered;
  win32::SpinBudget spin;
  std::thread thread;
};

void BM_WalkAnsweredByAWorkerThread(benchmark::State& state) {
  Buffers buffers;
  FixedTableCi ci = FixedTableCi::Sample(kDevices);
  Worker worker(&ci);
  Exchange exchange(1, DmiHandleOf(&NoReply), &buffers.buffers,
                    [&worker](std::uint8_t* request) { return worker.Deliver(request); });
  Walk(state, exchange);
}
BENCHMARK(BM_WalkAnsweredByAWorkerThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
