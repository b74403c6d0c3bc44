// The cost of the service's discovery of tgtd's three logical units (a device open, one
// command and a close for each of INQUIRY, READ CAPACITY and the serial number page, through
// the Win32 layer and the machine) against the same nine commands from a minimal initiator
// that keeps one session and a buffer of its own. The ratio of the two is the price of the
// layers above the wire.
#include <benchmark/benchmark.h>
// clang-format off
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
// clang-format on
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "inventory/discovery.h"
#include "iscsi_fixture.h"
#include "machine/machine.h"
#include "tests/support/temporary_directory.h"
#include "tgt_daemon.h"

namespace {

using iscsi_test::TgtDaemon;

TgtDaemon* target_daemon = nullptr;  // set by main while the benchmarks run

void BM_DiscoverHardware(benchmark::State& state) {
  auto made = machine::MakeMachine(iscsi_test::DescribeMachine(*target_daemon), "benchmark.toml");
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  machine::ScopedMachine in_place(made.value());
  SCSITable table{};
  // The sessions are made once, as the service's process makes them at start.
  if (DiscoverHardware(&table) != DISCOVERY_OK) state.SkipWithError("discovery failed");
  ReleaseAdapterEntries(&table);
  for (auto _ : state) {
    std::uint32_t result = DiscoverHardware(&table);
    benchmark::DoNotOptimize(result);
    ReleaseAdapterEntries(&table);
  }
  state.SetItemsProcessed(state.iterations() * 9);
}
BENCHMARK(BM_DiscoverHardware)->Unit(benchmark::kMicrosecond);

void BM_MinimalInitiator(benchmark::State& state) {
  iscsi_context* context = iscsi_create_context("iqn.2026-12.invalid.varnell:benchmark");
  std::string url = target_daemon->Url(1);
  std::string target = url.substr(url.find('/', 8) + 1);
  target = target.substr(0, target.rfind('/'));
  std::string portal = "127.0.0.1:" + std::to_string(target_daemon->port());
  iscsi_set_targetname(context, target.c_str());
  iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
  if (iscsi_full_connect_sync(context, portal.c_str(), iscsi_test::kDiskLun) != 0) {
    state.SkipWithError(iscsi_get_error(context));
    iscsi_destroy_context(context);
    return;
  }
  struct Command {
    unsigned char cdb[10];
    int cdb_length;
    int allocation;
  } commands[] = {
      {{0x12, 0, 0, 0, 0xFF, 0}, 6, 255},
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10, 8},
      {{0x12, 1, 0x80, 0, 0xFF, 0}, 6, 255},
  };
  const int luns[] = {iscsi_test::kDiskLun, iscsi_test::kCdRomLun, iscsi_test::kTapeLun};
  for (auto _ : state) {
    for (int lun : luns) {
      for (Command& command : commands) {
        scsi_task* task =
            scsi_create_task(command.cdb_length, command.cdb, SCSI_XFER_READ, command.allocation);
        benchmark::DoNotOptimize(iscsi_scsi_command_sync(context, lun, task, nullptr));
        scsi_free_scsi_task(task);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 9);
  iscsi_logout_sync(context);
  iscsi_destroy_context(context);
}
BENCHMARK(BM_MinimalInitiator)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::string why = TgtDaemon::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "iscsi_inventory_benchmark: %s\n", why.c_str());
    return 0;
  }
  ntorsa_testing::TemporaryDirectory directory("iscsi-benchmark");
  if (directory.path().empty()) return 1;
  std::string work = directory.path().string();
  std::filesystem::create_directories(work + "/state");
  ::setenv("NTORSA_STATE_DIR", (work + "/state").c_str(), 1);
  int status = 0;
  {
    TgtDaemon tgtd(work);
    target_daemon = &tgtd;
    if (std::string error = tgtd.Start(); !error.empty()) {
      std::fprintf(stderr, "iscsi_inventory_benchmark: %s\n", error.c_str());
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    target_daemon = nullptr;
  }
  benchmark::Shutdown();
  return status;
}
