// One get-attribute from a manager through dmisl and dmiapi to an instrumentation (trivial_ci)
// and back: over the client connection, as dmictl sends it, and as a whole dmictl run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/client.h"

namespace {

using nlohmann::json;
using namespace sl::testing;

// dmisl and trivial_ci in a state directory of their own, for the whole run.
struct Setup {
  Setup() : daemon("dmisl-bench"), state(daemon.state) {
    ci = Spawn({"trivial_ci"});
    ReadLine(ci);  // found or installed
    ReadLine(ci);  // registered
  }
  ~Setup() {
    ::kill(ci.pid, SIGKILL);
    Wait(ci);
  }
  ServiceLayerDaemon daemon;  // stopped, and its folder removed, after trivial_ci
  std::filesystem::path state;
  Child ci;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void CallOrSkip(benchmark::State& state, sl::wire::Client& client, const json& request) {
  json reply;
  std::string why;
  if (!client.Call(request, &reply, &why) || reply.value("status", 1) != 0) {
    state.SkipWithError(("request failed: " + why + reply.dump()).c_str());
  }
}

void BM_GetAttributeRoundTrip(benchmark::State& state) {
  Setup& setup = Shared();
  std::string why;
  auto client = sl::wire::Client::Connect(setup.state, {}, &why);
  if (!client) return state.SkipWithError(why.c_str());
  json request = {{"op", "get"}, {"component", 1}, {"group", 5}, {"key", {2}}, {"attribute", 8}};
  for (auto _ : state) CallOrSkip(state, *client, request);
}
BENCHMARK(BM_GetAttributeRoundTrip)->UseRealTime();

void BM_TableWalk(benchmark::State& state) {
  Setup& setup = Shared();
  std::string why;
  auto client = sl::wire::Client::Connect(setup.state, {}, &why);
  if (!client) return state.SkipWithError(why.c_str());
  json request = {{"op", "table"}, {"component", 1}, {"group", 5}};
  for (auto _ : state) CallOrSkip(state, *client, request);
  state.SetLabel("3 rows of 16 attributes, one message to the instrumentation");
}
BENCHMARK(BM_TableWalk)->UseRealTime();

void BM_DmictlGetProcess(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    ToolRun run = RunTool({"dmictl", "get", "1", "5", "2", "8"});
    if (run.code != 0) state.SkipWithError(run.err.c_str());
  }
}
BENCHMARK(BM_DmictlGetProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
