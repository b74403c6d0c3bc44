/*
 * Drives events, semaphores, threads, waits and the last-error value through the Win32 calls
 * alone, holding nothing but handles. Most checks poll with a time-out of 0, which takes a
 * signalled object or reports WAIT_TIMEOUT on the first look; INFINITE appears where another
 * thread has to signal. A successful poll may consume state (an auto-reset event, one semaphore
 * count), so the order of checks within a test matters. The time-out test also needs the clock
 * scale to be in place before it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "win32/base.h"
#include "settings/clock_scale.h"

namespace {

// Closes the handles a test made, whatever the test's outcome.
class Handles {
 public:
  // Leave out handles the test closes itself: a second close is refused and overwrites the last
  // error.
  ~Handles() {
    for (HANDLE handle : handles_) CloseHandle(handle);
  }
  HANDLE Add(HANDLE handle) {
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a HANDLE. A null is still recorded; CloseHandle refuses it later
    // without harm.
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handle;
  }
  HANDLE Event(bool manual, bool initial) {
    return Add(CreateEventA(nullptr, manual, initial, nullptr));
  }

 private:
  std::vector<HANDLE> handles_;
};

// In {false, true, true} the scan passes index 0, takes index 1 and returns WAIT_OBJECT_0 + 1
// without looking at index 2. With nothing signalled, the zero time-out has already expired at the
// first look.
TEST(WaitForMultipleObjects, LowestSignalledIndexWins) {
  struct Case {
    std::vector<bool> signalled;
    DWORD expected;
  } cases[] = {
      {{true, true}, WAIT_OBJECT_0},
      {{false, true}, WAIT_OBJECT_0 + 1},
      {{false, true, true}, WAIT_OBJECT_0 + 1},
      {{false, false, true}, WAIT_OBJECT_0 + 2},
      {{false, false}, WAIT_TIMEOUT},
  };
  for (const Case& c : cases) {
    Handles handles;
    std::vector<HANDLE> events;
    for (bool signalled : c.signalled) events.push_back(handles.Event(true, signalled));
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, 0),
              c.expected);
  }
}

TEST(WaitForMultipleObjects, ManualResetStaysSignalledAutoResetIsTaken) {
  Handles handles;
  HANDLE manual = handles.Event(true, true);
  HANDLE automatic = handles.Event(false, true);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
  // The wait before this one cleared the auto-reset event, whereas the manual-reset one satisfied
  // two waits and needs ResetEvent.
  EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, RefusesBadArguments) {
  Handles handles;
  HANDLE event = handles.Event(true, true);
  HANDLE closed = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE many[MAXIMUM_WAIT_OBJECTS + 1];
  // One more entry than the limit, all the same event, so the array serves both as the overlong
  // list and, through its first two entries, as the duplicate that only a wait-all refuses.
  for (HANDLE& handle : many) handle = event;
  struct Case {
    const char* what;
    DWORD count;
    const HANDLE* list;
    BOOL wait_all;
    DWORD error;
  } cases[] = {
      {"no handles", 0, many, FALSE, ERROR_INVALID_PARAMETER},
      {"null list", 1, nullptr, FALSE, ERROR_INVALID_PARAMETER},
      {"too many", MAXIMUM_WAIT_OBJECTS + 1, many, FALSE, ERROR_INVALID_PARAMETER},
      {"closed handle", 1, &closed, FALSE, ERROR_INVALID_HANDLE},
      {"one twice for all", 2, many, TRUE, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Cleared for each row, since several rows expect the same code and a leftover one would hide
    // a missing SetLastError.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.list, c.wait_all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The list pointer is valid here, as WaitForSingleObject passes the address of its argument; the
  // lookup of the null entry fails instead, hence a different error from the null list above.
  HANDLE null_handle = nullptr;
  EXPECT_EQ(WaitForSingleObject(null_handle, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WaitForMultipleObjects, WaitAllNeedsEveryObjectAndTakesEach) {
  Handles handles;
  HANDLE first = handles.Event(false, true);
  HANDLE semaphore = handles.Add(CreateSemaphoreA(nullptr, 0, 5, nullptr));
  HANDLE both[] = {first, semaphore};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  // A failed wait-all takes nothing from the objects that were signalled.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  // The poll above consumed the auto-reset event, so it must be set again before both objects can
  // be ready together.
  ASSERT_TRUE(SetEvent(first));
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, nullptr));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, WakesWhenAnotherThreadSignals) {
  Handles handles;
  HANDLE stop = handles.Event(true, false);
  HANDLE request = handles.Event(true, false);
  // The 100-byte stack request is below kDefaultStackSize, so CreateThread keeps the host's
  // default size.
  HANDLE thread = handles.Add(CreateThread(
      nullptr, 100,
      [](LPVOID event) -> DWORD {
        // About 20 microseconds at scale 1000, giving the main thread time to park. The result
        // doesn't depend on it: the event is manual-reset and stays set if the signal comes first.
        Sleep(20);
        SetEvent(static_cast<HANDLE>(event));
        return 0;
      },
      request, 0, nullptr));
  HANDLE pair[] = {stop, request};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
}

// The host clock runs NTORSA_CLOCK_SCALE (1000 in these tests) times faster than the waits say.
TEST(WaitForMultipleObjects, TimeOutRunsOnTheScaledClock) {
  ASSERT_EQ(ntorsa::settings::ClockScale(), 1000.0);
  Handles handles;
  HANDLE event = handles.Event(true, false);
  auto start = std::chrono::steady_clock::now();
  // 60000 ms / 1000 = 60 ms of host time. The deadline is computed after start is read, so the
  // elapsed time cannot be shorter.
  EXPECT_EQ(WaitForSingleObject(event, 60000), WAIT_TIMEOUT);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(60));
  // An unscaled wait would last the full minute.
  EXPECT_LT(elapsed, std::chrono::seconds(30));

  start = std::chrono::steady_clock::now();
  Sleep(500);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(500));
}

TEST(Semaphore, CountsUpToItsMaximum) {
  Handles handles;
  HANDLE semaphore = handles.Add(CreateSemaphoreA(nullptr, 1, 3, nullptr));
  LONG previous = -1;
  // Room is 3 - 1 = 2, so releasing 2 just fits: previous receives 1 and the count becomes 3.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 2, &previous));
  EXPECT_EQ(previous, 1);
  // Past the maximum: refused, and the count stays at 3.
  previous = -1;
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(previous, -1);
  for (int taken = 0; taken < 3; ++taken)
    EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  EXPECT_EQ(previous, 0);
  // A count of zero is refused before the semaphore's own limit is considered, so the error
  // differs from the one for too many posts.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Semaphore, RefusesBadCounts) {
  struct Case {
    LONG initial, maximum;
  } cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -1}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(CreateSemaphoreA(nullptr, c.initial, c.maximum, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  HANDLE large = CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  ASSERT_NE(large, nullptr);
  // Fills the count to the largest LONG. The next release compares 1 with the remaining room, 0,
  // and is refused without an addition that would overflow.
  EXPECT_TRUE(ReleaseSemaphore(large, 0x7FFFFFFF, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(large, 1, nullptr));
  CloseHandle(large);
}

TEST(Semaphore, EachReleaseWakesOneWaiter) {
  Handles handles;
  HANDLE semaphore = handles.Add(CreateSemaphoreA(nullptr, 0, 100, nullptr));
  // Static because a lambda must capture nothing to convert to a thread routine; reset below in
  // case the test is repeated in one process.
  static std::atomic<int> woken;
  woken = 0;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(handles.Add(CreateThread(
        nullptr, 0,
        [](LPVOID semaphore) -> DWORD {
          if (WaitForSingleObject(static_cast<HANDLE>(semaphore), INFINITE) == WAIT_OBJECT_0)
            ++woken;
          return 0;
        },
        semaphore, 0, nullptr)));
  }
  // May run before some threads wait. The count holds the 4 units, so a late thread takes its unit
  // without parking.
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 4, nullptr));
  for (HANDLE thread : threads) EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(woken, 4);
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT);
}

TEST(Thread, IsSignalledWithItsExitCodeWhenItEnds) {
  Handles handles;
  HANDLE go = handles.Event(true, false);
  DWORD id = 0;
  HANDLE thread = handles.Add(CreateThread(
      nullptr, 100,
      [](LPVOID go) -> DWORD {
        WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
        return 42;
      },
      go, 0, &id));
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  // Nothing clears the ended state, so a finished thread satisfies repeated waits, unlike an
  // auto-reset event.
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
}

TEST(Thread, OutlivesItsClosedHandle) {
  static HANDLE done;
  done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        Sleep(10);
        SetEvent(done);
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // The running thread's StartBlock still shares ownership of the object, so closing the handle
  // neither stops the thread nor frees what it will mark as ended.
  ASSERT_TRUE(CloseHandle(thread));
  EXPECT_EQ(WaitForSingleObject(done, INFINITE), WAIT_OBJECT_0);
  CloseHandle(done);
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // The new thread must start from ERROR_SUCCESS, not inherit the creator's code. The value
        // travels back as the exit code.
        DWORD seen = GetLastError();
        SetLastError(ERROR_FILE_NOT_FOUND);
        return seen;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  // Neither expected code, so a GetExitCodeThread that wrote nothing would show.
  DWORD seen_by_thread = 99;
  GetExitCodeThread(thread, &seen_by_thread);
  EXPECT_EQ(seen_by_thread, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(thread);
}

TEST(CloseHandle, ClosesOnceAndRefusesWhatIsNotOpen) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(event));
  for (HANDLE handle : {event, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  EXPECT_FALSE(SetEvent(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// The handles are open but the typed lookup finds another class, which gives the same error as a
// closed handle.
TEST(CloseHandle, ObjectsOfOneKindRefuseTheCallsOfAnother) {
  Handles handles;
  HANDLE event = handles.Event(true, false);
  HANDLE semaphore = handles.Add(CreateSemaphoreA(nullptr, 0, 1, nullptr));
  EXPECT_FALSE(ReleaseSemaphore(event, 1, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(semaphore));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
