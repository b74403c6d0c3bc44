// Windows paths onto the drive folders, and the escapes that are refused.
#include "machine/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "machine/machine.h"
#include "settings/state_directory.h"
#include "tests/support/state_directory_environment.h"

namespace machine {
namespace {

namespace fs = std::filesystem;

// Every machine test process gets a state directory of its own, before anything reads it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment("machine"));

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeMachine("drives = [\"C\", \"e:\"]\n", "paths.toml");
    ASSERT_TRUE(made.ok()) << made.error();
    guard_ = std::make_unique<ScopedMachine>(made.value());
    drive_c_ = ntorsa::settings::StateDirectory() / "drives" / "c";
  }
  std::unique_ptr<ScopedMachine> guard_;
  fs::path drive_c_;
};

TEST_F(PathsTest, DriveFoldersAreTheDeclaredDrives) {
  EXPECT_EQ(DriveFolder('c'), drive_c_);
  EXPECT_EQ(DriveFolder('C'), drive_c_);
  EXPECT_TRUE(fs::is_directory(drive_c_)) << "created on first use";
  EXPECT_EQ(DriveFolder('e'), ntorsa::settings::StateDirectory() / "drives" / "e");
  EXPECT_EQ(DriveFolder('d'), std::nullopt);
  EXPECT_EQ(DriveFolder('a'), std::nullopt);
  EXPECT_EQ(DriveFolder('1'), std::nullopt);
  EXPECT_EQ(LibraryFolder(), ntorsa::settings::StateDirectory() / "lib");
}

TEST_F(PathsTest, ADriveFolderThatIsALinkIsRefused) {
  // Another user's link in place of drives/e must not lead the machine's files elsewhere.
  fs::path elsewhere = ntorsa::settings::StateDirectory() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(ntorsa::settings::StateDirectory() / "drives");
  fs::path drive_e = ntorsa::settings::StateDirectory() / "drives" / "e";
  std::error_code error;
  fs::remove_all(drive_e, error);
  fs::create_directory_symlink(elsewhere, drive_e);
  EXPECT_EQ(DriveFolder('e'), std::nullopt);
  EXPECT_EQ(ResolveWindowsPath("e:\\dmi\\x.mif"), std::nullopt);
  fs::remove(drive_e);
}

TEST_F(PathsTest, ResolvesInsideTheDriveFolder) {
  struct Case {
    std::string_view windows;
    const char* host;  // below the C: folder
  } cases[] = {
      {"c:\\dmi\\varnell\\varorsa.mif", "dmi/varnell/varorsa.mif"},
      {"C:/dmi/varnell/varorsa.mif", "dmi/varnell/varorsa.mif"},
      {"c:\\dmi\\\\varnell\\", "dmi/varnell"},
      {"c:\\", ""},
  };
  for (const Case& c : cases) {
    auto resolved = ResolveWindowsPath(c.windows);
    ASSERT_TRUE(resolved) << c.windows;
    EXPECT_EQ(*resolved, c.host[0] ? drive_c_ / c.host : drive_c_) << c.windows;
  }
  // Windows names are case-blind: an existing entry is found whatever the case asked.
  fs::create_directories(drive_c_ / "DMI" / "Varnell");
  std::ofstream(drive_c_ / "DMI" / "Varnell" / "VarOrsa.mif") << "x";
  EXPECT_EQ(ResolveWindowsPath("c:\\dmi\\varnell\\varorsa.mif"),
            drive_c_ / "DMI" / "Varnell" / "VarOrsa.mif");
}

TEST_F(PathsTest, RefusesEscapesAndForeignForms) {
  using namespace std::string_view_literals;
  const std::string_view refused[] = {
      "dmi\\varorsa.mif",       // relative
      "c:dmi\\varorsa.mif",     // drive-relative
      "\\dmi\\varorsa.mif",     // rooted without a drive
      "\\\\server\\share\\x",   // UNC
      "\\\\.\\PhysicalDrive0",  // device path
      "\\\\?\\c:\\x",           // long-path prefix
      "c:\\..\\x",              // parent of the drive
      "c:\\dmi\\..\\..\\x",
      "c:\\dmi\\.\\x",
      "c:\\dmi\\...\\x",
      "c:\\dmi\\a:b",  // stream or drive inside a part
      "c:\\dmi\\a*b",
      "c:\\dmi\\x.",  // Windows would drop the dot
      "c:\\dmi\\x ",
      "c:\\dmi\\a\0b"sv,  // NUL inside
      "d:\\x",            // a drive the machine does not have
      "1:\\x",
      "",
  };
  for (std::string_view path : refused) {
    EXPECT_EQ(ResolveWindowsPath(path), std::nullopt) << path;
  }
}

TEST_F(PathsTest, ASymbolicLinkCannotLeadOut) {
  fs::create_directories(drive_c_);
  std::error_code error;
  fs::remove(drive_c_ / "out", error);
  fs::create_directory_symlink("/tmp", drive_c_ / "out");
  EXPECT_EQ(ResolveWindowsPath("c:\\out\\x"), std::nullopt);
  fs::remove(drive_c_ / "out");
}

}  // namespace
}  // namespace machine

namespace machine {
namespace {

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = (ntorsa::settings::StateDirectory() / name).string();
  std::ofstream(path) << text;
  return path;
}

TEST(ConfiguredMachine, ComesFromNtorsaMachine) {
  std::string path = WriteFile("one-port.toml", "[[port]]\nnumber = 9\ndriver = \"var_hi\"\n");
  ::setenv("NTORSA_MACHINE", path.c_str(), 1);
  auto loaded = LoadConfiguredMachine();
  ::unsetenv("NTORSA_MACHINE");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_NE(loaded.value()->FindPort(9), nullptr);
  auto fallback = LoadConfiguredMachine();
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value()->description().source, "default.toml");
}

TEST(ConfiguredMachineDeathTest, ABadDescriptionStartsNothing) {
  std::string path = WriteFile("bad.toml", "[[port]]\nnumber = \"one\"\n");
  EXPECT_EXIT(
      {
        ::setenv("NTORSA_MACHINE", path.c_str(), 1);
        SetCurrentMachine(nullptr);
        CurrentMachine();
      },
      ::testing::ExitedWithCode(2), "bad.toml:2: port\\[0\\].number: expected an integer");
}

}  // namespace
}  // namespace machine
