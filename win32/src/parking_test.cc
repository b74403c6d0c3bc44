#include "win32/parking.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Parker, AWakeBeforeTheWaitIsKept) {
  win32::Parker parker;
  win32::SpinBudget budget;
  parker.Arm();
  parker.Wake();
  EXPECT_TRUE(parker.Wait(Clock::now(), &budget));
}

TEST(Parker, AnUnwokenWaitEndsAtItsDeadline) {
  win32::Parker parker;
  win32::SpinBudget budget;
  parker.Arm();
  EXPECT_FALSE(parker.Wait(Clock::now() + std::chrono::milliseconds(5), &budget));
}

TEST(SpinBudget, SpinsLessForAnIdlePartnerAndLongerForOneThatWasOnlyLate) {
  win32::SpinBudget budget;
  // The partner was idle for longer than any spin: the next wait spins less, never below the
  // floor; one that was only a little late makes the next spin cover a wait like it.
  for (int i = 0; i < 20; ++i) budget.Slept(std::chrono::milliseconds(1));
  EXPECT_EQ(budget.Current(), win32::SpinBudget::kMinimum);
  budget.Slept(std::chrono::microseconds(40));
  EXPECT_EQ(budget.Current(), std::chrono::microseconds(60));
  budget.SpinSucceeded();
  EXPECT_EQ(budget.Current(), std::chrono::microseconds(100));
  // A wait a few times the longest spin was with a partner that is busy but slept (or waited
  // for someone who did): the next spin is the longest, however small the budget had become,
  // so a chain of sleeping partners wakes up into one of spinning ones.
  for (int i = 0; i < 20; ++i) budget.Slept(std::chrono::milliseconds(1));
  budget.Slept(std::chrono::microseconds(250));
  EXPECT_EQ(budget.Current(), win32::SpinBudget::kMaximum);
}

// A wait for a partner that sleeps goes to sleep at once, and the thread is seen asleep by
// others until a wake ends it; a wait on a socket is seen the same way through AsleepScope.
TEST(Parker, AWaiterIsSeenAsleepUntilWokenAndNobodySpinsForASleepingPartner) {
  win32::ThreadWaits sleeping_partner;
  sleeping_partner.asleep = true;
  win32::Parker parker;
  std::shared_ptr<const win32::ThreadWaits> waiter;
  std::atomic<bool> have_waiter{false}, woken{false};
  std::thread thread([&] {
    waiter = win32::CurrentThreadWaits();
    have_waiter = true;
    win32::SpinBudget budget;
    parker.Arm();
    woken = parker.Wait(std::nullopt, &budget, &sleeping_partner);
    EXPECT_FALSE(win32::CurrentThreadWaits()->asleep.load());
    {
      win32::AsleepScope asleep;
      EXPECT_TRUE(win32::CurrentThreadWaits()->asleep.load());
    }
    EXPECT_FALSE(win32::CurrentThreadWaits()->asleep.load());
  });
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (!have_waiter && Clock::now() < limit) std::this_thread::yield();
  while (!waiter->asleep && Clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  EXPECT_TRUE(waiter->asleep.load());
  parker.Wake();
  thread.join();
  EXPECT_TRUE(woken);
}

// Hand-offs both ways between two threads, many times: every wake is seen, whether it comes
// while the waiter spins or after it has gone to sleep (the slow side sleeps now and then).
TEST(Parker, HandsOffBetweenThreadsWithoutLosingAWake) {
  constexpr int kRounds = 20000;
  win32::Parker to_partner, to_main;
  std::atomic<int> ball{0};
  std::thread partner([&] {
    win32::SpinBudget budget;
    for (int round = 0; round < kRounds; ++round) {
      for (;;) {
        to_partner.Arm();
        if (ball.load(std::memory_order_seq_cst) == 2 * round + 1) break;
        to_partner.Wait(std::nullopt, &budget);
      }
      if (round % 1000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      ball.store(2 * round + 2, std::memory_order_seq_cst);
      to_main.Wake();
    }
  });
  win32::SpinBudget budget;
  for (int round = 0; round < kRounds; ++round) {
    ball.store(2 * round + 1, std::memory_order_seq_cst);
    to_partner.Wake();
    for (;;) {
      to_main.Arm();
      if (ball.load(std::memory_order_seq_cst) == 2 * round + 2) break;
      to_main.Wait(std::nullopt, &budget);
    }
  }
  partner.join();
  EXPECT_EQ(ball.load(), 2 * kRounds);
}

TEST(CurrentThreadWaits, CountsTheWaitsOfEachThreadApart) {
  std::shared_ptr<const win32::ThreadWaits> mine;
  std::thread([&] {
    EXPECT_EQ(win32::CurrentThreadWaits()->begun.load(), 0u);
    win32::NoteWaitBegins();
    win32::NoteWaitBegins();
    mine = win32::CurrentThreadWaits();
  }).join();
  ASSERT_NE(mine, nullptr);  // outlives its thread
  EXPECT_EQ(mine->begun.load(), 2u);
}

// A thread confined to two of the host's processors while two threads of its own keep both
// busy finds none free, however idle the rest of the host is: spinning there only holds off
// the partner it waits for.
TEST(ProcessorFree, CountsOnlyTheProcessorsTheThreadMayUse) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu : cpus) CPU_SET(cpu, &two);

  std::atomic<bool> stop{false};
  auto spin = [&] {
    ::sched_setaffinity(0, sizeof two, &two);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  };
  std::thread first(spin), second(spin);
  std::thread looker([&] {
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    // Once both spin, every look (each past the 1 ms between reads of the host's count).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int seen_free = 0;
    for (int look = 0; look < 20; ++look) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      seen_free += win32::ProcessorFree() ? 1 : 0;
    }
    EXPECT_EQ(seen_free, 0);
  });
  looker.join();
  stop = true;
  first.join();
  second.join();
}

}  // namespace
