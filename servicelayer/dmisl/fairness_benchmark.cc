// How long a fresh manager waits for dmisl while 20 others flood it: p50 and p99 of one
// "components" round trip, with the flooders sending as fast as the daemon takes requests,
// either never reading their replies or reading them as they come.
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

// Each flooder pipelines the component's whole model (a large reply) and the component list.
void Flood(const std::filesystem::path& state, bool reads, const std::atomic<bool>& stop) {
  std::string why;
  auto client = sl::wire::Client::Connect(state, {}, &why);
  if (!client) return;
  std::string burst;
  for (int i = 0; i < 64; ++i) {
    burst += R"({"op":"component","component":1,"id":1})" "\n";
    burst += R"({"op":"components","id":2})" "\n";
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

void BM_FreshClientUnderFlood(benchmark::State& state) {
  Daemon daemon;
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back(Flood, daemon.state, state.range(0) != 0, std::cref(stop));
  }
  std::this_thread::sleep_for(milliseconds(500));  // let the flood build up
  std::vector<double> latencies_ms;
  std::string why;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto client = sl::wire::Client::Connect(daemon.state, {}, &why);
    json reply;
    if (!client || !client->Call({{"op", "components"}}, &reply, &why, milliseconds(60000))) {
      state.SkipWithError(("no answer: " + why).c_str());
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
// 0: the flooders never read; 1: they read their replies as they come.
BENCHMARK(BM_FreshClientUnderFlood)
    ->ArgName("flooders_read")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(400)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
