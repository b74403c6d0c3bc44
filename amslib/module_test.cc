// The built library through its C entry points, as the service loads it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "amslib/alert_log.h"
#include "amslib/amslib.h"
#include "tests/support/state_directory_environment.h"

namespace {

namespace fs = std::filesystem;

// Set up during static initialisation, so the environment is registered before the tests start;
// GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment(
        "amslib-module", {{"NTORSA_AMSLIB_SYSLOG", "0"}}));

const char* const kEntryPoints[] = {"AddFlagToString",          "bAMSOriginatorRegister",
                                    "bAMSOriginatorUnregister", "AMSAppendParam",
                                    "AMSRegisterAlert",         "AMSIssueAlert"};

// Holds one loaded library per test. TearDown also runs after a failed ASSERT, so the handle is
// closed on that path too; a test that closes it itself must set handle_ to null.
class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  void* Open(const char* path) {
    // RTLD_NOW resolves every function at load, so a missing one fails here and not at its first
    // call.
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    return handle_;
  }
  // Gives null for a name the library lacks, so the result may be called only for a name it
  // exports. The cast does not check Proc against the real signature.
  template <class Proc>
  Proc Get(const char* name) {
    return reinterpret_cast<Proc>(::dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

TEST_F(ModuleTest, ExportsTheSixEntryPointsOnly) {
  ASSERT_NE(Open(AMSLIB_MODULE), nullptr);
  // The mangled name looked up after this loop spells out AppendParameter with its parameter
  // types, so it must follow any change of that signature, or the check would pass without testing
  // anything.
  for (const char* name : kEntryPoints) EXPECT_NE(::dlsym(handle_, name), nullptr) << name;
  // Nothing of what is inside leaks out under a name of its own.
  EXPECT_EQ(::dlsym(handle_, "_ZN6amslib15AppendParameterEPhiiPKctS2_i"), nullptr);
}

TEST_F(ModuleTest, TestBuildLacksOnlyOriginatorUnregister) {
  ASSERT_NE(Open(AMSLIB_NO_UNREGISTER_MODULE), nullptr);
  for (const char* name : kEntryPoints) {
    bool expected = std::strcmp(name, "bAMSOriginatorUnregister") != 0;
    EXPECT_EQ(::dlsym(handle_, name) != nullptr, expected) << name;
  }
}

TEST_F(ModuleTest, AlertThroughTheEntryPointsLandsInTheStateDirectorysLog) {
  ASSERT_NE(Open(AMSLIB_MODULE), nullptr);
  auto add_flag = Get<AddFlagToStringProc>("AddFlagToString");
  auto originator_register = Get<bAMSOriginatorRegisterProc>("bAMSOriginatorRegister");
  auto append = Get<AMSAppendParamProc>("AMSAppendParam");
  auto register_alert = Get<AMSRegisterAlertProc>("AMSRegisterAlert");
  auto issue = Get<AMSIssueAlertProc>("AMSIssueAlert");
  auto unregister = Get<bAMSOriginatorUnregisterProc>("bAMSOriginatorUnregister");

  char originator[30] = "xxVarnell Alert Handler";
  add_flag(originator, 0);
  EXPECT_STREQ(originator, "--Varnell Alert Handler");
  char flagged[8] = "xxabc";
  // Flag 3 gives 'A' + 3 - 1, which is 'C'.
  add_flag(flagged, 3);
  EXPECT_STREQ(flagged, "-Cabc");
  add_flag(nullptr, 0);

  ASSERT_NE(originator_register(-1, originator, 0), 0);
  std::uint8_t parameters[1024] = {};
  // The length 3 counts "--" and the terminator. The entry takes 1 + 2 + 8 + 2 + 3 = 16 bytes, so
  // 16 comes back as the next offset.
  int previous = append(parameters, 0, 8, "--Index", 0, 3, "--", 1024);
  ASSERT_NE(previous, 0);
  ASSERT_NE(register_alert(originator, 0, 5, "Disk", parameters, 0), 0);
  // Cleared so that the alert's buffer starts empty, without the entry used for the registration.
  std::memset(parameters, 0, sizeof parameters);
  previous = append(parameters, 0, 8, "--Index", 0, 21, "--With an index of 2", 1024);
  ASSERT_NE(issue(originator, 0, 5, "Disk", 1766210000, parameters, 16, 1), 0);
  unregister();
  // The source went with its originator, so the same call is now refused; the last check finds no
  // second line in the log.
  EXPECT_EQ(issue(originator, 0, 5, "Disk", 1766210001, parameters, 16, 2), 0);

  std::ifstream log(AlertLogPath());
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  nlohmann::json alert = nlohmann::json::parse(line);
  EXPECT_EQ(alert["source"], "Disk");
  EXPECT_EQ(alert["severity"], 16);
  EXPECT_EQ(alert["parameters"][0]["value"], "With an index of 2");
  EXPECT_FALSE(std::getline(log, line));
}

TEST_F(ModuleTest, UnloadedRightAfterAnAlertWithoutUnregisterTheAlertIsKept) {
  // The tests share one state directory, so lines of an earlier test would spoil the count.
  fs::remove(AlertLogPath());
  ASSERT_NE(Open(AMSLIB_MODULE), nullptr);
  auto append = Get<AMSAppendParamProc>("AMSAppendParam");
  char originator[30] = "--Varnell Alert Handler";
  ASSERT_NE(Get<bAMSOriginatorRegisterProc>("bAMSOriginatorRegister")(-1, originator, 0), 0);
  std::uint8_t parameters[1024] = {};
  ASSERT_NE(append(parameters, 0, 8, "--Index", 0, 3, "--", 1024), 0);
  ASSERT_NE(Get<AMSRegisterAlertProc>("AMSRegisterAlert")(originator, 0, 5, "Disk", parameters, 0),
            0);
  auto issue = Get<AMSIssueAlertProc>("AMSIssueAlert");
  for (int i = 0; i < 20; ++i) ASSERT_NE(issue(originator, 0, 5, "Disk", 1766210000, parameters, 8, 1), 0);
  // The log's sync thread is still at work: unloading waits for it instead of pulling its
  // code away.
  ASSERT_EQ(::dlclose(handle_), 0);
  // Keeps TearDown from closing the handle a second time.
  handle_ = nullptr;
  std::ifstream log(AlertLogPath());
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 20);
}

}  // namespace
