/*
 * Tests the credentials reader on real files in a temporary directory, because owner, mode and
 * file type are part of what it judges. The fixture writes each content to a new file with a
 * chosen mode and passes its path on. The tests go from accepted files to refusals by mode, path,
 * type, owner and content. Where content is refused, they also check that the message does not
 * repeat the secret.
 */
#include "iscsi_credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temporary_directory.h"

namespace machine {
namespace {

class CredentialsFile : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(temporary_.path().empty()); }

  // Every call makes a new file, so an earlier read-only one is never in the way. The stream is a
  // temporary that closes at the end of its statement, so the content is written before chmod,
  // which sets the exact mode whatever the umask.
  std::string Write(const std::string& content, mode_t mode = 0600) {
    std::string path = directory_ + "/chap" + std::to_string(count_++);
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  ntorsa_testing::TemporaryDirectory temporary_{"chap"};
  // Initialised from temporary_, so it must stay declared after it.
  std::string directory_ = temporary_.path().string();
  int count_ = 0;
};

TEST_F(CredentialsFile, ReadsOneWayAndMutualChap) {
  auto one_way =
      ReadChapCredentials(Write("# the service's initiator\n"
                                "username = ntorsa\n"
                                "\n"
                                "secret =  a#secret with = signs \n"));
  ASSERT_TRUE(one_way.ok()) << one_way.error();
  EXPECT_EQ(one_way->username, "ntorsa");
  // The outer blanks are gone, while the '#', the '=' and the inner spaces belong to the secret.
  EXPECT_EQ(one_way->secret.text(), "a#secret with = signs");
  EXPECT_TRUE(one_way->target_username.empty());

  auto mutual =
      ReadChapCredentials(Write("username=ntorsa\r\nsecret=s1\r\n"
                                "target_username=array\r\ntarget_secret=s2\r\n"));
  ASSERT_TRUE(mutual.ok()) << mutual.error();
  EXPECT_EQ(mutual->target_username, "array");
  EXPECT_EQ(mutual->target_secret.text(), "s2");
}

TEST_F(CredentialsFile, RefusesFilesOthersMayReadOrThatAreNotFiles) {
  // Any single bit for group or others is enough: 0610 gives the group no more than execute
  // permission and is still refused.
  static const struct {
    mode_t mode;
    const char* reason;
  } cases[] = {
      {0640, "group or others may access it"},
      {0604, "group or others may access it"},
      {0660, "group or others may access it"},
      {0610, "group or others may access it"},
  };
  for (const auto& c : cases) {
    // The trace shows the mode in decimal: 0640 appears as 416.
    SCOPED_TRACE(c.mode);
    auto read = ReadChapCredentials(Write("username = u\nsecret = TopSecret1\n", c.mode));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
  }
  // Owner read access is enough; the mode need not be exactly 0600.
  EXPECT_TRUE(ReadChapCredentials(Write("username = u\nsecret = s\n", 0400)).ok());

  auto missing = ReadChapCredentials(directory_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
  // Refused for its form before anything is opened, so it does not matter whether such a file
  // exists.
  auto relative = ReadChapCredentials("chap0");
  ASSERT_FALSE(relative.ok());
  EXPECT_NE(relative.error().find("not an absolute path"), std::string::npos);
  // A directory can be opened for reading, so this refusal comes from the check of the file type.
  auto folder = ReadChapCredentials(directory_);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().find("not a regular file"), std::string::npos) << folder.error();
}

TEST_F(CredentialsFile, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  std::string path = Write("username = u\nsecret = s\n");
  // The mode is still 0600 and root can open the file, which leaves the owner as the only ground
  // for refusal.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto read = ReadChapCredentials(path);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("owned by another user"), std::string::npos) << read.error();
}

TEST_F(CredentialsFile, RefusesBadContentWithoutRepeatingSecrets) {
  // TopSecret1 stands where a secret may end up by mistake: under a misspelt key, on a line
  // without '=', or as the key itself. In that last case only "unknown key" is expected, because
  // capitals and digits keep a key from being quoted.
  static const struct {
    const char* content;
    const char* reason;
  } cases[] = {
      {"username = u\n", "both username and secret are needed"},
      {"secret = TopSecret1\n", "both username and secret are needed"},
      {"username = u\nsecret =\n", "line 2: secret: empty value"},
      {"username = u\nTopSecret1\n", "line 2: expected key = value"},
      {"username = u\npasword = TopSecret1\n", "line 2: unknown key \"pasword\""},
      {"username = u\nTopSecret1 = x\n", "line 2: unknown key"},
      {"username = u\nsecret = TopSecret1\ntarget_username = t\n",
       "target_username and target_secret go together"},
      {"username = u\nsecret = TopSecret1\ntarget_secret = TopSecret1\n",
       "target_username and target_secret go together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto read = ReadChapCredentials(Write(c.content));
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();
    EXPECT_EQ(read.error().find("TopSecret1"), std::string::npos) << read.error();
  }
  // 256 characters are one over the limit. The line has no newline, so the end of the file must
  // end it too.
  auto long_secret = ReadChapCredentials(Write("username = u\nsecret = " + std::string(256, 'x')));
  ASSERT_FALSE(long_secret.ok());
  EXPECT_NE(long_secret.error().find("longer than 255"), std::string::npos);
  // All of it would be one comment line, so only the size can get it refused.
  auto huge = ReadChapCredentials(Write(std::string(5000, '#')));
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().find("larger than 4096 bytes"), std::string::npos);
}

}  // namespace
}  // namespace machine
