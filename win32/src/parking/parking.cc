#include "win32/parking.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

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

thread_local std::shared_ptr<ThreadWaits> this_thread_waits;

// The runnable threads of the host, from the fourth field of /proc/loadavg ("2/314": two of
// 314 runnable now, counting the reader); nothing when it cannot be read.
std::optional<long> RunnableThreads() {
  static const int descriptor = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  char text[128];
  ssize_t got = ::pread(descriptor, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  const char* field = text;
  for (int spaces = 0; spaces < 3; ++spaces) {
    field = std::strchr(field, ' ');
    if (field == nullptr) return std::nullopt;
    ++field;
  }
  long runnable = 0;
  auto [end, error] = std::from_chars(field, text + got, runnable);
  if (error != std::errc() || *end != '/') return std::nullopt;
  return runnable;
}

// How many processors the calling thread may run on (its affinity or its container's cpuset),
// looked at again every 100 ms.
long AllowedProcessors() {
  constexpr auto kRefresh = std::chrono::milliseconds(100);
  thread_local Clock::time_point checked_at{};
  thread_local long allowed_count = 1;
  const auto now = Clock::now();
  if (now - checked_at >= kRefresh || checked_at == Clock::time_point{}) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    allowed_count = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    checked_at = now;
  }
  return allowed_count;
}

}  // namespace

bool ProcessorFree() {
  // A thread confined to one processor would only hold off a partner confined the same way;
  // one confined to a few of the host's must find a free one among those, and the host's count
  // of runnable threads can say so only against the smaller number.
  const long allowed = AllowedProcessors();
  if (allowed <= 1) return false;
  constexpr auto kRefresh = std::chrono::milliseconds(1);
  static const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  static std::atomic<std::int64_t> read_at{0};
  static std::atomic<long> runnable{-1};  // -1: unknown
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = read_at.load(std::memory_order_relaxed);
  // One thread reads at a time; the others go on with the last count meanwhile.
  if (now - last >= std::chrono::duration_cast<Clock::duration>(kRefresh).count() &&
      read_at.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    runnable.store(RunnableThreads().value_or(-1), std::memory_order_relaxed);
  }
  const long count = runnable.load(std::memory_order_relaxed);
  return count >= 0 && count < std::min(processors, allowed);
}

bool SpinPacer::Next(std::optional<Clock::time_point> deadline) {
  CpuPause();
  if (++looks_ < looks_per_clock_read_) return true;
  looks_ = 0;
  auto now = Clock::now();
  return now < end_ && !(deadline && now >= *deadline);
}

std::shared_ptr<ThreadWaits> CurrentThreadWaits() {
  if (!this_thread_waits) this_thread_waits = std::make_shared<ThreadWaits>();
  return this_thread_waits;
}

ThreadWaits& ThisThreadWaits() {
  if (!this_thread_waits) this_thread_waits = std::make_shared<ThreadWaits>();
  return *this_thread_waits;
}

void NoteWaitBegins() {
  ThreadWaits& waits = ThisThreadWaits();
  waits.begun.fetch_add(1, std::memory_order_seq_cst);
  if (waits.watcher.load(std::memory_order_seq_cst) != nullptr) {
    if (Parker* watcher = waits.watcher.exchange(nullptr)) watcher->Wake();
  }
}

AsleepScope::AsleepScope() : self_(CurrentThreadWaits()) {
  self_->asleep.store(true, std::memory_order_release);
}

AsleepScope::~AsleepScope() { self_->asleep.store(false, std::memory_order_release); }

void Parker::Wake() {
  if (state_.exchange(kWoken, std::memory_order_seq_cst) == kSleeping) {
    // On its way: whoever waits for the sleeper may spin for it again.
    sleeper_->asleep.store(false, std::memory_order_release);
    FutexWakeOne(&state_);
  }
}

bool Parker::Wait(std::optional<Clock::time_point> deadline, SpinBudget* budget,
                  const ThreadWaits* partner) {
  const auto start = Clock::now();
  const bool partner_awake = partner == nullptr || !partner->asleep.load(std::memory_order_acquire);
  SpinPacer pacer(start, partner_awake ? budget->Current() : std::chrono::nanoseconds(0),
                  kPausesPerClockRead);
  do {
    if (state_.load(std::memory_order_acquire) == kWoken) {
      if (pacer.Spinning(start)) budget->SpinSucceeded();
      return true;
    }
    // A partner that has gone to sleep will not wake this wait by itself.
    if (partner != nullptr && partner->asleep.load(std::memory_order_relaxed)) break;
  } while (pacer.Next(deadline));
  const bool spun = pacer.Spinning(start);
  if (sleeper_ == nullptr || sleeper_.get() != this_thread_waits.get()) {
    sleeper_ = CurrentThreadWaits();
  }
  ThreadWaits* self = sleeper_.get();
  std::uint32_t expected = kArmed;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
    if (spun) budget->SpinSucceeded();  // woken just as the spin ended
    return true;
  }
  self->asleep.store(true, std::memory_order_release);
  for (;;) {
    FutexWait(&state_, kSleeping, deadline);
    if (state_.load(std::memory_order_acquire) == kWoken) {
      self->asleep.store(false, std::memory_order_release);
      if (spun) budget->Slept(Clock::now() - start);
      return true;
    }
    if (deadline && Clock::now() >= *deadline) {
      self->asleep.store(false, std::memory_order_release);
      if (spun) budget->Slept(Clock::now() - start);
      expected = kSleeping;
      // A wake that races the deadline still counts.
      return !state_.compare_exchange_strong(expected, kArmed, std::memory_order_acq_rel);
    }
  }
}

}  // namespace win32
