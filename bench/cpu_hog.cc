// ntorsa-bench-hog: keeps every processor busy for a bounded time, so benchmarks can measure
// the system on a host whose cores are all taken by other work. Plain arithmetic at normal
// priority, one thread per processor unless told otherwise; it ends by itself.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  CLI::App app("ntorsa-bench-hog: a bounded CPU hog on every core");
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double seconds = 600;
  app.add_option("--threads", threads, "busy threads (default: one per processor)")
      ->check(CLI::Range(1u, 4096u));
  app.add_option("--seconds", seconds, "how long to run")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  app.set_version_flag("--version", "ntorsa-bench-hog 1");
  CLI11_PARSE(app, argc, argv);

  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::atomic<std::uint64_t> sink{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      std::uint64_t x = 88172645463325252ULL;
      while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 100000; ++k) {  // a xorshift, so nothing is optimised away
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
        }
      }
      sink.fetch_add(x, std::memory_order_relaxed);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return sink.load() == 0 ? 1 : 0;
}
