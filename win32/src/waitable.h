// Kernel objects that a thread can wait on (events, semaphores, threads) and the one lock that
// orders every change of their signalled state against the waits.
#pragma once

#include <mutex>
#include <vector>

#include "handle_table.h"
#include "win32/parking.h"

namespace win32 {

// All waitable state is guarded by one process-wide mutex, so a wait on several objects sees
// one consistent picture and can take exactly the object that satisfied it. It is held only
// to look and to change, never while a thread sleeps.
BriefMutex& WaitLock();

class Waitable : public KernelObject {
 public:
  // Both called with WaitLock held.
  virtual bool IsSignalled() const = 0;
  // Takes what a satisfied wait consumes (an auto-reset event's signal, one semaphore count).
  virtual void Acquire() {}

  // The waiters of this object, each woken when its signalled state changes. With WaitLock
  // held: a waiter leaves the list before its wait returns, so a waker never touches a
  // finished wait.
  void AddWaiter(Parker* waiter) { waiters_.push_back(waiter); }
  void RemoveWaiter(Parker* waiter) { std::erase(waiters_, waiter); }
  // Call with WaitLock held, after the object became signalled by the calling thread.
  void WakeWaiters() {
    if (signaller_.get() != &ThisThreadWaits()) signaller_ = CurrentThreadWaits();
    for (Parker* waiter : waiters_) waiter->Wake();
  }
  // The thread that signalled the object last, the likeliest to signal it again; with
  // WaitLock held.
  const std::shared_ptr<const ThreadWaits>& Signaller() const { return signaller_; }

 private:
  std::vector<Parker*> waiters_;                  // guarded by WaitLock
  std::shared_ptr<const ThreadWaits> signaller_;  // guarded by WaitLock
};

}  // namespace win32
