#include "amslib/log_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temporary_directory.h"

namespace amslib {
namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(LogSyncTest, FlushReturnsOnceEveryHandedFileIsSyncedAndClosed) {
  ntorsa_testing::TemporaryDirectory directory("log-sync-test");
  LogSync sync;
  std::vector<int> handed;
  for (int i = 0; i < 40; ++i) {
    // Two files, written in turn: each batch syncs each file once, whatever its size.
    std::string name = i % 2 == 0 ? "a.log" : "b.log";
    int fd = ::open((directory.path() / name).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    handed.push_back(fd);
    sync.Hand(fd);
  }
  EXPECT_TRUE(sync.Flush());
  for (int fd : handed) EXPECT_FALSE(Open(fd)) << fd;
  EXPECT_GE(sync.syncs(), 2u);
  EXPECT_LE(sync.syncs(), 40u);
  EXPECT_EQ(std::filesystem::file_size(directory.path() / "a.log"), 40u);
  EXPECT_TRUE(sync.Flush());  // nothing new: at once
}

}  // namespace
}  // namespace amslib
