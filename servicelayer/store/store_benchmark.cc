// What the daemon pays per MIF parse, install, find and stored event.
#include <benchmark/benchmark.h>

#include "servicelayer/store/component_db.h"
#include "servicelayer/store/event_history.h"
#include "servicelayer/store/mif_parser.h"
#include "servicelayer/store/store_test_util.h"

namespace sl {
namespace {

std::string VarOrsa() { return *ReadMifText(NTORSA_VARORSA_MIF); }

void BM_ParseVarOrsa(benchmark::State& state) {
  // Loaded before the loop, so reading the file is not part of the measured time.
  const std::string text = VarOrsa();
  for (auto _ : state) {
    auto component = ParseMif(text, "varorsa.mif");
    benchmark::DoNotOptimize(component);
  }
  // Gives throughput as well as time: 1000 iterations over a text of 2000 bytes count as 2000000
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseVarOrsa);

void BM_InstallVarOrsa(benchmark::State& state) {
  // Declared before db, so db is destroyed first and the directory outlives the open database. The
  // other database benchmarks keep the same order.
  testing::TempDir dir;
  auto db = std::move(*ComponentDb::Open(dir.path() / "components.db"));
  const std::string text = VarOrsa();
  // The same text goes into the same database each time, so only the first iteration meets an
  // empty one.
  for (auto _ : state) benchmark::DoNotOptimize(db->InstallMif(text, "varorsa.mif"));
}
BENCHMARK(BM_InstallVarOrsa)->Unit(benchmark::kMicrosecond);

void BM_FindByClass(benchmark::State& state) {
  testing::TempDir dir;
  auto db = std::move(*ComponentDb::Open(dir.path() / "components.db"));
  (void)db->InstallMif(VarOrsa(), "varorsa.mif");
  for (auto _ : state) {
    benchmark::DoNotOptimize(db->FindByClass("Varnell|VarOrsaMassStorageSystem|002"));
  }
}
BENCHMARK(BM_FindByClass);

void BM_GetComponent(benchmark::State& state) {
  testing::TempDir dir;
  auto db = std::move(*ComponentDb::Open(dir.path() / "components.db"));
  int32_t id = *db->InstallMif(VarOrsa(), "varorsa.mif");
  for (auto _ : state) benchmark::DoNotOptimize(db->Get(id));
}
BENCHMARK(BM_GetComponent);

void BM_AppendEvent(benchmark::State& state) {
  testing::TempDir dir;
  auto history = std::move(*EventHistory::Open(dir.path() / "events.db"));
  EventRecord record;
  record.associated_group = "VARNELL|Storage Devices|001";
  record.event_class = "EventGeneration|VARNELL^^Storage Devices|001";
  record.raw.assign(452, 0x5A);
  // Each iteration appends to the same history, so the record stays the same while the database
  // can grow during the run.
  for (auto _ : state) benchmark::DoNotOptimize(history->Append(record));
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sl
