// How long a fresh manager waits for dmisl while 20 others flood it: p50 and p99 of one
// "components" round trip, with the flooders sending as fast as the daemon takes requests,
// either never reading their replies or reading them as they come; and of one get through the
// instrumentation (trivial_ci) while the flooders pipeline walks of a table it serves.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/client.h"

namespace {

using nlohmann::json;
using namespace sl::testing;
using std::chrono::milliseconds;

constexpr int kFlooders = 20;

// dmisl with the component installed, so that flooders can ask for its whole model.
struct Daemon : ServiceLayerDaemon {
  Daemon() : ServiceLayerDaemon("dmisl_fairness") {
    std::string why;
    auto client = sl::wire::Client::Connect(state, {}, &why);
    json reply;
    if (client) {
      client->Call({{"op", "install"}, {"windows_path", "c:\\dmi\\varnell\\varorsa.mif"}}, &reply,
                   &why, milliseconds(10000));
    }
  }
};

// ... and trivial_ci serving it, with 64 devices (rows of groups 5 and 15).
struct DaemonWithInstrumentation : ServiceLayerDaemon {
  DaemonWithInstrumentation() : ServiceLayerDaemon("dmisl_fairness_walks") {
    ci = Spawn({"trivial_ci", "--devices", "64"});
    ReadLine(ci);  // found or installed
    ReadLine(ci);  // registered
  }
  ~DaemonWithInstrumentation() {
    ::kill(ci.pid, SIGKILL);
    Wait(ci);
  }
  Child ci;
};

// The model and the component list: large and small replies dmisl makes itself.
const char* const kModelRequests[] = {R"({"op":"component","component":1,"id":1})",
                                      R"({"op":"components","id":2})"};
// Walks of the devices' table in binary rows, as the manager library asks for them.
const char* const kWalkRequests[] = {
    R"({"op":"table","component":1,"group":5,"stream":true,"binary":true,"id":1})"};

// Each flooder pipelines its requests as fast as dmisl takes them.
template <std::size_t N>
void Flood(const std::filesystem::path& state, bool reads, const char* const (&requests)[N],
           const std::atomic<bool>& stop) {
  std::string why;
  auto client = sl::wire::Client::Connect(state, {}, &why);
  if (!client) return;
  std::string burst;
  for (int i = 0; i < 64; ++i) {
    for (const char* request : requests) burst.append(request).append("\n");
  }
  char sink[65536];
  std::size_t offset = 0;  // lines stay whole across partial sends
  while (!stop.load(std::memory_order_relaxed)) {
    ssize_t sent = ::send(client->fd(), burst.data() + offset, burst.size() - offset,
                          MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) offset = (offset + static_cast<std::size_t>(sent)) % burst.size();
    if (reads) {
      while (::recv(client->fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    if (sent < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The fresh client's round trips (a connection and `request`) while 20 flooders send theirs.
template <class Setup, std::size_t N>
void FreshClientUnder(benchmark::State& state, const char* const (&requests)[N],
                      const json& request) {
  Setup daemon;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back([&, reads = state.range(0) != 0] {
      Flood(daemon.state, reads, requests, stop);
    });
  }
  std::this_thread::sleep_for(milliseconds(500));  // let the flood build up
  std::vector<double> latencies_ms;
  std::string why;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto client = sl::wire::Client::Connect(daemon.state, {}, &why);
    json reply;
    if (!client || !client->Call(request, &reply, &why, milliseconds(60000))) {
      state.SkipWithError(("no answer: " + why).c_str());
      break;
    }
    if (reply.value("status", 1) != 0) {
      state.SkipWithError(("refused: " + reply.dump()).c_str());
      break;
    }
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  stop = true;
  for (std::thread& flooder : flooders) flooder.join();
  if (latencies_ms.empty()) return;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
}

void BM_FreshClientUnderFlood(benchmark::State& state) {
  FreshClientUnder<Daemon>(state, kModelRequests, {{"op", "components"}});
}
// A get of one device's capacity, which goes to the instrumentation the walks keep busy.
void BM_FreshGetUnderWalkFlood(benchmark::State& state) {
  FreshClientUnder<DaemonWithInstrumentation>(
      state, kWalkRequests,
      {{"op", "get"}, {"component", 1}, {"group", 5}, {"key", {2}}, {"attribute", 8}});
}
// 0: the flooders never read; 1: they read their replies as they come.
BENCHMARK(BM_FreshClientUnderFlood)
    ->ArgName("flooders_read")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FreshGetUnderWalkFlood)
    ->ArgName("flooders_read")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
