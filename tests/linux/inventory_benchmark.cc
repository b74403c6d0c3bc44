// The service's discovery of 512 disks (16 adapters of 32) through the host source, its SG_IO
// answered by the simulated model, against the same machine simulated: what reading a host
// through sysfs and the generic nodes costs over the model itself. With and without building
// the machine (which for the host reads the sysfs tree).
#include <benchmark/benchmark.h>

#include "inventory/discovery.h"
#include "machine/machine.h"
#include "machine/testing/host_fixture.h"

namespace {

constexpr int kAdapters = 16;
constexpr int kDisksEach = 32;

void Discover(benchmark::State& state) {
  SCSITable table{};
  std::uint32_t result = DiscoverHardware(&table);
  if (result != DISCOVERY_OK) state.SkipWithError("discovery failed");
  benchmark::DoNotOptimize(result);
  ReleaseAdapterEntries(&table);
}

void BM_InventorySimulated(benchmark::State& state) {
  auto made = machine::MakeMachine(machine::testing::ManyDisks(kAdapters, kDisksEach));
  if (!made.ok()) return state.SkipWithError(made.error().c_str());
  machine::ScopedMachine in_place(made.value());
  for (auto _ : state) Discover(state);
  state.SetItemsProcessed(state.iterations() * kAdapters * kDisksEach);
}
BENCHMARK(BM_InventorySimulated)->Unit(benchmark::kMillisecond);

// The host: a sysfs tree of the same machine, its nodes answered by the model.
void BM_InventoryHost(benchmark::State& state) {
  machine::testing::SimulatedHost host(machine::testing::ManyDisks(kAdapters, kDisksEach));
  auto made = host.Make();
  if (!made) return state.SkipWithError(host.error().c_str());
  machine::ScopedMachine in_place(made);
  for (auto _ : state) Discover(state);
  state.SetItemsProcessed(state.iterations() * kAdapters * kDisksEach);
}
BENCHMARK(BM_InventoryHost)->Unit(benchmark::kMillisecond);

void BM_BuildAndInventorySimulated(benchmark::State& state) {
  std::string text = machine::testing::ManyDisks(kAdapters, kDisksEach);
  for (auto _ : state) {
    auto made = machine::MakeMachine(text);
    if (!made.ok()) return state.SkipWithError(made.error().c_str());
    machine::ScopedMachine in_place(made.value());
    Discover(state);
  }
  state.SetItemsProcessed(state.iterations() * kAdapters * kDisksEach);
}
BENCHMARK(BM_BuildAndInventorySimulated)->Unit(benchmark::kMillisecond);

void BM_BuildAndInventoryHost(benchmark::State& state) {
  machine::testing::SimulatedHost host(machine::testing::ManyDisks(kAdapters, kDisksEach));
  for (auto _ : state) {
    auto made = host.Make();
    if (!made) return state.SkipWithError(host.error().c_str());
    machine::ScopedMachine in_place(made);
    Discover(state);
  }
  state.SetItemsProcessed(state.iterations() * kAdapters * kDisksEach);
}
BENCHMARK(BM_BuildAndInventoryHost)->Unit(benchmark::kMillisecond);

}  // namespace
