// Kernel objects that a thread can wait on (events, semaphores, threads) and the one lock that
// orders every change of their signalled state against the waits.
#pragma once

#include <condition_variable>
#include <mutex>

#include "handle_table.h"

namespace win32 {

// All waitable state is guarded by one process-wide mutex, so a wait on several objects sees
// one consistent picture and can take exactly the object that satisfied it.
std::mutex& WaitLock();
// Wakes every waiter; call with WaitLock held, after changing a signalled state.
void NotifyWaiters();
std::condition_variable& WaitCondition();

class Waitable : public KernelObject {
 public:
  // Both called with WaitLock held.
  virtual bool IsSignalled() const = 0;
  // Takes what a satisfied wait consumes (an auto-reset event's signal, one semaphore count).
  virtual void Acquire() {}
};

}  // namespace win32
