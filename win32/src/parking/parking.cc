/*
 * Blocks and wakes threads through one atomic word per Parker. A waiter polls the word at the pace
 * SpinPacer sets, then marks it as sleeping and blocks in the kernel; a waker swaps in kWoken and
 * makes the futex call just when it finds the sleeping mark. How a wait ended goes back into the
 * caller's SpinBudget, which sets the length of the next spin.
 */
#include "win32/parking.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace win32 {
namespace {

using Clock = std::chrono::steady_clock;

// The spin reads the clock only now and then: a read costs more than a pause.
constexpr int kPausesPerClockRead = 32;

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               std::optional<Clock::time_point> deadline) {
  timespec relative{};
  timespec* timeout = nullptr;
  if (deadline) {
    // The futex call takes a relative time, so it is worked out anew from the absolute deadline on
    // each call: 1.5 s left becomes tv_sec 1 and tv_nsec 500,000,000.
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    relative.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    relative.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timeout = &relative;
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            timeout, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

thread_local std::shared_ptr<WaitCount> this_thread_waits;

}  // namespace

bool SpinPacer::Next(std::optional<Clock::time_point> deadline) {
  CpuPause();
  if (++looks_ < looks_per_clock_read_) return true;
  looks_ = 0;
  auto now = Clock::now();
  if (now >= end_ || (deadline && now >= *deadline)) return false;
  if (now >= next_yield_) {
    sched_yield();
    next_yield_ = Clock::now() + kYieldEvery;
  }
  return true;
}

void Parker::Wake() {
  if (state_.exchange(kWoken, std::memory_order_seq_cst) == kSleeping) FutexWakeOne(&state_);
}

bool Parker::Wait(std::optional<Clock::time_point> deadline, SpinBudget* budget) {
  const auto start = Clock::now();
  SpinPacer pacer(start, budget->Current(), kPausesPerClockRead);
  do {
    if (state_.load(std::memory_order_acquire) == kWoken) {
      budget->SpinSucceeded();
      return true;
    }
  } while (pacer.Next(deadline));
  std::uint32_t expected = kArmed;
  // Fails when a wake has replaced kArmed since the last look; going to sleep then would mean
  // waiting for a wake that has already come.
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    budget->SpinSucceeded();  // woken just as the spin ended
    return true;
  }
  for (;;) {
    // The kernel sleeps only if the word still holds kSleeping, so a wake just before the call is
    // not slept through. The call can also return early, on a signal for instance, hence the loop.
    FutexWait(&state_, kSleeping, deadline);
    if (state_.load(std::memory_order_acquire) == kWoken) {
      budget->Slept(Clock::now() - start);
      return true;
    }
    if (deadline && Clock::now() >= *deadline) {
      budget->Slept(Clock::now() - start);
      expected = kSleeping;
      // A wake that races the deadline still counts.
      return !state_.compare_exchange_strong(expected, kArmed, std::memory_order_acq_rel);
    }
  }
}

std::shared_ptr<const WaitCount> CurrentThreadWaitCount() { return this_thread_waits; }

void NoteWaitBegins() {
  if (!this_thread_waits) this_thread_waits = std::make_shared<WaitCount>();
  this_thread_waits->begun.fetch_add(1, std::memory_order_seq_cst);
  if (this_thread_waits->watcher.load(std::memory_order_seq_cst) != nullptr) {
    // The exchange takes the watcher out, so one registration gives at most one wake.
    if (Parker* watcher = this_thread_waits->watcher.exchange(nullptr)) watcher->Wake();
  }
}

}  // namespace win32
