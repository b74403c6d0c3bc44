// What the service's hot paths cost: waits and signals between threads, a message text, and a
// change of the service database (read, rewrite, flush, rename under the lock).
#include <pthread.h>
#include <sched.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/temporary_directory.h"
#include "windows.h"

namespace {

void BM_WaitSignalledLastOfFour(benchmark::State& state) {
  HANDLE events[4];
  for (int i = 0; i < 4; ++i) events[i] = CreateEventA(nullptr, TRUE, i == 3, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(WaitForMultipleObjects(4, events, FALSE, 0));
  for (HANDLE event : events) CloseHandle(event);
}
BENCHMARK(BM_WaitSignalledLastOfFour);

// The calls around one request of the service's main loop, with nothing to wait for: the
// poster's SetEvent, the worker's wait for {stop, request} and its ResetEvent.
void BM_SignalWaitReset(benchmark::State& state) {
  HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  for (auto _ : state) {
    SetEvent(events[1]);
    benchmark::DoNotOptimize(WaitForMultipleObjects(2, events, FALSE, 60000));
    ResetEvent(events[1]);
  }
  for (HANDLE event : events) CloseHandle(event);
}
BENCHMARK(BM_SignalWaitReset);

// One round trip: this thread signals, the other wakes and answers. With `one_processor`
// both threads are bound to the processor this one is on, as the scheduler often places two
// threads that wake each other: a spinning waiter must then let its partner run.
void EventPingPong(benchmark::State& state, bool one_processor) {
  static HANDLE ping, pong;
  ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  static bool done;
  done = false;
  cpu_set_t before, one;
  pthread_getaffinity_np(pthread_self(), sizeof before, &before);
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (one_processor) pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  std::thread partner([] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (done) return;
      SetEvent(pong);
    }
  });
  if (one_processor) pthread_setaffinity_np(partner.native_handle(), sizeof one, &one);
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  done = true;
  SetEvent(ping);
  partner.join();
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  CloseHandle(ping);
  CloseHandle(pong);
}
void BM_EventPingPong(benchmark::State& state) { EventPingPong(state, false); }
BENCHMARK(BM_EventPingPong)->UseRealTime();
void BM_EventPingPongOnOneProcessor(benchmark::State& state) { EventPingPong(state, true); }
BENCHMARK(BM_EventPingPongOnOneProcessor)->UseRealTime();

void BM_FormatMessage(benchmark::State& state) {
  for (auto _ : state) {
    char* text = nullptr;
    benchmark::DoNotOptimize(FormatMessageA(0x3100, nullptr, ERROR_SERVICE_EXISTS, 0,
                                            reinterpret_cast<LPSTR>(&text), 0, nullptr));
    LocalFree(text);
  }
}
BENCHMARK(BM_FormatMessage);

// Create and delete one service among range(0) others: two database changes per iteration.
// The state directory is read once per process: one directory for every run, removed at exit.
struct BenchStateDirectory {
  BenchStateDirectory() { ::setenv("NTORSA_STATE_DIR", directory.path().c_str(), 1); }
  ntorsa_testing::TemporaryDirectory directory{"win32-bench"};
};

void BM_DatabaseCreateDelete(benchmark::State& state) {
  static BenchStateDirectory directory;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  for (int i = 0; i < state.range(0); ++i) {
    std::string name = "Other" + std::to_string(i);
    CloseServiceHandle(CreateServiceA(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                                      nullptr, nullptr));
  }
  for (auto _ : state) {
    SC_HANDLE service =
        CreateServiceA(manager, "Bench", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    if (service == nullptr || !DeleteService(service)) {
      state.SkipWithError(("service database: error " + std::to_string(GetLastError())).c_str());
      break;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}
BENCHMARK(BM_DatabaseCreateDelete)->Arg(10)->Arg(100)->UseRealTime();

}  // namespace
