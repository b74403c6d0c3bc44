// dmiweb as Prometheus and Redfish clients meet it: /metrics scrapes a second, and the latency
// of one Drive resource, both answered from the snapshot. Whole processes: dmisl, the service
// and dmiweb run as programs; the machine is NTORSA_MACHINE (the built-in one when unset), so
// a large machine is measured with
//   NTORSA_MACHINE=big.toml dmiweb_benchmark
// The service's clock runs unscaled, so no poll (and no event) disturbs the snapshot.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/dmiweb/testing/web_under_test.h"

namespace dmiweb_testing {
namespace {

struct Bench {
  std::string machine = std::getenv("NTORSA_MACHINE") ? std::getenv("NTORSA_MACHINE") : "";
  std::unique_ptr<WebUnderTest> web;
  std::string drive_path;
  std::size_t devices = 0;
  double walk_seconds = 0;
  bool ok = false;

  Bench() {
    web = std::make_unique<WebUnderTest>();  // sets the environment for its fresh state
    if (!machine.empty()) ::setenv("NTORSA_MACHINE", machine.c_str(), 1);
    ::setenv("NTORSA_CLOCK_SCALE", "1", 1);
    if (!web->system().StartServiceLayer()) return;
    web->system().StartService();
    // A large machine takes a while to inventory: wait for it, two minutes at most.
    for (int i = 0; i < 1200; ++i) {
      if (web->system().Dmictl({"table", "1", "15"}).exit_status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A short refresh: the picture is renewed in the background while the clients run, and the
    // walks counted show what the scrapes cost the Service Layer.
    if (!web->Start({"--refresh", "5"}) && web->port() == 0) return;
    json overview;
    if (web->Get("/dmiweb/overview", web->read_token(), &overview) != 200) return;
    devices = overview["devices"].size();
    if (devices == 0) return;
    drive_path = overview["devices"][devices / 2]["path"];
    ok = true;
  }
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

// A keep-alive client of the shared system with a token; null (and the benchmark skipped)
// when the system did not start.
std::unique_ptr<httplib::Client> Client(benchmark::State& state, const Bench& bench,
                                        const std::string& token, httplib::Headers* headers) {
  if (!bench.ok) {
    state.SkipWithError("the system did not start");
    return nullptr;
  }
  auto client = bench.web->Client();
  client->set_keep_alive(true);
  *headers = {{"Authorization", "Bearer " + token}};
  return client;
}

void ReportMachine(benchmark::State& state, const Bench& bench) {
  state.counters["devices"] =
      benchmark::Counter(static_cast<double>(bench.devices), benchmark::Counter::kAvgThreads);
}

// The walks dmiweb made since it started, as its /metrics says; -1 when it cannot be read.
double Walks(const Bench& bench) {
  auto client = bench.web->Client();
  auto result = client->Get("/metrics", {{"Authorization", "Bearer " + bench.web->read_token()}});
  std::vector<Sample> samples;
  std::string why;
  if (!result || !ParseMetrics(result->body, &samples, &why)) return -1;
  for (const Sample& sample : samples) {
    if (sample.name == "ntorsa_snapshot_walks_total") return sample.value;
  }
  return -1;
}

// The walks made while the benchmark ran, told once (by the first thread).
void ReportWalks(benchmark::State& state, const Bench& bench, double before) {
  if (state.thread_index() != 0) return;
  state.counters["walks"] = Walks(bench) - before;
}

void BM_MetricsScrape(benchmark::State& state) {
  Bench& bench = Shared();
  httplib::Headers headers;
  auto client = Client(state, bench, bench.web->read_token(), &headers);
  if (!client) return;
  std::size_t bytes = 0;
  double walks = state.thread_index() == 0 ? Walks(bench) : 0;
  for (auto _ : state) {
    auto result = client->Get("/metrics", headers);
    if (!result || result->status != 200) {
      state.SkipWithError("a scrape failed");
      break;
    }
    bytes += result->body.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  ReportMachine(state, bench);
  ReportWalks(state, bench, walks);
}
BENCHMARK(BM_MetricsScrape)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MetricsScrape)->UseRealTime()->MinTime(2.0)->Threads(4);

void BM_DriveResource(benchmark::State& state) {
  Bench& bench = Shared();
  httplib::Headers headers;
  auto client = Client(state, bench, bench.web->read_token(), &headers);
  if (!client) return;
  std::vector<double> latencies;
  latencies.reserve(200000);
  double walks = Walks(bench);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = client->Get(bench.drive_path.c_str(), headers);
    latencies.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!result || result->status != 200) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double quantile) {
    return latencies.empty()
               ? 0.0
               : latencies[std::min(latencies.size() - 1,
                                    static_cast<std::size_t>(quantile * latencies.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies.empty() ? 0.0 : latencies.back();
  state.SetItemsProcessed(state.iterations());
  ReportMachine(state, bench);
  ReportWalks(state, bench, walks);
}
BENCHMARK(BM_DriveResource)->UseRealTime()->MinTime(2.0);

// One walk of the Service Layer, as an event or an outdated picture causes it.
void BM_Walk(benchmark::State& state) {
  Bench& bench = Shared();
  httplib::Headers headers;
  auto client = Client(state, bench, bench.web->write_token(), &headers);
  if (!client) return;
  // A set makes the next request walk; the answer is the drive after that walk.
  const std::string body = R"({"Oem":{"Varnell":{"PredictionControl":{"PredictionMode":0}}}})";
  for (auto _ : state) {
    auto result = client->Patch(bench.drive_path.c_str(), headers, body, "application/json");
    if (!result || result->status != 200) {
      state.SkipWithError("a set failed");
      break;
    }
  }
  ReportMachine(state, bench);
}
BENCHMARK(BM_Walk)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace dmiweb_testing
