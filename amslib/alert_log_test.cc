/*
 * Checks how an alert log is printed, as text or as JSON, and how a built library is installed.
 * The printing tests share a fixture that writes a log into a temporary directory, prints it into
 * string streams and compares output, messages and exit status. The install test works in the
 * state directory of the test process and takes one folder through good, refused and repaired
 * states, so its steps depend on their order.
 */
#include "amslib/alert_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "amslib/install.h"
#include "tests/support/temporary_directory.h"

namespace {

namespace fs = std::filesystem;

class AlertLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.path().empty());
    folder_ = directory_.path();
    log_ = folder_ / "alerts.log";
  }
  // The streams are never cleared, so a second call in one test adds to what the first one
  // printed.
  int Print(bool json) { return PrintAlertLogTo(log_, json, out_, err_); }

  ntorsa_testing::TemporaryDirectory directory_{"alert-log-test"};
  fs::path folder_, log_;
  std::ostringstream out_, err_;
};

constexpr const char* kAlertLine =
    R"({"time":1766210000,"originator":"Varnell Alert Handler","source":"Storage Device Event",)"
    R"("severity":32,"sequence":1,"parameters":[{"name":"Component Name","value":"Varnell Orsa )"
    R"(Component"},{"name":"Index","value":"With an index of 2"}]})";

TEST_F(AlertLogTest, ShowsEachAlertOnOneLineAndSkipsWhatIsNoAlert) {
  std::ofstream(log_) << kAlertLine << "\n"
                      << "not json\n"
                      << R"({"time":"x"})"
                      << "\n"
                      << kAlertLine << "\n";
  EXPECT_EQ(Print(false), 0);
  // 1766210000 seconds is 20442 days and 21200 seconds, hence 05:53:20 on 20 December 2025. Two
  // equal lines of output show that reading goes on after the bad ones.
  std::string first =
      "2025-12-20T05:53:20.000Z  severity 32 (Non-Recoverable)  Storage Device Event  from Varnell "
      "Alert Handler  #1  Component Name: \"Varnell Orsa Component\"  Index: \"With an index of "
      "2\"\n";
  EXPECT_EQ(out_.str(), first + first);
  EXPECT_NE(err_.str().find("alerts.log:2: not an alert"), std::string::npos);
  EXPECT_NE(err_.str().find("alerts.log:3: not an alert"), std::string::npos);
}

TEST_F(AlertLogTest, JsonIsAnArrayOfTheAlertsWithNamedSeverity) {
  std::ofstream(log_) << kAlertLine << "\n";
  EXPECT_EQ(Print(true), 0);
  nlohmann::json document = nlohmann::json::parse(out_.str());
  EXPECT_EQ(document["format_version"], kAlertsFormatVersion);
  nlohmann::json alerts = document["alerts"];
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["severity"], 32);
  EXPECT_EQ(alerts[0]["severity_name"], "Non-Recoverable");
  EXPECT_EQ(alerts[0]["time"], "2025-12-20T05:53:20.000Z");
  EXPECT_EQ(alerts[0]["time_ms"], 1766210000000);
  EXPECT_EQ(alerts[0]["parameters"][1]["value"], "With an index of 2");
}

TEST_F(AlertLogTest, NoLogIsNoAlertAndAnUnreadableLogIsAnError) {
  EXPECT_EQ(Print(true), 0);
  // An empty array, not null, so a reader of the JSON finds a list even when there was no log.
  // Parsed before the text call below can add to out_.
  EXPECT_EQ(nlohmann::json::parse(out_.str())["alerts"], nlohmann::json::array());
  EXPECT_EQ(Print(false), 0);
  // A folder in the log's place cannot be read as a file even by root, whom file modes would not
  // stop.
  fs::create_directory(log_);
  EXPECT_EQ(Print(false), 1);
  EXPECT_NE(err_.str().find("cannot read the alert log"), std::string::npos);
}

// The state directory of this test process (set by module_test.cc's environment).
TEST(InstallAlertLibraryTest, InstallsAtomicallyIntoAFolderClosedToOthers) {
  fs::path folder = AlertLibraryFolder();
  EXPECT_EQ(folder, ntorsa::settings::StateDirectory() / "lib");
  fs::path source = ntorsa::settings::StateDirectory() / "built.dll";
  std::ofstream(source) << "first";
  std::string error;
  ASSERT_EQ(InstallAlertLibrary(source, &error), 0) << error;
  // The source changes before the refused installs, so the final text tells which install wrote
  // the file.
  std::ofstream(source) << "second";
  // A folder others may write, or a link in its place, is refused and left as it is.
  ::chmod(folder.c_str(), 0777);
  EXPECT_EQ(InstallAlertLibrary(source, &error), 1);
  EXPECT_NE(error.find("chmod 700 " + folder.string()), std::string::npos) << error;
  ::chmod(folder.c_str(), 0755);
  fs::rename(folder, folder.string() + ".real");
  fs::create_directory_symlink(folder.string() + ".real", folder);
  EXPECT_EQ(InstallAlertLibrary(source, &error), 1);
  EXPECT_NE(error.find(folder.string() + " is a symbolic link"), std::string::npos) << error;
  fs::remove(folder);
  fs::rename(folder.string() + ".real", folder);
  ASSERT_EQ(InstallAlertLibrary(source, &error), 0) << error;

  std::ifstream installed(folder / "amslib.dll");
  std::string text((std::istreambuf_iterator<char>(installed)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second");
  struct stat status {};
  ASSERT_EQ(::stat((folder / "amslib.dll").c_str(), &status), 0);
  // mkstemp makes its file with mode 0600, so 0644 shows that the mode was set afterwards.
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0022, 0u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  EXPECT_EQ(InstallAlertLibrary(ntorsa::settings::StateDirectory() / "absent.dll", &error), 1);
  EXPECT_NE(error.find("absent.dll"), std::string::npos);
  fs::remove(folder / "amslib.dll");
}

}  // namespace
