// Status reports, checkpoint by checkpoint, the control handler and the event-log entry.
#include <gtest/gtest.h>

#include <thread>

#include "service/host_test_support.h"

namespace {

// ServiceMain's own report and RunWorker's three, none accepting controls. The fields are state,
// exit code, checkpoint, wait hint and accepted controls.
constexpr ExpectedReport kStartSteps[] = {
    {SERVICE_START_PENDING, 0, 1, 3000, 0},
    {SERVICE_START_PENDING, 0, 2, 3000, 0},
    {SERVICE_START_PENDING, 0, 3, 3000, 0},
    {SERVICE_START_PENDING, 0, 4, 3000, 0},
};

// The start reports use checkpoints 1 to 4, so the first pending report in rest is expected to
// carry 5.
std::vector<ExpectedReport> StartThen(std::vector<ExpectedReport> rest) {
  std::vector<ExpectedReport> all(std::begin(kStartSteps), std::end(kStartSteps));
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

using ServiceControlTest = HostTest;

TEST_F(ServiceControlTest, NormalRunReportsEveryCheckpoint) {
  std::thread service(RunServiceMain);
  // Once running is reported the stop event is already published, so the stop sent below reaches
  // the worker.
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  ASSERT_NE(fake_.control_handler, nullptr);
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  ExpectReports(fake_.reports(), StartThen({{SERVICE_RUNNING, 0, 0, 0, 1},
                                            {SERVICE_STOP_PENDING, 0, 5, 0, 1},
                                            {SERVICE_STOPPED, 0, 0, 0, 1}}));
  EXPECT_TRUE(fake_.Logged("RegisterServiceCtrlHandler VarNtOrsaService"));
  EXPECT_TRUE(fake_.events().empty());
  EXPECT_TRUE(fake_.WaitForAllReleased());
}

TEST_F(ServiceControlTest, StartUpFailureReportsItsCodeThenStopped) {
  // StartUp returns 0x305, and RunWorker reports it with STARTUP_FAILURE_BIT set, giving
  // 0x20000305. The stopped report carries LastErrorCode instead, which stays 0 because no report
  // was refused.
  fake_.answers[REGISTER_MGMT] = {0x305, 0, 0};
  RunServiceMain();
  ExpectReports(fake_.reports(), StartThen({{SERVICE_STOP_PENDING, 0x20000305, 5, 0, 1},
                                            {SERVICE_STOPPED, 0, 0, 0, 1}}));
}

TEST_F(ServiceControlTest, FailedHandlerRegistrationReportsNothing) {
  fake_.refuse_handler_registration = true;
  RunServiceMain();
  // ServiceMain returns before its first report, so even the final stopped one is absent.
  EXPECT_TRUE(fake_.reports().empty());
  EXPECT_FALSE(fake_.Logged("DmiInvoke 256")) << "the worker never ran";
}

TEST_F(ServiceControlTest, InterrogateAndTwoStops) {
  // ServiceMain does not run here, so the handle and service type it would set up are filled in by
  // hand.
  StatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x51);
  ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ASSERT_TRUE(ReportStatus(SERVICE_RUNNING, 0, 0));
  ControlHandler(SERVICE_CONTROL_INTERROGATE);
  ControlHandler(SERVICE_CONTROL_STOP);  // no worker: SignalStop finds no event
  // Repeating a pending state is a new report with a new checkpoint. The four calls from the first
  // stop onwards therefore take 1, 2, 3 and 4, while the two running reports before them carry 0.
  ControlHandler(SERVICE_CONTROL_INTERROGATE);
  ControlHandler(SERVICE_CONTROL_STOP);
  ControlHandler(SERVICE_CONTROL_PAUSE);  // any other code re-sends the current state
  ExpectReports(fake_.reports(), {{SERVICE_RUNNING, 0, 0, 0, 1},
                                  {SERVICE_RUNNING, 0, 0, 0, 1},
                                  {SERVICE_STOP_PENDING, 0, 1, 0, 1},
                                  {SERVICE_STOP_PENDING, 0, 2, 0, 1},
                                  {SERVICE_STOP_PENDING, 0, 3, 0, 1},
                                  {SERVICE_STOP_PENDING, 0, 4, 0, 1}});
}

TEST_F(ServiceControlTest, TwoStopsDuringARun) {
  std::thread service(RunServiceMain);
  ASSERT_TRUE(fake_.WaitForReport(SERVICE_RUNNING));
  fake_.control_handler(SERVICE_CONTROL_STOP);
  fake_.control_handler(SERVICE_CONTROL_STOP);
  service.join();
  fake_.control_handler(SERVICE_CONTROL_STOP);  // the worker and its event are gone
  const auto reports = fake_.reports();
  // Four start reports, one running, three stop-pending and one stopped make nine. The second stop
  // may land before or after the stopped report, so only positions 5 and 8, which hold either way,
  // are checked.
  ASSERT_EQ(reports.size(), 9u);
  EXPECT_EQ(reports[5].dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(reports[5].dwCheckPoint, 5u);
  EXPECT_EQ(reports[8].dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(reports[8].dwCheckPoint, 7u);
  // The stopped report lies among them; only one teardown ran.
  const auto log = fake_.LogSnapshot();
  EXPECT_EQ(std::count(log.begin(), log.end(), "DmiInvoke 1025"), 1);
}

// A refused report at each of the start steps: the worker ends there, one error entry is
// written, and the final stopped report carries the error.
struct RefusalCase {
  int Refused;           // which SetServiceStatus is refused
  bool WorkerRan;        // start-up ran
  std::size_t Accepted;  // reports that got through, the final stopped one included
};

class RefusedReportTest : public HostTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedReportTest, WritesTheErrorEntry) {
  const RefusalCase& c = GetParam();
  // Counted from 1 over the SetServiceStatus calls. Just that one call is refused, so the final
  // stopped report still gets through and is the last in the list.
  fake_.refuse_report = c.Refused;
  fake_.refuse_error = ERROR_INVALID_HANDLE;
  RunServiceMain();
  const auto reports = fake_.reports();
  ASSERT_EQ(reports.size(), c.Accepted);
  EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
  // ERROR_INVALID_HANDLE is 6. ReportErrorEvent stores it in LastErrorCode, and ServiceMain passes
  // that on as the exit code of the stopped report.
  EXPECT_EQ(reports.back().dwWin32ExitCode, 6u);
  const auto events = fake_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].Strings,
            (std::vector<std::string>{"VarNtOrsaService error: 6", "SetServiceStatus"}));
  EXPECT_TRUE(fake_.Logged("RegisterEventSource local VarNtOrsaService"));
  EXPECT_TRUE(fake_.Logged("ReportEvent 0 0"));
  EXPECT_TRUE(fake_.Logged("DeregisterEventSource"));
  EXPECT_EQ(fake_.Logged("DmiInvoke 256"), c.WorkerRan);
  EXPECT_EQ(fake_.Logged("DmiInvoke 1024"), c.WorkerRan);
  EXPECT_EQ(LastErrorCode, 6u);
}

// Refusing report 3 lets reports 1 and 2 and the stopped one through, which makes three. Refusing
// report 5 comes after StartUp has finished, so the DMI calls are logged although the service
// never reaches its main loop.
INSTANTIATE_TEST_SUITE_P(StartSteps, RefusedReportTest,
                         ::testing::Values(RefusalCase{1, false, 1},  // ServiceMain's own
                                           RefusalCase{2, false, 2},  // worker step 1
                                           RefusalCase{3, false, 3},  // step 3
                                           RefusalCase{4, false, 4},  // step 5
                                           RefusalCase{5, true, 5}),  // running
                         [](const auto& info) {
                           return "Report" + std::to_string(info.param.Refused);
                         });

TEST_F(ServiceControlTest, DebugModeNeverReportsNorLogs) {
  // Both functions return before they touch the shared record, so the error set below is not
  // stored and no checkpoint is used up.
  DebugMode = 1;
  EXPECT_TRUE(ReportStatus(SERVICE_RUNNING, 0, 0));
  SetLastError(ERROR_ACCESS_DENIED);
  ReportErrorEvent("SetServiceStatus");
  EXPECT_TRUE(fake_.reports().empty());
  EXPECT_TRUE(fake_.events().empty());
  EXPECT_EQ(LastErrorCode, 0u);
  EXPECT_EQ(CheckPointCounter, 1u);
}

}  // namespace
