// ntorsa-bench-get: the latency of gets in one open session (the manager library's Session,
// as a manager that keeps its connection sees it). With --across-rows every get names the
// next row of the group, in turn over every row it has, so each one makes the instrumentation
// build another row: the gets of a walk over every device. Prints one JSON line of
// percentiles in microseconds.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mgr = ntorsa::manager;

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

  auto session = mgr::Session::Connect();
  if (!session) {
    std::fprintf(stderr, "ntorsa-bench-get: %s\n", session.error().Text().c_str());
    return 1;
  }
  std::vector<mgr::Key> keys;
  if (across_rows) {
    auto walked = (*session)->Walk(component, group, [&](const mgr::Row& row) {
      keys.push_back(row.key);
      return true;
    });
    if (!walked) {
      std::fprintf(stderr, "ntorsa-bench-get: walk: %s\n", walked.error().Text().c_str());
      return 1;
    }
  }
  if (keys.empty()) keys.push_back(mgr::Key{std::int64_t{1}});

  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < warmup + count; ++i) {
    const mgr::Key& key = keys[static_cast<std::size_t>(i) % keys.size()];
    auto start = Clock::now();
    auto value = (*session)->Get(component, group, key, attribute);
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!value || value->status != mgr::kOk) {
      std::fprintf(stderr, "ntorsa-bench-get: get: %s\n",
                   value ? value->error.c_str() : value.error().Text().c_str());
      return 1;
    }
    if (i >= warmup) micros.push_back(took);
  }
  std::sort(micros.begin(), micros.end());
  nlohmann::json out = {{"gets", micros.size()},
                        {"rows", keys.size()},
                        {"p50_us", Percentile(micros, 0.50)},
                        {"p99_us", Percentile(micros, 0.99)},
                        {"p999_us", Percentile(micros, 0.999)},
                        {"max_us", micros.back()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
