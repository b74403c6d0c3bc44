// ntorsa-bench-get: the latency of gets in one open session with dmisl, as a manager that
// keeps its socket sees it. With --across-rows every get names another row of the group (in
// turn, over every row the group has), so each one makes the instrumentation build its row:
// the gets of a walk over every device. Prints one JSON line of percentiles in microseconds.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "servicelayer/wire/client.h"
#include "win32/platform.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double Percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("ntorsa-bench-get: latency of gets in one session with dmisl");
  int component = 1, group = 5, attribute = 8, count = 20000, warmup = 200;
  bool across_rows = false;
  app.add_option("--component", component, "component id")->capture_default_str();
  app.add_option("--group", group, "group")->capture_default_str();
  app.add_option("--attribute", attribute, "attribute")->capture_default_str();
  app.add_option("--count", count, "gets to time")->capture_default_str();
  app.add_option("--warmup", warmup, "gets before timing")->capture_default_str();
  app.add_flag("--across-rows", across_rows, "each get names the next row of the group");
  CLI11_PARSE(app, argc, argv);

  std::string why;
  auto client = sl::wire::Client::Connect(win32::StateDirectory(), {}, &why);
  if (!client) {
    std::fprintf(stderr, "ntorsa-bench-get: %s\n", why.c_str());
    return 1;
  }
  std::vector<json> keys;
  if (across_rows) {
    json reply;
    if (!client->Call({{"op", "table"}, {"component", component}, {"group", group}}, &reply,
                      &why) ||
        reply.value("status", 1) != 0) {
      std::fprintf(stderr, "ntorsa-bench-get: table: %s %s\n", why.c_str(), reply.dump().c_str());
      return 1;
    }
    for (const json& row : reply["rows"]) keys.push_back(row["key"]);
  }
  if (keys.empty()) keys.push_back(json::array({1}));

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warmup + count; ++i) {
    json request = {{"op", "get"},
                    {"component", component},
                    {"group", group},
                    {"key", keys[static_cast<std::size_t>(i) % keys.size()]},
                    {"attribute", attribute}};
    json reply;
    auto start = Clock::now();
    if (!client->Call(request, &reply, &why) || reply.value("status", 1) != 0) {
      std::fprintf(stderr, "ntorsa-bench-get: get: %s %s\n", why.c_str(), reply.dump().c_str());
      return 1;
    }
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= warmup) micros.push_back(took);
  }
  std::sort(micros.begin(), micros.end());
  json out = {{"gets", micros.size()},
              {"rows", keys.size()},
              {"p50_us", Percentile(micros, 0.50)},
              {"p99_us", Percentile(micros, 0.99)},
              {"p999_us", Percentile(micros, 0.999)},
              {"max_us", micros.back()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
