/*
 * Checks how the state directory is chosen from environment variables, how it is made, which
 * folders are refused, and how severity numbers are named. Each location test first puts the
 * environment in a known state through a scoped guard, then calls the lookup functions, which read
 * the variables anew on each call. StateDirectory() is not used here because it keeps its first
 * answer for the life of the process and would not see later changes. The folder tests work on
 * real directories below the test environment's own directory.
 */
#include "settings/state_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "settings/severity.h"
#include "tests/support/state_directory_environment.h"

namespace ntorsa::settings {
namespace {

namespace fs = std::filesystem;

// googletest owns the environment and deletes it; this pointer is kept only so that tests can ask
// for its directory.
auto* const kEnvironment = static_cast<ntorsa_testing::StateDirectoryEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment("settings")));

// Sets (or, for nullptr, unsets) the three variables the location depends on; restores them.
class Variables {
 public:
  // The old values are copied before the first Set, because setenv and unsetenv may invalidate the
  // pointers getenv returned.
  Variables(const char* state, const char* xdg, const char* home) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    Set("NTORSA_STATE_DIR", state);
    Set("XDG_STATE_HOME", xdg);
    Set("HOME", home);
  }
  // A variable that was unset is unset again, not left as an empty string.
  ~Variables() {
    for (std::size_t i = 0; i < 3; ++i) Set(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }

 private:
  static constexpr const char* kNames[] = {"NTORSA_STATE_DIR", "XDG_STATE_HOME", "HOME"};
  static void Set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // One entry per name in kNames, in the same order, since the destructor pairs them by index;
  // nullopt means the variable was unset.
  std::vector<std::optional<std::string>> saved_;
};

TEST(LocateStateDirectory, FollowsTheSettingsInOrder) {
  // The system instance is a real folder here; "absent" names none.
  const fs::path system = kEnvironment->directory();
  static const struct {
    const char* state;
    const char* xdg;
    const char* home;
    bool system_there;
    bool privileged;
    const char* expected;  // nullptr: the system instance
    StateOrigin origin;
  } kCases[] = {
      {"/srv/state", "/x", "/home/u", true, true, "/srv/state", StateOrigin::kSetting},
      {nullptr, "/x", "/home/u", false, true, "/x/ntorsa", StateOrigin::kUser},
      {"", "/x", "/home/u", false, false, "/x/ntorsa", StateOrigin::kUser},
      // A relative XDG_STATE_HOME is to be ignored.
      {nullptr, "relative", "/home/u", false, false, "/home/u/.local/state/ntorsa",
       StateOrigin::kUser},
      {nullptr, nullptr, "/home/u", false, false, "/home/u/.local/state/ntorsa",
       StateOrigin::kUser},
      // Root takes the system's instance when it is there, before a home of its own.
      {nullptr, "/x", "/root", true, true, nullptr, StateOrigin::kSystem},
      {nullptr, nullptr, "/root", false, true, "/root/.local/state/ntorsa", StateOrigin::kUser},
      // Anyone else keeps their own: the system's dmisl would not admit them.
      {nullptr, nullptr, "/home/u", true, false, "/home/u/.local/state/ntorsa", StateOrigin::kUser},
  };
  for (const auto& c : kCases) {
    // Lives for one round, so each case starts from the restored environment and not from the
    // previous case's settings.
    Variables variables(c.state, c.xdg, c.home);
    std::string why;
    // The system instance is passed in, so the result does not depend on whether this machine has
    // a real one.
    auto found = FindStateDirectory(c.system_there ? system : fs::path("/nonexistent/absent"),
                                    c.privileged, &why);
    ASSERT_TRUE(found) << why;
    EXPECT_EQ(found->path, c.expected ? fs::path(c.expected) : system)
        << (c.state ? c.state : "-") << " " << (c.xdg ? c.xdg : "-") << " " << c.privileged;
    EXPECT_EQ(found->origin, c.origin) << (c.expected ? c.expected : "system");
  }
}

TEST(LocateStateDirectory, DescribesWhichInstanceIsUsed) {
  // The setting must stay in force during the checks: the origin is worked out from the path and
  // the current NTORSA_STATE_DIR, and a path that matches neither it nor the system instance
  // counts as the user's.
  Variables variables("/srv/state", nullptr, "/home/u");
  EXPECT_EQ(DescribeInstance("/srv/state"), "the instance of NTORSA_STATE_DIR /srv/state");
  EXPECT_STREQ(InstanceKind("/srv/state"), "setting");
  EXPECT_EQ(DescribeInstance(SystemStateDirectory()),
            "the system instance " + SystemStateDirectory().string());
  EXPECT_STREQ(InstanceKind(SystemStateDirectory()), "system");
  EXPECT_EQ(DescribeInstance("/home/u/.local/state/ntorsa"),
            "this user's own instance /home/u/.local/state/ntorsa");
  EXPECT_STREQ(InstanceKind("/home/u/.local/state/ntorsa"), "user");
}

// Either outcome is valid, depending on the account running the test: a folder from the password
// database or the system instance, or a refusal that names the variable to set.
TEST(LocateStateDirectory, WithoutHomeUsesThePasswordDatabaseNeverTmp) {
  Variables variables(nullptr, nullptr, nullptr);
  std::string why;
  std::optional<fs::path> path = LocateStateDirectory(&why);
  if (path) {
    EXPECT_EQ(path->filename(), "ntorsa");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_NE(path->string().rfind("/tmp", 0), 0u) << *path;
  } else {
    EXPECT_NE(why.find("NTORSA_STATE_DIR"), std::string::npos) << why;
  }
}

TEST(LocateStateDirectory, RelativeSettingBecomesAbsolute) {
  Variables variables("some/state", nullptr, "/home/u");
  std::string why;
  EXPECT_EQ(LocateStateDirectory(&why), fs::current_path() / "some/state");
}

class PrepareTest : public ::testing::Test {
 protected:
  // Removes what an earlier round or run left and creates nothing; the caller makes what it needs.
  fs::path Fresh(const std::string& name) {
    fs::path path = fs::path(kEnvironment->directory()) / name;
    fs::remove_all(path);
    return path;
  }
};

TEST_F(PrepareTest, MakesAMissingDirectoryOwnerOnlyWhateverTheUmask) {
  fs::path path = Fresh("made") / "deeper" / "state";
  Variables variables(path.c_str(), nullptr, nullptr);
  // With umask 0 no permission bits are masked out, so the result shows the modes the code itself
  // asks for. The umask belongs to the whole process and is restored before the first ASSERT,
  // which could leave the test early.
  mode_t old = ::umask(0);
  std::string why;
  auto prepared = PrepareStateDirectory(&why);
  ::umask(old);
  ASSERT_EQ(prepared, path) << why;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(PrepareTest, RefusesWhatOthersMayWriteAndLeavesItsModeAlone) {
  // The rule tests the bits 022: 0770 fails on the group's 020, 0702 on the others' 002. The
  // sticky bit of 01777 excuses a parent folder, but not the state directory itself.
  for (mode_t mode : {0777, 0770, 0702, 01777}) {
    fs::path path = Fresh("open");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // A separate chmod, because mkdir's mode is cut by the umask: 0777 under umask 022 would
    // become 0755, which is accepted.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    Variables variables(path.c_str(), nullptr, nullptr);
    std::string why;
    EXPECT_FALSE(PrepareStateDirectory(&why)) << std::oct << mode;
    EXPECT_NE(why.find(path.string()), std::string::npos) << why;
    EXPECT_NE(why.find("chmod 700 " + path.string()), std::string::npos) << why;
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The folder existed already, so mkdir answered EEXIST and the chmod to 0700 was not reached.
    EXPECT_EQ(status.st_mode & 07777, mode);
  }
}

TEST_F(PrepareTest, RefusesAFileAndAcceptsAPrivateDirectoryAndALinkToOne) {
  fs::path file = Fresh("file");
  { std::ofstream(file.string()) << "x"; }
  std::string why;
  Variables file_variables(file.c_str(), nullptr, nullptr);
  // mkdir answers EEXIST for a file too, so it is the later directory check that refuses it.
  EXPECT_FALSE(PrepareStateDirectory(&why));
  EXPECT_NE(why.find(file.string() + " is not a directory"), std::string::npos) << why;

  fs::path real = Fresh("real");
  fs::path link = Fresh("link");
  fs::create_directory(real);
  // Set explicitly, since create_directory follows the umask: under 002 the folder would be 0775
  // and refused.
  fs::permissions(real, fs::perms::owner_all);
  fs::create_directory_symlink(real, link);
  EXPECT_EQ(StateDirectoryProblem(real), "");
  // The link belongs to this user, so the walk goes on into its target, and stat then judges the
  // target's owner and mode.
  EXPECT_EQ(StateDirectoryProblem(link), "");
}

TEST_F(PrepareTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "SKIPPED: needs root to give a directory to another user";
  }
  fs::path path = Fresh("foreign");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // Root too: a directory another user controls could point root's files anywhere.
  std::string problem = StateDirectoryProblem(path);
  EXPECT_NE(problem.find(path.string()), std::string::npos) << problem;
  // The walk along the path leaves the last folder's owner to the final ownership check, so the
  // message is that check's.
  EXPECT_NE(problem.find("belongs to user 65534"), std::string::npos) << problem;
}

TEST(Severity, NamesAsTheMifSpellsThem) {
  static const struct {
    std::int64_t severity;
    const char* name;
  } kCases[] = {{1, "Monitor"},   {2, "Information"},      {4, "OK"}, {8, "Non-Critical"},
                {16, "Critical"}, {32, "Non-Recoverable"}, {0, ""},   {3, ""},
                {-1, ""}};
  // The severities are single bits, so 3, which is 1 and 2 together, has no name and gives "", as
  // do 0 and -1.
  for (const auto& c : kCases) EXPECT_STREQ(DmiSeverityName(c.severity), c.name) << c.severity;
}

}  // namespace
}  // namespace ntorsa::settings
