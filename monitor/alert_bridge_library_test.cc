// The bridge over the real loader and the real alert library, installed into a state
// directory of this process's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "amslib/alert_log.h"
#include "amslib/install.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"
#include "monitor/alert_bridge.h"
#include "monitor/event_indication.h"
#include "monitor/monitor.h"
#include "tests/support/state_directory_environment.h"

namespace {

namespace fs = std::filesystem;

// The five-second pauses between registrations take 5 ms.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment(
        "bridge", {{"NTORSA_CLOCK_SCALE", "1000"}, {"NTORSA_AMSLIB_SYSLOG", "0"}}));

// Each test starts with no installed library, no alert log and no forced refusals, then installs
// the module it needs. The library is really loaded into this process, so a leftover handle would
// leak into the next test.
class BridgeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code error;
    fs::remove(AlertLibraryFolder() / "amslib.dll", error);
    fs::remove(AlertLogPath(), error);
    ::unsetenv("NTORSA_AMSLIB_REFUSE_REGISTER");
  }
  void TearDown() override {
    // The reset must come before the check, because some tests, such as the one with five
    // refusals, end with the library loaded.
    ResetAlertBridgeForTesting();
    EXPECT_FALSE(Loaded()) << "the library stayed loaded";
  }
  void Install(const char* built) {
    std::string error;
    // A failed ASSERT leaves just this helper; the test body runs on and fails at its later
    // checks.
    ASSERT_EQ(InstallAlertLibrary(built, &error), 0) << error;
  }
  static bool Loaded() {
    std::string path = (AlertLibraryFolder() / "amslib.dll").string();
    // RTLD_NOLOAD gives a handle only if the library is already loaded. That handle counts as a
    // reference, so it is closed again; otherwise the probe itself would keep the library in
    // memory.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
  }
  static std::vector<nlohmann::json> Alerts() {
    std::vector<nlohmann::json> alerts;
    std::ifstream in(AlertLogPath());
    // The log holds one JSON object per line. A missing file gives an empty list, and a line that
    // does not parse throws and fails the test.
    for (std::string line; std::getline(in, line);) alerts.push_back(nlohmann::json::parse(line));
    return alerts;
  }
};

TEST_F(BridgeLibraryTest, NoLibraryInstalled) { EXPECT_EQ(StartAlertBridge(), ALERT_NONE); }

// The missing function is the last one looked up, so the other five have been found by the time
// the bridge gives up.
TEST_F(BridgeLibraryTest, LibraryLackingOriginatorUnregisterIsUnloaded) {
  Install(AMSLIB_NO_UNREGISTER_MODULE);
  EXPECT_EQ(StartAlertBridge(), ALERT_NONE);
  EXPECT_FALSE(Loaded());
}

TEST_F(BridgeLibraryTest, RegisteredOnTheThirdTryThenAlertsReachTheLog) {
  Install(AMSLIB_MODULE);
  ::setenv("NTORSA_AMSLIB_REFUSE_REGISTER", "2", 1);
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  EXPECT_TRUE(Loaded());

  CiContext context{};
  context.ComponentId = 3;
  std::uint8_t* block = BuildEventIndication(&context, 4, 32);
  ASSERT_NE(block, nullptr);
  RaiseAlert(block);
  ReleaseEventIndication(block);

  std::vector<nlohmann::json> alerts = Alerts();
  // Registering the source leaves no line in the log, so the raised alert stands alone.
  ASSERT_EQ(alerts.size(), 1u);
  // The log shows names and values without the two flag characters the bridge puts in front.
  EXPECT_EQ(alerts[0]["originator"], "Varnell Alert Handler");
  EXPECT_EQ(alerts[0]["source"], "Storage Device Event");
  EXPECT_EQ(alerts[0]["severity"], 32);
  // Registering the source took sequence 0.
  EXPECT_EQ(alerts[0]["sequence"], 1);
  EXPECT_EQ(alerts[0]["parameters"],
            nlohmann::json::parse(R"([{"name":"Component Name","value":"Varnell Orsa Component"},
                                      {"name":"Event Type","value":"Self Monitor Warning"},
                                      {"name":"Index","value":"With an index of 2"}])"));
  StopAlertBridge();
  EXPECT_FALSE(Loaded());
}

TEST_F(BridgeLibraryTest, OriginatorRefusedFiveTimesKeepsTheLibraryLoaded) {
  Install(AMSLIB_MODULE);
  ::setenv("NTORSA_AMSLIB_REFUSE_REGISTER", "5", 1);
  EXPECT_EQ(StartAlertBridge(), ALERT_REFUSED);
  EXPECT_TRUE(Loaded());
}

TEST_F(BridgeLibraryTest, AlertIsRaisedEvenWhenTheServiceLayerRefusesTheEvent) {
  Install(AMSLIB_MODULE);
  ASSERT_EQ(StartAlertBridge(), ALERT_READY);
  ServiceState state{};
  state.AlertState = ALERT_READY;
  // Saved and put back below, since state is a local that ends with the test.
  ServiceState* saved = CurrentState;
  CurrentState = &state;
  ScopedPlatform platform(BasePlatform());
  // Static so that the lambda can use it without a capture; set to 0 on its own line so that a
  // repeated run starts afresh.
  static int indications;
  indications = 0;
  platform.calls().DmiIndicate = [](void*) -> DMI_STATUS {
    ++indications;
    EXPECT_EQ(Alerts().size(), 1u) << "the alert comes first";
    return 0x102;
  };
  CiContext context{};
  SendEventIndication(BuildEventIndication(&context, 2, 16));
  CurrentState = saved;
  // One indication and one alert: the refusal brings no second try of either.
  EXPECT_EQ(indications, 1);
  ASSERT_EQ(Alerts().size(), 1u);
  EXPECT_EQ(Alerts()[0]["severity"], 16);
}

}  // namespace
