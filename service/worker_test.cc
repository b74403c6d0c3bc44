// Start-up, its result codes, teardown's order, and the inventory thread's lifetime.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "dmi/dmi_client.h"
#include "kernel/byte_fields.h"
#include "service/host_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using WorkerTest = HostTest;

// Each failure is injected into a fresh service run; the worker reports 0x20000000 | code
// and the memory it had taken is released.
struct StartUpCase {
  const char* Name;
  void (*Inject)(FakeHost&);
  std::uint32_t Code;
  bool TornDown;      // Teardown ran inside StartUp
  bool InventoryRan;  // the inventory thread had started
};

class StartUpCodeTest : public HostTest, public ::testing::WithParamInterface<StartUpCase> {};

TEST_P(StartUpCodeTest, ReportsTheCode) {
  const StartUpCase& c = GetParam();
  c.Inject(fake_);
  RunServiceMain();
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  const auto reports = fake_.reports();
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[4].dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(reports[4].dwWin32ExitCode, 0x20000000u | c.Code);
  EXPECT_EQ(reports[5].dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(reports[5].dwWin32ExitCode, 0u);
  EXPECT_EQ(fake_.Logged("sleep 5"), c.TornDown) << "teardown's last step";
  EXPECT_EQ(fake_.Logged("BuildInstanceRegistry"), c.InventoryRan);
  // Teardown hands back a CI handle whenever a component id was set, even one never bound.
  EXPECT_EQ(fake_.Logged("DmiInvoke 1025"), std::string(c.Name) == "UnregisterMgmtFails");
  EXPECT_TRUE(fake_.WaitForAllReleased());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StartUpCodeTest,
    ::testing::Values(
        StartUpCase{"CommandBuffer", [](FakeHost& f) { f.FailAllocation = 0; }, 1, true, false},
        StartUpCase{"ResponseBuffer", [](FakeHost& f) { f.FailAllocation = 1; }, 2, true, false},
        StartUpCase{"Instances1", [](FakeHost& f) { f.FailAllocation = 2; }, 3, true, false},
        StartUpCase{"RowCache1", [](FakeHost& f) { f.FailAllocation = 3; }, 4, true, false},
        StartUpCase{"Instances0", [](FakeHost& f) { f.FailAllocation = 4; }, 5, true, false},
        StartUpCase{"RowCache0", [](FakeHost& f) { f.FailAllocation = 5; }, 6, true, false},
        StartUpCase{"CompletionSemaphore", [](FakeHost& f) { f.fail_semaphore = 1; }, 7, true,
                    false},
        StartUpCase{"SpareSemaphore", [](FakeHost& f) { f.fail_semaphore = 2; }, 8, true, false},
        StartUpCase{"InventoryThread", [](FakeHost& f) { f.fail_thread = true; }, 9, false, false},
        StartUpCase{"NoComponent",
                    [](FakeHost& f) {
                      f.answers[FIND_COMPONENT_BY_CLASS] = {0, 258, 0};
                      f.answers[INSTALL_COMPONENT] = {0x307, 0, 0};
                    },
                    1, false, true},
        StartUpCase{"RegisterMgmtRefused",
                    [](FakeHost& f) {
                      f.answers[REGISTER_MGMT] = {0x305, 0, 0};
                    },
                    0x305, true, false},
        StartUpCase{"RegisterMgmtStatus",
                    [](FakeHost& f) {
                      f.answers[REGISTER_MGMT] = {0, 0x306, 0};
                    },
                    0x306, true, false},
        StartUpCase{"FindFailsUnregisterFails",
                    [](FakeHost& f) {
                      f.answers[FIND_COMPONENT_BY_CLASS] = {0x308, 0, 0};
                      f.answers[UNREGISTER_MGMT] = {0x309, 0, 0};
                    },
                    0x308, true, false},
        StartUpCase{"UnregisterMgmtFails",
                    [](FakeHost& f) {
                      f.answers[UNREGISTER_MGMT] = {0x309, 0, 0};
                    },
                    0x309, true, false},
        StartUpCase{"RegisterCiRefused",
                    [](FakeHost& f) {
                      f.answers[REGISTER_CI] = {0x30a, 0, 0};
                    },
                    0x30a, false, true}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(WorkerTest, RefusedRegisterMgmtSendsNothingElse) {
  fake_.answers[REGISTER_MGMT] = {0x305, 0, 0};
  RunServiceMain();
  for (const auto& sent : fake_.sent()) EXPECT_EQ(sent.Command, REGISTER_MGMT);
  EXPECT_EQ(fake_.sent().size(), 1u);
}

TEST_F(WorkerTest, AllocationFailureReleasesOnlyWhatWasTaken) {
  fake_.FailAllocation = 1;
  RunServiceMain();
  const auto tail = LogFrom("Allocate #1 256");
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(
      std::vector<std::string>(tail.begin(), tail.begin() + 4),
      (std::vector<std::string>{"Allocate #1 256", "Allocate #2 failed", "Release #1", "sleep 5"}));
}

TEST_F(WorkerTest, StartUpSequenceAndTeardownOrder) {
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  const auto start = LogFrom("Allocate #1 256");
  const std::vector<std::string> expected_start = {
      "Allocate #1 256",
      "Allocate #2 1024",
      "Allocate #3 " + std::to_string(INSTANCES_RECORD_SIZE),
      "Allocate #4 1096",
      "Allocate #5 " + std::to_string(INSTANCES_RECORD_SIZE),
      "Allocate #6 1096",
      "CreateSemaphore 0 2147483647",
      "CreateSemaphore 0 2147483647",
      "DmiInvoke 256",
      "DmiInvoke 514",
      "DmiInvoke 257",
      "CreateThread 100"};
  ASSERT_GE(start.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::string>(start.begin(), start.begin() + expected_start.size()),
            expected_start);
  // The pause and the CI registration follow while the inventory thread runs beside them.
  const auto bind = LogFrom("sleep 500");
  ASSERT_GE(bind.size(), 2u);
  EXPECT_TRUE(fake_.Logged("DmiInvoke 1024"));

  EXPECT_EQ(LogFrom("DmiInvoke 1025"),
            (std::vector<std::string>{"DmiInvoke 1025", "StopAlertBridge", "Release #1",
                                      "Release #2", "FreeInstanceRegistry", "Release #3",
                                      "Release #4", "Release #5", "Release #6", "sleep 5"}));
  EXPECT_TRUE(fake_.WaitForAllReleased());
}

TEST_F(WorkerTest, NoBridgeMeansNoStop) {
  fake_.alert_result = ALERT_REFUSED;
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  EXPECT_FALSE(fake_.Logged("StopAlertBridge"));
  EXPECT_TRUE(fake_.Logged("FreeInstanceRegistry"));
}

// The stop comes while the registry is still being built: teardown unregisters at once but
// leaves the memory to the inventory thread, which releases it once it has finished.
TEST_F(WorkerTest, StopDuringASlowBuildFreesNothingInUse) {
  fake_.hold_build = true;
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  fake_.WaitForBuildStarted();
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  EXPECT_TRUE(fake_.Logged("DmiInvoke 1025"));
  EXPECT_FALSE(fake_.Logged("FreeInstanceRegistry")) << "the build still uses the registry";
  EXPECT_FALSE(fake_.Logged("Release #3"));
  EXPECT_EQ(fake_.reports().back().dwCurrentState, SERVICE_STOPPED);

  fake_.OpenBuildGate();  // the build now writes into the records and the SCSI table
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  EXPECT_EQ(LogFrom("FreeInstanceRegistry"),
            (std::vector<std::string>{"FreeInstanceRegistry", "Release #3", "Release #4",
                                      "Release #5", "Release #6", "thread ended"}));
  EXPECT_FALSE(fake_.Logged("StartAlertBridge")) << "no bridge for a service already stopped";
  EXPECT_TRUE(fake_.WaitForAllReleased());
}

// BindComponent fails while the thread builds: no teardown runs, and the state outlives the
// worker until the thread is done.
TEST_F(WorkerTest, BindFailureDuringASlowBuildKeepsTheStateAlive) {
  fake_.hold_build = true;
  fake_.answers[REGISTER_CI] = {0x30a, 0, 0};
  RunServiceMain();
  EXPECT_EQ(fake_.reports().back().dwCurrentState, SERVICE_STOPPED);
  EXPECT_FALSE(fake_.Logged("FreeInstanceRegistry"));
  fake_.OpenBuildGate();
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  const auto tail = LogFrom("StartAlertBridge");
  EXPECT_EQ(tail,
            (std::vector<std::string>{"StartAlertBridge", "StopAlertBridge", "Release #1",
                                      "Release #2", "FreeInstanceRegistry", "Release #3",
                                      "Release #4", "Release #5", "Release #6", "thread ended"}));
  EXPECT_FALSE(fake_.Logged("DmiInvoke 1025"));
}

}  // namespace

namespace {

std::atomic<int> answered{0};
std::uint32_t CountReply(void*) {
  ++answered;
  return 0;
}

// A quiet minute brings the poll; a request that comes meanwhile waits in the mailbox and is
// answered once the poll is done.
TEST_F(WorkerTest, RequestDuringThePollIsAnsweredAfterIt) {
  fake_.hold_poll = true;
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  ASSERT_TRUE(fake_.WaitForPollStarted());  // the clock is scaled: the minute passes quickly
  answered = 0;
  std::array<std::uint8_t, 64> request{};
  PutWord(request, 4, GET_ROW);
  PutWord(request, 60, fake_.HandleOf(reinterpret_cast<const void*>(CountReply)));
  fake_.SetExtent(request.data(), request.size());
  RequestCallback(request.data());
  Sleep(5000);
  EXPECT_EQ(answered.load(), 0) << "the poll and the dispatcher share the worker thread";
  fake_.OpenPollGate();
  for (int i = 0; i < 20000 && answered.load() == 0; ++i) Sleep(1000);
  EXPECT_EQ(answered.load(), 1);
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  const auto after_poll = LogFrom("PollPredictiveFailure");
  EXPECT_NE(std::find(after_poll.begin(), after_poll.end(), "GetRowAttribute 772"),
            after_poll.end());
}

// Requests far more often than once a minute do not hold the poll off: a request only
// interrupts the wait, and the tick still comes when the minute is over, and not before.
TEST_F(WorkerTest, FrequentRequestsLeaveThePollItsTick) {
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  std::array<std::uint8_t, 64> request{};
  PutWord(request, 4, GET_ATTRIBUTE);
  PutWord(request, 60, fake_.HandleOf(reinterpret_cast<const void*>(CountReply)));
  fake_.SetExtent(request.data(), request.size());
  // 900 requests two seconds apart span thirty minutes of the service's clock.
  int posted = 0;
  for (; posted < 900 && fake_.poll_times().size() < 3; ++posted) {
    RequestCallback(request.data());
    Sleep(2000);
  }
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  const std::vector<ULONGLONG> polls = fake_.poll_times();
  ASSERT_GE(polls.size(), 3u) << "ticks in " << posted << " requests";
  // A minute starts when a poll is done; the clock's milliseconds may round one down.
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 59999u);
}

// Stop and a second request come while the worker is still answering the first: the stop
// wins, teardown runs and the second request is not answered.
TEST_F(WorkerTest, StopBeatsAWaitingRequest) {
  fake_.hold_build = true;
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  answered = 0;
  std::array<std::uint8_t, 64> first{}, second{};
  for (auto* request : {&first, &second}) {
    PutWord(*request, 4, GET_ATTRIBUTE);
    PutWord(*request, 60, fake_.HandleOf(reinterpret_cast<const void*>(CountReply)));
    fake_.SetExtent(request->data(), request->size());
  }
  RequestCallback(first.data());
  // The worker waits for the build.
  ASSERT_TRUE(ntorsa_testing::WaitUntil([&] { return fake_.BuildWaits() >= 1; }));
  std::thread poster([&] { RequestCallback(second.data()); });
  fake_.control_handler(SERVICE_CONTROL_STOP);
  fake_.OpenBuildGate();
  service.join();
  EXPECT_EQ(answered.load(), 1) << "only the request taken before the stop";
  const auto log = fake_.LogSnapshot();
  EXPECT_EQ(std::count(log.begin(), log.end(), "GetAttribute 768"), 1);
  // The second poster still holds the mailbox it claimed; nothing will answer it.
  poster.join();
  ASSERT_TRUE(fake_.WaitForThreadsEnded());
  EXPECT_TRUE(fake_.WaitForAllReleased());
}

}  // namespace
