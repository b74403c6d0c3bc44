// Events, semaphores, waits and Sleep over the handle table.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "settings/clock_scale.h"
#include "waitable.h"
#include "win32/base.h"
#include "win32/parking.h"

namespace win32 {

BriefMutex& WaitLock() {
  static BriefMutex* mutex = new BriefMutex;  // never destroyed: threads may wait during exit
  return *mutex;
}

namespace {

class Event final : public Waitable {
 public:
  Event(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}
  bool IsSignalled() const override { return signalled_; }
  void Acquire() override {
    if (!manual_reset_) signalled_ = false;
  }
  void Set() { signalled_ = true; }
  void Reset() { signalled_ = false; }

 private:
  const bool manual_reset_;
  bool signalled_;
};

class Semaphore final : public Waitable {
 public:
  Semaphore(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}
  bool IsSignalled() const override { return count_ > 0; }
  void Acquire() override { --count_; }
  // False when the release would pass the maximum; the count then stays as it was.
  bool Release(LONG release_count, LONG* previous) {
    if (release_count > maximum_ - count_) return false;
    if (previous != nullptr) *previous = count_;
    count_ += release_count;
    return true;
  }

 private:
  LONG count_;
  const LONG maximum_;
};

// Each thread remembers the events and semaphores it looked up last, so that the signals and
// waits of a busy exchange do not each take the table's lock and a count of the object that
// the other side takes too. An entry holds its object (plain state, nothing released when it
// goes), and is trusted only while no handle has been removed since it was made.
struct KeptLookup {
  HANDLE handle = nullptr;
  std::uint64_t removals = 0;
  std::shared_ptr<Waitable> object;
};
constexpr std::size_t kKeptLookups = 8;
thread_local std::array<KeptLookup, kKeptLookups> kept_lookups;

// The waitable object behind a handle, or null; `held` receives a reference only when the
// object is not one that the thread keeps (a thread's, say), so that it lives while used.
Waitable* LookupWaitable(HANDLE handle, std::shared_ptr<Waitable>* held) {
  KeptLookup& kept = kept_lookups[(reinterpret_cast<std::uintptr_t>(handle) >> 2) % kKeptLookups];
  const std::uint64_t removals = HandleRemovals();
  if (kept.handle == handle && kept.removals == removals && kept.object) return kept.object.get();
  std::shared_ptr<Waitable> object = LookupHandleAs<Waitable>(handle);
  if (!object) return nullptr;
  if (dynamic_cast<Event*>(object.get()) == nullptr &&
      dynamic_cast<Semaphore*>(object.get()) == nullptr) {
    *held = std::move(object);
    return held->get();
  }
  kept = {handle, removals, std::move(object)};
  return kept.object.get();
}

template <class T>
T* LookupKept(HANDLE handle) {
  std::shared_ptr<Waitable> held;
  Waitable* object = LookupWaitable(handle, &held);
  return held ? nullptr : dynamic_cast<T*>(object);
}

// The time a wait may last on the host's clock, or nothing for INFINITE.
std::optional<std::chrono::steady_clock::time_point> Deadline(DWORD milliseconds) {
  if (milliseconds == INFINITE) return std::nullopt;
  return std::chrono::steady_clock::now() +
         ntorsa::settings::ScaledDuration(std::chrono::milliseconds(milliseconds));
}

// The index of the object that satisfies the wait, taking what it consumes; nothing when the
// wait must go on. Called with WaitLock held.
std::optional<DWORD> TrySatisfy(std::span<Waitable* const> objects, bool wait_all) {
  if (wait_all) {
    for (Waitable* object : objects) {
      if (!object->IsSignalled()) return std::nullopt;
    }
    for (Waitable* object : objects) object->Acquire();
    return WAIT_OBJECT_0;
  }
  // The lowest signalled index wins, so a stop event placed first is always seen.
  for (DWORD index = 0; index < objects.size(); ++index) {
    if (objects[index]->IsSignalled()) {
      objects[index]->Acquire();
      return WAIT_OBJECT_0 + index;
    }
  }
  return std::nullopt;
}

// Each thread learns how long its own waits are worth spinning.
thread_local SpinBudget spin_budget;

DWORD WaitForObjects(std::span<Waitable* const> objects, bool wait_all, DWORD milliseconds) {
  NoteWaitBegins();
  const auto deadline = Deadline(milliseconds);
  Parker parker;
  // The thread the wait is likeliest to be ended by; no spin is made while it sleeps.
  std::shared_ptr<const ThreadWaits> partner;
  bool listed = false;
  auto leave = [&] {
    if (!listed) return;
    for (Waitable* object : objects) object->RemoveWaiter(&parker);
  };
  for (;;) {
    {
      std::lock_guard lock(WaitLock());
      if (auto satisfied = TrySatisfy(objects, wait_all)) {
        leave();
        return *satisfied;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        leave();
        return WAIT_TIMEOUT;
      }
      // Armed under the lock: a change made after this look wakes the wait below.
      parker.Arm();
      if (!listed) {
        const ThreadWaits* self = &ThisThreadWaits();
        for (Waitable* object : objects) {
          object->AddWaiter(&parker);
          if (!partner && object->Signaller() && object->Signaller().get() != self) {
            partner = object->Signaller();
          }
        }
        listed = true;
      }
    }
    parker.Wait(deadline, &spin_budget, partner.get());
  }
}

}  // namespace
}  // namespace win32

using win32::Event;
using win32::Semaphore;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
  // Named objects would be shared between processes on Windows; nothing here needs them.
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  HANDLE handle = win32::InsertHandle(std::make_shared<Event>(manual_reset, initial_state));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL SetEvent(HANDLE event) {
  Event* object = win32::LookupKept<Event>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(win32::WaitLock());
  object->Set();
  object->WakeWaiters();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  Event* object = win32::LookupKept<Event>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard guard(win32::WaitLock());
  object->Reset();
  return TRUE;
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initial_count, LONG maximum_count,
                        LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE handle = win32::InsertHandle(std::make_shared<Semaphore>(initial_count, maximum_count));
  if (handle == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
  Semaphore* object = win32::LookupKept<Semaphore>(semaphore);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (release_count <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard guard(win32::WaitLock());
  if (!object->Release(release_count, previous_count)) {
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
  }
  object->WakeWaiters();
  return TRUE;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Held for the wait: what the thread does not keep itself (a thread object, say) lives on
  // while the wait uses it even if another thread closes its handle.
  std::array<win32::Waitable*, MAXIMUM_WAIT_OBJECTS> objects;
  std::array<std::shared_ptr<win32::Waitable>, MAXIMUM_WAIT_OBJECTS> held;
  for (DWORD index = 0; index < count; ++index) {
    win32::Waitable* object = win32::LookupWaitable(handles[index], &held[index]);
    if (object == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Waiting for all of one object twice could never be satisfied consistently.
    if (wait_all &&
        std::find(objects.begin(), objects.begin() + index, object) != objects.begin() + index) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return WAIT_FAILED;
    }
    objects[index] = object;
  }
  return win32::WaitForObjects(std::span(objects.data(), count), wait_all, milliseconds);
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(
      ntorsa::settings::ScaledDuration(std::chrono::milliseconds(milliseconds)));
}

BOOL CloseHandle(HANDLE object) {
  if (object == nullptr || object == INVALID_HANDLE_VALUE || !win32::RemoveHandle(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
