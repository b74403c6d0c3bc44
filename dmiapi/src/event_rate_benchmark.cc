// Events stored per second when 512 disks predict at once: this process stands where the
// service does and hands dmisl 512 indications through DmiIndicate in a row, and an
// iteration ends when the last block is released, that is when all 512 are durable in the
// history (group commit, synchronous=FULL).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dmiapi.h"
#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/testing/processes.h"

namespace {

using namespace sl::testing;

std::atomic<int> released{0};

void Release(void* block) {
  delete[] static_cast<std::uint8_t*>(block);
  released.fetch_add(1, std::memory_order_release);
}

void BM_IndicationsStoredDurably(benchmark::State& state) {
  static ServiceLayerDaemon daemon("dmisl_events_bench");  // dmiapi reads settings once
  const int disks = static_cast<int>(state.range(0));
  auto sample = SampleIndication(1, 1, 32, DmiHandleOf(&Release));
  // The first indication starts the delivery thread (and is spooled, as nothing is connected
  // yet); the measured ones find the connection up.
  {
    auto* block = new std::uint8_t[sample.size()];
    std::memcpy(block, sample.data(), sample.size());
    int before = released.load();
    if (DmiIndicate(block) != 0) delete[] block;
    while (released.load(std::memory_order_acquire) == before) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  for (auto _ : state) {
    int before = released.load();
    for (int disk = 1; disk <= disks; ++disk) {
      auto* block = new std::uint8_t[sample.size()];
      std::memcpy(block, sample.data(), sample.size());
      std::memcpy(block + 216, &disk, 4);  // the event state key: the disk's row
      if (DmiIndicate(block) != 0) {
        delete[] block;
        state.SkipWithError("DmiIndicate refused a block");
        return;
      }
    }
    while (released.load(std::memory_order_acquire) < before + disks) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  state.SetItemsProcessed(state.iterations() * disks);
  state.counters["events_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * disks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IndicationsStoredDurably)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
