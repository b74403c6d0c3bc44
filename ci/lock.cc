// The context's Lock, shared by the poll and the commits of group 15. Taken by an atomic
// test-and-set, so the two may run on different threads.
#include "ci/engine.h"
#include "kernel/service_state.h"

void TakeLock(CiContext* context) {
  std::atomic_ref<std::uint32_t> lock = AtomicWord(context->Lock);
  for (;;) {
    std::uint32_t expected = 0;
    if (lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      return;
    }
    // Sleep until the holder releases it rather than spinning.
    lock.wait(1, std::memory_order_relaxed);
  }
}

void ReleaseLock(CiContext* context) {
  std::atomic_ref<std::uint32_t> lock = AtomicWord(context->Lock);
  lock.store(0, std::memory_order_release);
  lock.notify_all();
}
