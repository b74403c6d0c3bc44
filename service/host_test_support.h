// What every host test starts from: the process-wide records as at process start, a fresh
// state directory, a fast clock and a FakeHost bound behind the seam.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dmi/command_blocks.h"
#include "tests/support/fake_host.h"
#include "service/service_control.h"
#include "service/worker.h"

inline void ResetHostRecords() {
  ServiceStatus = SERVICE_STATUS{};
  StatusHandle = nullptr;
  CheckPointCounter = 1;
  LastErrorCode = 0;
  DebugMode = 0;
}

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    UseFreshStateDirectory();
    ResetHostRecords();
  }
  ~HostTest() override { ResetHostRecords(); }

  // ServiceMain as the dispatcher calls it, on the calling thread.
  static void RunServiceMain() {
    static char name[] = "VarNtOrsaService";
    static char* argv[] = {name, nullptr};
    ServiceMain(1, argv);
  }

  // The entries of the log from the first one equal to `from` on.
  std::vector<std::string> LogFrom(const std::string& from) const {
    const auto log = fake_.LogSnapshot();
    auto start = std::find(log.begin(), log.end(), from);
    return {start, log.end()};
  }

  FakeHost fake_;
};

struct ExpectedReport {
  DWORD State;
  DWORD ExitCode;
  DWORD CheckPoint;
  DWORD WaitHint;
  DWORD ControlsAccepted;
};

inline void ExpectReports(const std::vector<SERVICE_STATUS>& reports,
                          const std::vector<ExpectedReport>& expected) {
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i + 1));
    EXPECT_EQ(reports[i].dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(reports[i].dwCurrentState, expected[i].State);
    EXPECT_EQ(reports[i].dwWin32ExitCode, expected[i].ExitCode);
    EXPECT_EQ(reports[i].dwServiceSpecificExitCode, 0u);
    EXPECT_EQ(reports[i].dwCheckPoint, expected[i].CheckPoint);
    EXPECT_EQ(reports[i].dwWaitHint, expected[i].WaitHint);
    EXPECT_EQ(reports[i].dwControlsAccepted, expected[i].ControlsAccepted);
  }
}
