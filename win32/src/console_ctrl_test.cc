#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "win32/base.h"

namespace {

// What the handlers saw, in the order they ran.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;
  pthread_t handler_thread{};
  HANDLE done = nullptr;
};
Seen& TheSeen() {
  static Seen* seen = new Seen;
  return *seen;
}

void Record(const char* who, DWORD ctrl_type) {
  Seen& seen = TheSeen();
  std::lock_guard<std::mutex> guard(seen.mutex);
  seen.calls.push_back(std::string(who) + ":" + std::to_string(ctrl_type));
  seen.handler_thread = pthread_self();
}

BOOL First(DWORD ctrl_type) {
  Record("first", ctrl_type);
  SetEvent(TheSeen().done);
  return TRUE;
}

// Declines Ctrl+Break, so the earlier handler gets it.
BOOL Second(DWORD ctrl_type) {
  Record("second", ctrl_type);
  if (ctrl_type == CTRL_BREAK_EVENT) return FALSE;
  SetEvent(TheSeen().done);
  return TRUE;
}

std::vector<std::string> Deliver(int signal_number) {
  Seen& seen = TheSeen();
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    seen.calls.clear();
  }
  ResetEvent(seen.done);
  ::kill(::getpid(), signal_number);
  EXPECT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
  std::lock_guard<std::mutex> guard(seen.mutex);
  return seen.calls;
}

TEST(ConsoleCtrlHandler, SignalsBecomeEventsForTheLastAddedHandlerFirst) {
  TheSeen().done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The test may run as a background job, started with Ctrl+C off.
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  ASSERT_TRUE(SetConsoleCtrlHandler(First, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(Second, TRUE));
  struct Case {
    int signal_number;
    std::vector<std::string> calls;
  } cases[] = {
      {SIGINT, {"second:0"}},
      {SIGQUIT, {"second:1", "first:1"}},
      {SIGHUP, {"second:2"}},
      {SIGTERM, {"second:6"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Deliver(c.signal_number), c.calls) << "signal " << c.signal_number;
    EXPECT_FALSE(pthread_equal(TheSeen().handler_thread, pthread_self()));
  }
  ASSERT_TRUE(SetConsoleCtrlHandler(Second, FALSE));
  EXPECT_EQ(Deliver(SIGINT), std::vector<std::string>{"first:0"});
  EXPECT_FALSE(SetConsoleCtrlHandler(Second, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SetConsoleCtrlHandler(First, FALSE));
}

BOOL Declines(DWORD) { return FALSE; }

// With no handler taking the event, the process ends by the signal, as Windows ends it.
TEST(ConsoleCtrlHandlerDeathTest, UnhandledEventEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int signal_number;
  } cases[] = {{SIGINT}, {SIGTERM}};
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          ::signal(c.signal_number, SIG_DFL);  // as if started in the foreground
          SetConsoleCtrlHandler(Declines, TRUE);
          ::kill(::getpid(), c.signal_number);
          Sleep(INFINITE);
        },
        ::testing::KilledBySignal(c.signal_number), "");
  }
}

TEST(ConsoleCtrlHandler, NullHandlerSwitchesCtrlCOffAndOn) {
  Seen& seen = TheSeen();
  if (seen.done == nullptr) seen.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(SetConsoleCtrlHandler(First, TRUE));
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, TRUE));
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    seen.calls.clear();
  }
  ResetEvent(seen.done);
  // Events are taken in order, so once Ctrl+Break is seen, Ctrl+C has been passed over.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGQUIT);
  ASSERT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"first:1"});
  }
  ASSERT_TRUE(SetConsoleCtrlHandler(nullptr, FALSE));
  EXPECT_EQ(Deliver(SIGINT), std::vector<std::string>{"first:0"});
  ASSERT_TRUE(SetConsoleCtrlHandler(First, FALSE));
}

// Taken as Ctrl+C: fails the process, which must never see it.
BOOL EndsOnBreak(DWORD ctrl_type) { ::_exit(ctrl_type == CTRL_BREAK_EVENT ? 0 : 1); }

// Started with SIGINT ignored (as a background job is), the process never sees Ctrl+C.
TEST(ConsoleCtrlHandlerDeathTest, InheritedIgnoredCtrlCStaysOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        SetConsoleCtrlHandler(EndsOnBreak, TRUE);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGQUIT);
        Sleep(INFINITE);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
