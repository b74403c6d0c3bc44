/*
 * Builds what each test runs against and takes it down again. SetUp makes the work folder, points
 * the environment at it, starts the daemon there and then puts a machine in place whose units
 * carry the daemon's URLs; TearDown releases them in reverse. A test may call UseMachine again to
 * swap the machine while the daemon keeps running.
 */
#include "iscsi_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace iscsi_test {

std::string DescribeMachine(const TgtDaemon& daemon, const std::string& extra) {
  auto unit = [&](int target, const char* type, const char* name, int lun) {
    return "[[port.unit]]\ntarget = " + std::to_string(target) + "\ntype = \"" + type +
           "\"\nnames = [\"" + name + "\"]\ntransport = \"iscsi\"\niscsi_url = \"" +
           daemon.Url(lun) + "\"\n";
  };
  // In TOML each [[port.unit]] belongs to the latest [[port]], so units passed in extra join port
  // 1 after targets 0 to 2.
  return "drives = [\"C\"]\n"
         "[[port]]\nnumber = 1\ndriver = \"varmini\"\n"
         "[port.adapter]\ndriver_version = \"varmini-2.3\"\n" +
         unit(0, "disk", "PhysicalDrive1", kDiskLun) + unit(1, "cdrom", "E:", kCdRomLun) +
         unit(2, "tape", "Tape0", kTapeLun) + extra;
}

void IscsiTest::SetUp() {
  if (std::string why = TgtDaemon::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  work_.emplace("iscsi");
  ASSERT_FALSE(work_->path().empty());
  work_dir_ = work_->path().string();
  // Linked from the driver's folder when there is one, so that its trap finds our tgtd and the
  // folder should this process be killed.
  if (const char* parent = std::getenv("NTORSA_ISCSI_WORK"); parent && *parent) {
    driver_link_ = std::filesystem::path(parent) / work_->path().filename();
    std::error_code error;
    std::filesystem::create_directory_symlink(work_->path(), driver_link_, error);
    // A failed ASSERT leaves only SetUp; googletest then skips the test body but still calls
    // TearDown.
    ASSERT_FALSE(error) << driver_link_ << ": " << error.message();
  }
  std::filesystem::create_directories(work_dir_ + "/state");
  ::setenv("NTORSA_STATE_DIR", (work_dir_ + "/state").c_str(), 1);
  // Command time-outs in these tests are real seconds.
  ::setenv("NTORSA_CLOCK_SCALE", "1", 1);
  daemon_ = std::make_unique<TgtDaemon>(work_dir_);
  std::string error = daemon_->Start();
  ASSERT_TRUE(error.empty()) << error;
  UseMachine(DescribeMachine(*daemon_));
}

// Also runs after a skipped or failed SetUp, when some members are still empty; reset does nothing
// on those.
void IscsiTest::TearDown() {
  machine_.reset();
  daemon_.reset();
  work_.reset();
  if (!driver_link_.empty()) {
    std::error_code error;
    // Removes the link itself, not what it points to, so it works although the folder was released
    // first.
    std::filesystem::remove(driver_link_, error);
  }
}

void IscsiTest::UseMachine(const std::string& description) {
  // The old machine is released before the next is made, so the two are never in place together.
  machine_.reset();
  auto made = machine::MakeMachine(description, "iscsi_test.toml");
  ASSERT_TRUE(made.ok()) << made.error();
  machine_ = std::make_unique<machine::ScopedMachine>(made.value());
}

std::string IscsiTest::WriteFile(const std::string& name, const std::string& content,
                                 unsigned mode) {
  std::string path = work_dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written before
  // chmod applies a mode that might forbid writing.
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
  return path;
}

}  // namespace iscsi_test
