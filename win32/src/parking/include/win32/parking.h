// How the substitutes' threads wait for each other: a short, bounded spin with the CPU's pause
// instruction, then a sleep on a futex. A hand-off between two threads that are both awake
// costs well under a microsecond this way; one through a sleep costs a scheduler round trip.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace win32 {

// How long a waiter spins before it sleeps. It learns from the waits it has seen: a wait
// that ended while spinning lets the next spin longer; one that slept but lasted less than the
// longest spin makes the next spin cover a wait like it (the partner was only a little late);
// one that lasted a few times the longest spin (the partner was busy, but it or someone it
// waited for slept) makes the next spin the longest; a longer one (the partner was idle)
// halves it. An idle partner thus costs almost no spin, and a busy one almost no sleep.
//
// The middle rule keeps a chain of hand-offs (a request through several threads and
// processes) from settling where every side sleeps because every other side does: each
// sleep costs a wake-up of tens of microseconds, which stretches everyone's wait past the
// longest spin, which would otherwise shrink every spin further. Owned by one waiting thread
// (or one waiting site that one thread at a time uses).
class SpinBudget {
 public:
  static constexpr std::chrono::nanoseconds kMaximum{100'000};
  static constexpr std::chrono::nanoseconds kMinimum{2'000};
  // Waits shorter than this were with a busy partner.
  static constexpr std::chrono::nanoseconds kBusyPartner{500'000};

  std::chrono::nanoseconds Current() const { return budget_; }
  void SpinSucceeded() { budget_ = std::min(kMaximum, budget_ * 2); }
  // The wait slept; `waited` is how long it lasted in all.
  void Slept(std::chrono::nanoseconds waited) {
    if (waited < kMaximum) {
      budget_ = std::clamp(waited + waited / 2, kMinimum, kMaximum);
    } else if (waited < kBusyPartner) {
      budget_ = kMaximum;
    } else {
      budget_ = std::max(kMinimum, budget_ / 2);
    }
  }

 private:
  std::chrono::nanoseconds budget_ = kMaximum;
};

// The CPU's spin-wait hint.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Paces one spin: a pause between looks, the clock read only now and then (a read costs more
// than a pause), and the processor offered to other threads every few microseconds. The last
// matters more than it seems: the scheduler likes to run a thread that was woken through a
// socket on the processor of the thread that woke it, so the partner whose answer a spinner
// waits for may be queued behind the spinner itself; without the offer every hand-off would
// last the whole spin.
class SpinPacer {
 public:
  static constexpr std::chrono::nanoseconds kYieldEvery{2'000};

  // `looks_per_clock_read`: 1 when each look is a system call, more when it is a load.
  SpinPacer(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget,
            int looks_per_clock_read)
      : end_(start + budget),
        next_yield_(start + kYieldEvery),
        looks_per_clock_read_(looks_per_clock_read) {}

  // After a look that found nothing: false once the budget is spent (or `deadline`, when
  // given, has come).
  bool Next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::chrono::steady_clock::time_point end_;
  std::chrono::steady_clock::time_point next_yield_;
  int looks_per_clock_read_;
  int looks_ = 0;
};

// One waiter's wake-up word. The waiter arms it, then waits; any thread may wake it. A wake
// that comes before the wait is not lost.
class Parker {
 public:
  // The waiter arms, then looks at what it waits for, then waits. An exchange, not a plain
  // store: the look must not move ahead of it, or a wake between them would be lost.
  void Arm() { state_.exchange(kArmed, std::memory_order_seq_cst); }

  // Wakes the waiter; the system call is made only when it sleeps.
  void Wake();

  // Until woken or until `deadline` (none: without limit). True when woken.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline, SpinBudget* budget);

 private:
  static constexpr std::uint32_t kArmed = 0;
  static constexpr std::uint32_t kWoken = 1;
  static constexpr std::uint32_t kSleeping = 2;
  // Written by the waiter (arm, sleep) and by wakers (woken).
  std::atomic<std::uint32_t> state_{kArmed};
};

// A mutex for sections that last a few hundred nanoseconds: a contender spins briefly before
// it blocks, so a short overlap costs no sleep.
class BriefMutex {
 public:
  void lock() {
    for (int i = 0; i < kSpins; ++i) {
      if (mutex_.try_lock()) return;
      CpuPause();
    }
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  static constexpr int kSpins = 256;
  std::mutex mutex_;
};

// Every thread that waits through the substitutes counts the waits it begins. A thread that
// answered a request and will next be seen waiting has finished with it: the Service Layer's
// client uses this to post the next request only once the answering side is ready for it.
struct WaitCount {
  std::atomic<std::uint32_t> begun{0};
  // One thread may ask to be woken when the next wait begins: it sets this, then looks at
  // `begun` again; the counting thread counts, then takes and wakes it. Both in that order,
  // sequentially consistent, so neither misses the other.
  mutable std::atomic<Parker*> watcher{nullptr};
};
// The calling thread's count; null for a thread that has never waited through the substitutes.
std::shared_ptr<const WaitCount> CurrentThreadWaitCount();
// Called by the substitutes' waits as they begin.
void NoteWaitBegins();

}  // namespace win32
