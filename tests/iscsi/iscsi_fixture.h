// A fresh tgtd, state directory and machine description bound to its logical units, per
// test. Skips the test when tgtd cannot run here.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "machine/machine.h"
#include "tests/support/temporary_directory.h"
#include "tgt_daemon.h"

namespace iscsi_test {

// Device names of the machine the fixture builds.
inline constexpr const char* kDiskPath = "\\\\.\\PhysicalDrive1";
inline constexpr const char* kCdRomPath = "\\\\.\\E:";
inline constexpr const char* kTapePath = "\\\\.\\Tape0";

// A machine description: the maker's adapter on port 1 with the disk, CD-ROM and tape of
// the daemon as targets 0, 1 and 2; extra is appended as it stands (more units, for example).
std::string DescribeMachine(const TgtDaemon& daemon, const std::string& extra = "");

class IscsiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Puts the description in place for the Win32 calls of this process.
  void UseMachine(const std::string& description);
  // A file in the work folder with the given content and mode.
  std::string WriteFile(const std::string& name, const std::string& content, unsigned mode);

  std::optional<ntorsa_testing::TemporaryDirectory> work_;
  std::filesystem::path driver_link_;  // the work folder's name in the driver's folder
  std::string work_dir_;
  std::unique_ptr<TgtDaemon> daemon_;
  std::unique_ptr<machine::ScopedMachine> machine_;
};

}  // namespace iscsi_test
