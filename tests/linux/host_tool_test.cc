// ntorsa-machine and the machine's log over a host of 20 SCSI hosts, through the kernel's
// calls: the generic nodes of the tree are plain files, which open but refuse SG_IO, so the
// programs meet a device that does not answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "machine/testing/host_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/temporary_directory.h"

namespace {

using nlohmann::json;
using ntorsa_testing::RunProgram;
using ntorsa_testing::RunResult;

// Twenty SCSI hosts, a disk on each.
std::string TwentyHosts() {
  std::string simulated;
  for (int port = 0; port < 20; ++port) {
    // In TOML a [[port.unit]] table belongs to the [[port]] opened last, so each pass must write
    // the port before its unit. Pass 3 gives port 3 with one disk, PhysicalDrive3.
    simulated += "[[port]]\nnumber = " + std::to_string(port) +
                 "\ndriver = \"varmini\"\n[[port.unit]]\ntarget = 0\nvendor = \"VARNELL\"\n"
                 "names = [\"PhysicalDrive" +
                 std::to_string(port) + "\"]\n";
  }
  return simulated;
}

class HostToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // The member initializer of host_ builds the host before SetUp runs and has no way to assert,
    // so its error is checked here, before the description is used.
    ASSERT_EQ(host_.error(), "");
    description_ = (folder_.path() / "host.toml").string();
    // The unnamed stream closes at the end of this statement, so the whole description is on disk
    // before a program reads it.
    std::ofstream(description_) << host_.description();
    ::setenv("NTORSA_STATE_DIR", (folder_.path() / "state").c_str(), 1);
    std::filesystem::create_directories(folder_.path() / "state");
  }

  ntorsa_testing::TemporaryDirectory folder_{"host-tool"};
  machine::testing::SimulatedHost host_{TwentyHosts(), {}, "none"};
  std::string description_;
};

TEST_F(HostToolTest, ShowNamesWhatIsNotPresentedAndHowEachDeviceAnswered) {
  RunResult text = RunProgram({NTORSA_MACHINE_TOOL, "show", description_}, 30);
  ASSERT_EQ(text.exit_status, 0) << text.err;
  // Hosts count from 0, so 0 to 15 fill the 16 places and host 16 is the first left out.
  EXPECT_NE(text.out.find("Not presented to the service:\n"
                          "  host 16 (varmini): the service takes at most 16 adapters\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("host 19 (varmini)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  15:0:0:0  " + host_.Node(15) +
                          "  port 15 target 0 lun 0  DiskPeripheral  INQUIRY not answered"),
            std::string::npos)
      << text.out;
  // This is the text of ENOTTY, the kernel's answer to an ioctl that a plain file does not
  // support.
  EXPECT_NE(text.out.find("SG_IO failed (Inappropriate ioctl for device)"), std::string::npos)
      << text.out;

  RunResult shown = RunProgram({NTORSA_MACHINE_TOOL, "show", "--json", description_}, 30);
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  // With exceptions off, bad output parses to a discarded value, which the is_object() check turns
  // into a test failure.
  json document = json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(document.is_object()) << shown.out;
  // 20 hosts less the 16 presented.
  EXPECT_EQ(document["not_presented"].size(), 4u);
  ASSERT_EQ(document["host_devices"].size(), 16u);
  for (const json& device : document["host_devices"]) {
    EXPECT_EQ(device["opens"], true);
    // Null, not 0: a status of 0 would read as a command that succeeded.
    EXPECT_TRUE(device["inquiry_status"].is_null());
    EXPECT_EQ(device["may_switch_reporting"], false);
  }
}

TEST_F(HostToolTest, TheSystemLogNamesWhatIsNotPresentedOnce) {
  ::setenv("NTORSA_MACHINE", description_.c_str(), 1);
  ::setenv("NTORSA_LOG", "stderr", 1);
  RunResult inventory = RunProgram({NTORSA_INVENTORY_TOOL, "--json"}, 60);
  ::unsetenv("NTORSA_MACHINE");
  ::unsetenv("NTORSA_LOG");
  std::string line =
      "not presented to the service: host 16 (varmini): the service takes at most 16 "
      "adapters; host 17 (varmini): the service takes at most 16 adapters; host 18 (varmini): "
      "the service takes at most 16 adapters; host 19 (varmini): the service takes at most 16 "
      "adapters";
  std::size_t first = inventory.err.find(line);
  EXPECT_NE(first, std::string::npos) << inventory.err;
  // If the line was not found, first + 1 wraps from npos to 0; this search then finds nothing
  // either, and only the check above fails.
  EXPECT_EQ(inventory.err.find(line, first + 1), std::string::npos) << "said once";
}

}  // namespace
