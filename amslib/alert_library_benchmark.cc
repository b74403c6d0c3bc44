// A poll in which 512 disks predict, as the alert library sees it: 512 alerts issued in a row
// into a real log, and the same with the group sync waited for.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "amslib/alert_library.h"
#include "amslib/service_parameters.h"
#include "tests/support/temporary_directory.h"

namespace {

constexpr int kDisks = 512;
constexpr const char* kOriginator = "--Varnell Alert Handler";
constexpr const char* kSource = "Storage Device Event";

void IssueBursts(benchmark::State& state, bool wait_for_sync) {
  ntorsa_testing::TemporaryDirectory directory("amslib-benchmark");
  amslib::Settings settings;
  settings.syslog = false;
  amslib::AlertLibrary library(settings, directory.path() / "alerts.log");
  library.OriginatorRegister(-1, kOriginator, 0);
  auto empty = amslib::ServiceParameters(library, {"--", "--", "--"});
  library.RegisterAlert(kOriginator, 0, 21, kSource, empty.data(), 0);
  auto values = amslib::ServiceParameters(
      library, {"--Varnell Orsa Component", "--Self Monitor Warning", "--With an index of 2"});
  for (auto _ : state) {
    for (int disk = 0; disk < kDisks; ++disk) {
      if (library.IssueAlert(kOriginator, 0, 21, kSource, 1766210000, values.data(), 32, 1) !=
          1) {
        state.SkipWithError("an alert was refused");
        return;
      }
    }
    // Unregistering waits for the sync; the originator is registered again for the next.
    if (wait_for_sync) {
      library.OriginatorUnregister();
      library.OriginatorRegister(-1, kOriginator, 0);
      library.RegisterAlert(kOriginator, 0, 21, kSource, empty.data(), 0);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDisks);
}

void BM_IssueAlertBurst(benchmark::State& state) { IssueBursts(state, false); }
void BM_IssueAlertBurstDurable(benchmark::State& state) { IssueBursts(state, true); }

}  // namespace

BENCHMARK(BM_IssueAlertBurst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IssueAlertBurstDurable)->Unit(benchmark::kMillisecond)->UseRealTime();
