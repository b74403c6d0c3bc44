// How the substitutes' threads wait for each other: a short, bounded spin with the CPU's pause
// instruction while the thread waited for may still be running on another processor, then a
// sleep on a futex. A hand-off between two threads that are both awake costs well under a
// microsecond this way; one through a sleep costs a scheduler round trip, which on a host with
// idle processors means waking one (tens of microseconds here), and on a host whose processors
// are all taken means a local context switch (a few microseconds). So the spin is made only
// when it can pay: while a processor is free and the partner is not known to be asleep. It
// never yields the processor: on a busy host a yield hands it to another program for a whole
// time slice.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace win32 {

class Parker;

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

// Whether a processor is free: fewer threads are runnable on the host than it has processors
// online, and the calling thread may run on more than one. Only then can a partner that is
// woken or preempted run while this thread spins; otherwise the partner may even be queued
// behind the spinner. Read from the kernel's count of runnable threads at most once a
// millisecond per process.
bool ProcessorFree();

// Paces one spin: a pause between looks and the clock read only now and then (a read costs
// more than a pause). A spin begun while no processor is free ends at its first look.
class SpinPacer {
 public:
  // `looks_per_clock_read`: 1 when each look is a system call, more when it is a load.
  SpinPacer(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds budget,
            int looks_per_clock_read)
      : end_(ProcessorFree() ? start + budget : start),
        looks_per_clock_read_(looks_per_clock_read) {}

  // After a look that found nothing: false once the budget is spent (or `deadline`, when
  // given, has come).
  bool Next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Whether the spin was made at all (a processor was free when it began).
  bool Spinning(std::chrono::steady_clock::time_point start) const { return end_ != start; }

 private:
  std::chrono::steady_clock::time_point end_;
  int looks_per_clock_read_;
  int looks_ = 0;
};

// Every thread that waits through the substitutes has one record of its waits, which other
// threads read: how many waits it has begun, and whether it sleeps in one now. A thread that
// answered a request and will next be seen waiting has finished with it: the Service Layer's
// client uses this to post the next request only once the answering side is ready for it. A
// thread asleep will not answer before someone wakes it, so nobody spins for it.
struct ThreadWaits {
  std::atomic<std::uint32_t> begun{0};
  // True while the thread is blocked in the kernel; cleared by the thread as it returns and,
  // earlier, by the Parker wake that ends the sleep (the thread is then on its way).
  std::atomic<bool> asleep{false};
  // One thread may ask to be woken when the next wait begins: it sets this, then looks at
  // `begun` again; the counting thread counts, then takes and wakes it. Both in that order,
  // sequentially consistent, so neither misses the other.
  mutable std::atomic<Parker*> watcher{nullptr};
};
// The calling thread's record, made on first use; it outlives the thread while others hold it.
std::shared_ptr<ThreadWaits> CurrentThreadWaits();
// The same record, borrowed: for the calling thread's own use, without touching its count
// (which other threads' copies share).
ThreadWaits& ThisThreadWaits();
// Called by the substitutes' waits as they begin.
void NoteWaitBegins();

// Marks the calling thread asleep for the scope of a blocking call made outside the Parker
// (a poll on a socket, say), so that threads waiting for it do not spin.
class AsleepScope {
 public:
  AsleepScope();
  ~AsleepScope();
  AsleepScope(const AsleepScope&) = delete;
  AsleepScope& operator=(const AsleepScope&) = delete;

 private:
  std::shared_ptr<ThreadWaits> self_;
};

// One waiter's wake-up word. The waiter arms it, then waits; any thread may wake it. A wake
// that comes before the wait is not lost. A Parker must outlive every Wake made on it.
class Parker {
 public:
  // The waiter arms, then looks at what it waits for, then waits. An exchange, not a plain
  // store: the look must not move ahead of it, or a wake between them would be lost.
  void Arm() { state_.exchange(kArmed, std::memory_order_seq_cst); }

  // Wakes the waiter; the system call is made only when it sleeps.
  void Wake();

  // Until woken or until `deadline` (none: without limit). True when woken. `partner`, when
  // known, is the thread expected to wake it: no spin is made while it is asleep.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline, SpinBudget* budget,
            const ThreadWaits* partner = nullptr);

 private:
  static constexpr std::uint32_t kArmed = 0;
  static constexpr std::uint32_t kWoken = 1;
  static constexpr std::uint32_t kSleeping = 2;
  // Written by the waiter (arm, sleep) and by wakers (woken).
  std::atomic<std::uint32_t> state_{kArmed};
  // The waiter's record, set before it sleeps; a waker that ends the sleep marks it awake.
  // Held, not borrowed: the waiter's thread may end before the waker has let go.
  std::shared_ptr<ThreadWaits> sleeper_;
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

}  // namespace win32
