/*
 * Exercises opening, checking and folder making against real entries: links, a FIFO, loose modes
 * and another user's file. Each test has its own private folder, with a second folder inside it
 * playing the part of a link's destination. The tests look at the returned value and the message,
 * and where a link is involved also at the destination, to show that nothing was created or
 * changed there.
 */
#include "settings/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/state_directory_environment.h"

namespace ntorsa::settings {
namespace {

namespace fs = std::filesystem;

auto* const kEnvironment =
    static_cast<ntorsa_testing::StateDirectoryEnvironment*>(::testing::AddGlobalTestEnvironment(
        new ntorsa_testing::StateDirectoryEnvironment("settings-file")));

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder after the running test keeps tests from seeing each other's files.
    root_ = fs::path(kEnvironment->directory()) /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directory(root_);
    // The folder must pass the state-directory rule whatever the umask is, or opens would be
    // refused before reaching the entry under test.
    fs::permissions(root_, fs::perms::owner_all);
    outside_ = root_ / "outside";
    fs::create_directory(outside_);
  }
  fs::path root_;
  fs::path outside_;  // stands for a place elsewhere that a planted link points to
};

TEST_F(StateFileTest, ALinkIsRefusedAndNothingHappensWhereItPoints) {
  // The target does not exist yet, so an open with O_CREAT that followed the link would create it.
  fs::path target = outside_ / "victim";
  fs::path link = root_ / "components.db";
  fs::create_symlink(target, link);
  std::string why;
  // Cleared so that the ELOOP seen below must come from this call.
  errno = 0;
  EXPECT_EQ(OpenStateFile(link, O_RDWR | O_CREAT, 0600, &why), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(why.rfind(link.string() + " is a symbolic link", 0), 0u) << why;
  EXPECT_FALSE(fs::exists(target));

  // A link to an existing file is neither truncated nor opened.
  { std::ofstream(target.string()) << "kept"; }
  EXPECT_EQ(OpenStateFile(link, O_WRONLY | O_TRUNC, 0600, &why), -1);
  // The four bytes of "kept" must survive O_TRUNC; a size of 0 would mean the link had been
  // followed.
  EXPECT_EQ(fs::file_size(target), 4u);
  EXPECT_FALSE(CheckStateFile(link, &why));
  EXPECT_NE(why.find(link.string()), std::string::npos) << why;
}

TEST_F(StateFileTest, RefusesWhatIsNoPrivateRegularFileWithoutBlocking) {
  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path shared = root_ / "shared";
  { std::ofstream(shared.string()) << "x"; }
  ::chmod(shared.c_str(), 0622);
  // Opening the folder for reading succeeds at first, so its refusal rests on the check made after
  // the open. In the last row, 0622 masked with 0022 leaves both write bits.
  static const struct {
    fs::path path;
    const char* message;
  } kCases[] = {
      {fifo, " is not a regular file"},
      {root_ / "outside", " is not a regular file"},
      {shared, " may be written by others (mode 0622)"},
  };
  for (const auto& c : kCases) {
    std::string why;
    // A FIFO opened for reading would wait for a writer, were the open not guarded.
    EXPECT_EQ(OpenStateFile(c.path, O_RDONLY, 0600, &why), -1) << c.path;
    EXPECT_NE(why.find(c.path.string() + c.message), std::string::npos) << why;
    // The check by name must agree with the open on each entry, though it works from lstat and
    // never opens it.
    EXPECT_FALSE(CheckStateFile(c.path, &why)) << c.path;
  }
}

TEST_F(StateFileTest, OpensAPrivateFileAndMakesNewOnesWithTheMode) {
  fs::path path = root_ / "eventlog.jsonl";
  std::string why;
  EXPECT_TRUE(CheckStateFile(path, &why)) << "a missing file is fine";
  int fd = OpenStateFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600, &why);
  ASSERT_GE(fd, 0) << why;
  // The open adds O_NONBLOCK for its own use, and it must not leak to a caller that did not ask
  // for it.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
  // The mode passed to the open, 0600, must be what the new file carries.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(CheckStateFile(path, &why)) << why;
}

TEST_F(StateFileTest, RefusesAFileInAFolderOthersMayWrite) {
  ::chmod(root_.c_str(), 0777);
  std::string why;
  // The file itself is missing and would be acceptable; its folder alone causes the refusal,
  // before open could create anything.
  EXPECT_EQ(OpenStateFile(root_ / "alerts.log", O_WRONLY | O_CREAT, 0600, &why), -1);
  EXPECT_NE(why.find(root_.string()), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(root_ / "alerts.log"));
  // The same rule guards folder making, and an empty path marks the failure.
  EXPECT_TRUE(MakeStateFolder(root_, "drives/c", 0700, &why).empty());
  ::chmod(root_.c_str(), 0700);
}

TEST_F(StateFileTest, MakesFoldersStepByStepAndRefusesALinkOnTheWay) {
  std::string why;
  EXPECT_EQ(MakeStateFolder(root_, "drives/c", 0700, &why), root_ / "drives" / "c") << why;
  // The second call finds both steps in place and must accept them, so callers can repeat it
  // freely.
  EXPECT_EQ(MakeStateFolder(root_, "drives/c", 0700, &why), root_ / "drives" / "c") << why;

  fs::create_directory_symlink(outside_, root_ / "lib");
  // Here the link is the last step, and it is refused although it leads to a real folder of the
  // same user.
  EXPECT_TRUE(MakeStateFolder(root_, "lib", 0755, &why).empty());
  EXPECT_NE(why.find((root_ / "lib").string() + " is a symbolic link"), std::string::npos) << why;
  fs::create_directory_symlink(outside_, root_ / "drives" / "d");
  // Here the link is in the middle: the walk passes drives, stops at d and never reaches dmi, so
  // nothing appears in the outside folder.
  EXPECT_TRUE(MakeStateFolder(root_, "drives/d/dmi", 0700, &why).empty());
  EXPECT_FALSE(fs::exists(outside_ / "dmi"));
  // Refused for its first step alone, before any mkdir.
  EXPECT_TRUE(MakeStateFolder(root_, "../escape", 0700, &why).empty());
}

TEST_F(StateFileTest, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to give a file to another user";
  fs::path path = root_ / "services.json";
  { std::ofstream(path.string()) << "{}"; }
  // Root can open the file regardless of its owner, so the open succeeds and the refusal comes
  // from the ownership check on the descriptor. That check precedes the one on the mode, which
  // makes the message predictable.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  std::string why;
  errno = 0;
  EXPECT_EQ(OpenStateFile(path, O_RDONLY, 0600, &why), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_NE(why.find(path.string() + " belongs to user 65534"), std::string::npos) << why;
}

}  // namespace
}  // namespace ntorsa::settings
