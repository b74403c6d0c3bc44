#include "amslib/log_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temporary_directory.h"

namespace amslib {
namespace {

TEST(LogSyncTest, FlushReturnsOnceEveryHandedFileIsSyncedAndLetGo) {
  ntorsa_testing::TemporaryDirectory directory("log-sync-test");
  std::vector<std::weak_ptr<OpenFile>> files;
  LogSync sync;
  for (const char* name : {"a.log", "b.log"}) {
    int fd = ::open((directory.path() / name).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    auto file = std::make_shared<OpenFile>(fd);
    files.push_back(file);
    // Twenty writes each: a batch syncs each of its files once, however often it was handed.
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(::write(fd, "x\n", 2), 2);
      sync.Hand(file);
    }
  }
  EXPECT_TRUE(sync.Flush());
  for (const auto& file : files) EXPECT_TRUE(file.expired());  // closed once synced
  EXPECT_GE(sync.syncs(), 2u);
  EXPECT_LE(sync.syncs(), 40u);
  EXPECT_EQ(std::filesystem::file_size(directory.path() / "a.log"), 40u);
  EXPECT_TRUE(sync.Flush());  // nothing new: at once
}

}  // namespace
}  // namespace amslib
