// The floor of one hand-off between two threads on this host: a bare ping-pong with each of
// the kernel's ways to wait (a futex, an eventfd, a condition variable), with a pure spin,
// with a spin of 2, 10 or 50 us before the futex, and with the substitutes' Parker. Beside the time
// of a round trip, `cpu_us` is the CPU both threads spent on it, from getrusage of the process
// (only these two threads run), and `switches` the voluntary context switches of both per round
// trip. Run it once on a quiet host and once beside ntorsa-bench-hog to see what a wake-up costs
// when every processor is taken.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "win32/parking.h"

namespace {

struct Usage {
  double cpu_us = 0;
  double switches = 0;
};

Usage ProcessUsage() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {us(usage.ru_utime) + us(usage.ru_stime), static_cast<double>(usage.ru_nvcsw)};
}

// Runs `rounds` round trips through `Channel` (Send(side), Wait(side), side 0 or 1) and
// reports CPU and switches per round trip.
template <class Channel>
void PingPong(benchmark::State& state) {
  Channel channel;
  std::atomic<bool> done{false};
  std::thread partner([&] {
    for (;;) {
      channel.Wait(1);
      if (done.load(std::memory_order_acquire)) return;
      channel.Send(0);
    }
  });
  const Usage before = ProcessUsage();
  for (auto _ : state) {
    channel.Send(1);
    channel.Wait(0);
  }
  const Usage after = ProcessUsage();
  done.store(true, std::memory_order_release);
  channel.Send(1);
  partner.join();
  const double rounds = static_cast<double>(state.iterations());
  state.counters["cpu_us"] = (after.cpu_us - before.cpu_us) / rounds;
  state.counters["switches"] = (after.switches - before.switches) / rounds;
}

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, nullptr, nullptr,
                   0);
}

// A word per direction: 1 when a message waits. The waker makes the system call only when the
// waiter said it sleeps (2).
struct FutexChannel {
  std::atomic<std::uint32_t> word[2]{0, 0};
  std::chrono::nanoseconds spin{0};  // how long to look before sleeping
  void Send(int side) {
    if (word[side].exchange(1, std::memory_order_acq_rel) == 2) {
      Futex(&word[side], FUTEX_WAKE_PRIVATE, 1);
    }
  }
  void Wait(int side) {
    if (spin.count() > 0) {
      const auto end = std::chrono::steady_clock::now() + spin;
      for (int looks = 0;; ++looks) {
        if (word[side].load(std::memory_order_acquire) == 1) {
          word[side].store(0, std::memory_order_relaxed);
          return;
        }
        win32::CpuPause();
        if (looks % 8 == 7 && std::chrono::steady_clock::now() >= end) break;
      }
    }
    for (;;) {
      std::uint32_t expected = 0;
      if (word[side].compare_exchange_strong(expected, 2) || expected == 2) {
        Futex(&word[side], FUTEX_WAIT_PRIVATE, 2);
        continue;
      }
      word[side].store(0, std::memory_order_relaxed);  // it was 1
      return;
    }
  }
};

struct FutexBlock : FutexChannel {};
template <int Microseconds>
struct FutexSpinThenBlock : FutexChannel {
  FutexSpinThenBlock() { spin = std::chrono::microseconds(Microseconds); }
};

// Spins without end: the cost of moving the cache line, and both threads always on a CPU.
struct PureSpin {
  std::atomic<std::uint32_t> word[2]{0, 0};
  void Send(int side) { word[side].store(1, std::memory_order_release); }
  void Wait(int side) {
    while (word[side].load(std::memory_order_acquire) == 0) win32::CpuPause();
    word[side].store(0, std::memory_order_relaxed);
  }
};

struct EventFd {
  int fd[2] = {::eventfd(0, EFD_CLOEXEC), ::eventfd(0, EFD_CLOEXEC)};
  ~EventFd() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void Send(int side) {
    std::uint64_t one = 1;
    benchmark::DoNotOptimize(::write(fd[side], &one, sizeof one));
  }
  void Wait(int side) {
    std::uint64_t got = 0;
    benchmark::DoNotOptimize(::read(fd[side], &got, sizeof got));
  }
};

struct ConditionVariable {
  std::mutex mutex;
  std::condition_variable changed[2];
  bool ready[2] = {false, false};
  void Send(int side) {
    {
      std::lock_guard lock(mutex);
      ready[side] = true;
    }
    changed[side].notify_one();
  }
  void Wait(int side) {
    std::unique_lock lock(mutex);
    changed[side].wait(lock, [&] { return ready[side]; });
    ready[side] = false;
  }
};

// The substitutes' Parker with its learned budget, told who its partner is.
struct Parkers {
  win32::Parker parker[2];
  win32::SpinBudget budget[2];
  std::atomic<const win32::ThreadWaits*> waits[2]{nullptr, nullptr};
  std::atomic<bool> message[2]{false, false};
  Parkers() { parker[0].Arm(), parker[1].Arm(); }
  void Send(int side) {
    message[side].store(true, std::memory_order_release);
    parker[side].Wake();
  }
  void Wait(int side) {
    waits[side].store(win32::CurrentThreadWaits().get(), std::memory_order_release);
    while (!message[side].load(std::memory_order_acquire)) {
      parker[side].Wait(std::nullopt, &budget[side], waits[1 - side].load());
      parker[side].Arm();
    }
    message[side].store(false, std::memory_order_relaxed);
  }
};

BENCHMARK_TEMPLATE(PingPong, FutexBlock)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, FutexSpinThenBlock<2>)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, FutexSpinThenBlock<10>)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, FutexSpinThenBlock<50>)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, PureSpin)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, EventFd)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, ConditionVariable)->UseRealTime()->MinTime(0.5);
BENCHMARK_TEMPLATE(PingPong, Parkers)->UseRealTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
