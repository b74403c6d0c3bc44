// CreateThread: host threads that are waitable objects, signalled when their routine returns.
#include <pthread.h>

#include <atomic>

#include "waitable.h"
#include "win32/base.h"

namespace win32 {
namespace {

class Thread final : public Waitable {
 public:
  bool IsSignalled() const override { return ended_; }
  void End(DWORD exit_code) {
    std::lock_guard guard(WaitLock());
    exit_code_ = exit_code;
    ended_ = true;
    WakeWaiters();
  }
  DWORD ExitCode() const {
    std::lock_guard guard(WaitLock());
    return ended_ ? exit_code_ : STILL_ACTIVE;
  }

 private:
  bool ended_ = false;
  DWORD exit_code_ = 0;
};

struct StartBlock {
  std::shared_ptr<Thread> thread;  // keeps the object alive after its handle is closed
  LPTHREAD_START_ROUTINE routine;
  LPVOID parameter;
};

void* RunThread(void* argument) {
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(argument));
  DWORD exit_code = block->routine(block->parameter);
  block->thread->End(exit_code);
  return nullptr;
}

std::atomic<DWORD> next_thread_id{1};

// A caller's stack size is only a hint: the host's default stack is always at least this big,
// and a tiny request must not starve the routine (the host grows nothing on demand).
constexpr SIZE_T kDefaultStackSize = 8u << 20;

}  // namespace
}  // namespace win32

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start_address,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id) {
  if (start_address == nullptr || (creation_flags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<win32::Thread>();
  HANDLE handle = win32::InsertHandle(thread);
  if (handle == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size > win32::kDefaultStackSize) pthread_attr_setstacksize(&attributes, stack_size);
  auto* block = new win32::StartBlock{thread, start_address, parameter};
  pthread_t host_thread;
  int error = pthread_create(&host_thread, &attributes, win32::RunThread, block);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete block;
    win32::RemoveHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = win32::next_thread_id.fetch_add(1);
  return handle;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  auto object = win32::LookupHandleAs<win32::Thread>(thread);
  if (!object || exit_code == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exit_code = object->ExitCode();
  return TRUE;
}
