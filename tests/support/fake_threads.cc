// Semaphores and threads that start-up must see fail; the threads that do start are the
// platform's own, counted until they return so that a test can wait for them.
#include <string>

#include "tests/support/fake_platform_calls.h"

using fake_platform_calls::Fake;
using fake_platform_calls::kPatience;

namespace {

HANDLE FakeCreateSemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum,
                           LPCSTR name) {
  FakePlatform& fake = Fake();
  {
    std::lock_guard<std::mutex> hold(fake.guard);
    const int number = ++fake.semaphores_created;
    fake.log.push_back("CreateSemaphore " + std::to_string(initial) + " " +
                       std::to_string(maximum));
    if (number == fake.fail_semaphore) return nullptr;
  }
  return ::CreateSemaphoreA(attributes, initial, maximum, name);
}

struct StartedThread {
  FakePlatform* Fake;
  LPTHREAD_START_ROUTINE Start;
  LPVOID Parameter;
};

DWORD RunThread(LPVOID parameter) {
  auto* started = static_cast<StartedThread*>(parameter);
  FakePlatform& fake = *started->Fake;
  const DWORD result = started->Start(started->Parameter);
  delete started;
  std::lock_guard<std::mutex> hold(fake.guard);
  --fake.threads_running;
  fake.log.push_back("thread ended");
  // Under the lock: the waiter may destroy the record as soon as it sees the count.
  fake.changed.notify_all();
  return result;
}

HANDLE FakeCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack,
                        LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags, LPDWORD id) {
  FakePlatform& fake = Fake();
  {
    std::lock_guard<std::mutex> hold(fake.guard);
    fake.log.push_back("CreateThread " + std::to_string(stack));
    fake.changed.notify_all();
    if (fake.fail_thread) return nullptr;
    ++fake.threads_running;
  }
  auto* started = new StartedThread{&fake, start, parameter};
  HANDLE thread = ::CreateThread(attributes, stack, RunThread, started, flags, id);
  if (thread == nullptr) {
    delete started;
    std::lock_guard<std::mutex> hold(fake.guard);
    --fake.threads_running;
  }
  return thread;
}

}  // namespace

bool FakePlatform::WaitForThreadsEnded() {
  std::unique_lock<std::mutex> hold(guard);
  return changed.wait_for(hold, kPatience, [&] { return threads_running == 0; });
}

void fake_platform_calls::BindThreads(ServicePlatform& platform) {
  platform.CreateSemaphoreA = FakeCreateSemaphore;
  platform.CreateThread = FakeCreateThread;
}
