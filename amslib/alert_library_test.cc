/*
 * Drives the alert library through its public calls and checks what ends up in the log file, on a
 * syslog socket and on standard error. Most tests build a library over a temporary directory,
 * register one originator and source, issue alerts and parse the log back as JSON. Failures are
 * provoked with symbolic links at the log's name or with the fault settings. Sequence numbers
 * matter throughout: issuing again with the same one is a retry of a refused alert, while a new
 * one gives the old alert up.
 */
#include "amslib/alert_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "amslib/service_parameters.h"
#include "tests/support/temporary_directory.h"

namespace amslib {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOriginator = "--Varnell Alert Handler";
// Has 20 characters, so the calls below pass a length of 21, terminator included.
constexpr const char* kSource = "Storage Device Event";

class AlertLibraryTest : public ::testing::Test {
 protected:
  // With an empty path log_ would become a relative name in the working directory. The fatal
  // failure here keeps the test body from running at all.
  void SetUp() override {
    ASSERT_FALSE(directory_.path().empty());
    folder_ = directory_.path();
    log_ = folder_ / "alerts.log";
  }

  // The library holds a mutex and can be neither copied nor moved, so it has to be constructed
  // directly in the return statement; returning a named local would not compile. Syslog is
  // switched off whatever the caller's settings say, which keeps test alerts out of the machine's
  // own log.
  AlertLibrary Make(Settings settings = {}) {
    settings.syslog = false;
    return AlertLibrary(settings, log_);
  }
  // The three parameters the service sends, with the given values.
  static std::vector<std::uint8_t> Parameters(AlertLibrary& library,
                                              const std::vector<std::string>& values) {
    // Building the buffer goes through the library's own AppendParam, so each value counts towards
    // the fail_append setting.
    bool appended = false;
    std::vector<std::uint8_t> buffer = ServiceParameters(library, values, &appended);
    EXPECT_TRUE(appended);
    return buffer;
  }
  // The values are bare flag fields, since registration keeps only the parameter names. A failed
  // assertion leaves this helper but not the test that called it.
  static void Ready(AlertLibrary& library) {
    ASSERT_EQ(library.OriginatorRegister(-1, kOriginator, 0), 1);
    auto empty = Parameters(library, {"--", "--", "--"});
    ASSERT_EQ(library.RegisterAlert(kOriginator, 0, 21, kSource, empty.data(), 0), 1);
  }
  // The defaults make repeated calls carry the same sequence, so after a refusal the next plain
  // call is taken as its retry and no loss is counted.
  int Issue(AlertLibrary& library, std::uint8_t severity = 32, std::uint8_t sequence = 1) {
    auto values = Parameters(
        library, {"--Varnell Orsa Component", "--Self Monitor Warning", "--With an index of 2"});
    return library.IssueAlert(kOriginator, 0, 21, kSource, 1766210000, values.data(), severity,
                              sequence);
  }
  // A line that is cut or mixed with another makes the parser throw, which fails the test. A
  // missing log gives an empty list, the same as an empty file.
  std::vector<nlohmann::json> LogLines() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  ntorsa_testing::TemporaryDirectory directory_{"amslib-test"};
  fs::path folder_, log_;
};

TEST_F(AlertLibraryTest, IssuedAlertIsOneLineOfTheLogWithOwnerOnlyAccess) {
  AlertLibrary library = Make();
  Ready(library);
  ASSERT_EQ(Issue(library), 1);
  ASSERT_EQ(Issue(library, 16), 1);
  std::vector<nlohmann::json> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["time"], 1766210000);
  EXPECT_EQ(lines[0]["originator"], "Varnell Alert Handler");
  EXPECT_EQ(lines[0]["source"], kSource);
  EXPECT_EQ(lines[0]["severity"], 32);
  EXPECT_EQ(lines[0]["sequence"], 1);
  // The expected texts lack the leading "--" that was passed in, because the flag fields are
  // removed before the line is written.
  EXPECT_EQ(lines[0]["parameters"],
            nlohmann::json::parse(R"([{"name":"Component Name","value":"Varnell Orsa Component"},
                                      {"name":"Event Type","value":"Self Monitor Warning"},
                                      {"name":"Index","value":"With an index of 2"}])"));
  EXPECT_EQ(lines[1]["severity"], 16);
  struct stat status {};
  ASSERT_EQ(::stat(log_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Six threads issue 150 alerts each, so 900 calls must return 1 and 900 lines must parse.
// Registration is done before the threads start, as an alert issued earlier would be refused.
TEST_F(AlertLibraryTest, AlertsFromManyThreadsAreWholeLinesAndOnDiskAfterUnregister) {
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  AlertLibrary library = Make();
  Ready(library);
  std::vector<std::thread> threads;
  std::atomic<int> issued{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) issued += Issue(library);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(issued.load(), kThreads * kEach);
  library.OriginatorUnregister();  // returns once the syncs are done
  EXPECT_EQ(LogLines().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(AlertLibraryTest, AlertGoesToTheSyslogSocketUnderTheLibrarysOwnName) {
  fs::path socket_path = folder_ / "log.sock";
  int daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(daemon, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The timeout turns a message that never arrives into a failed assertion on the result of recv
  // instead of a test that hangs.
  timeval wait{5, 0};
  ::setsockopt(daemon, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  Settings settings;
  settings.syslog_socket = socket_path.string();
  // Built directly and not with Make, which would switch syslog off. The socket is already bound,
  // so the message has a receiver when the alert is issued.
  AlertLibrary library(settings, log_);
  Ready(library);
  ASSERT_EQ(Issue(library), 1);
  // One byte is left out of the receive size, and the length of the text comes from recv.
  char message[2048] = {};
  ssize_t got = ::recv(daemon, message, sizeof message - 1, 0);
  ::close(daemon);
  ASSERT_GT(got, 0);
  std::string text(message, static_cast<std::size_t>(got));
  EXPECT_EQ(text.rfind("<10>", 0), 0u) << text;  // user facility, severity 32 as critical
  // Searched for and not compared whole, so whatever stands between the priority and the name is
  // left open, as is the rest of the parameters.
  EXPECT_NE(text.find(" amslib[" + std::to_string(::getpid()) +
                      "]: alert from Varnell Alert "
                      "Handler, source Storage Device Event, severity 32; Component Name: "
                      "Varnell Orsa Component"),
            std::string::npos)
      << text;
}

// Each refused call breaks one rule while the rest of its arguments are good, and good calls in
// between show that a refusal leaves the registrations intact.
TEST_F(AlertLibraryTest, RefusesCallsThatBreakTheProtocol) {
  AlertLibrary library = Make();
  // This works before any registration because AppendParam checks neither originator nor source.
  auto empty = Parameters(library, {"--", "--", "--"});
  // Nothing works before the originator is registered.
  EXPECT_EQ(library.RegisterAlert(kOriginator, 0, 21, kSource, empty.data(), 0), 0);
  // In turn: a class other than -1, a nonzero reserved argument, a name without its flag field and
  // a null name.
  EXPECT_EQ(library.OriginatorRegister(0, kOriginator, 0), 0);
  EXPECT_EQ(library.OriginatorRegister(-1, kOriginator, 1), 0);
  EXPECT_EQ(library.OriginatorRegister(-1, "Varnell", 0), 0);
  EXPECT_EQ(library.OriginatorRegister(-1, nullptr, 0), 0);
  // With the flag field this is 72 characters, so no terminator is found within the 65 bytes
  // looked at.
  std::string long_name = "--" + std::string(70, 'x');
  EXPECT_EQ(library.OriginatorRegister(-1, long_name.c_str(), 0), 0);
  ASSERT_EQ(library.OriginatorRegister(-1, kOriginator, 0), 1);
  // Issuing from a source never registered.
  EXPECT_EQ(Issue(library), 0);
  // A length of 20 ends just before the terminator.
  EXPECT_EQ(library.RegisterAlert(kOriginator, 0, 20, kSource, empty.data(), 0), 0);  // length
  EXPECT_EQ(library.RegisterAlert("--Someone Else", 0, 21, kSource, empty.data(), 0), 0);
  EXPECT_EQ(library.RegisterAlert(kOriginator, 0, 21, kSource, nullptr, 0), 0);
  ASSERT_EQ(library.RegisterAlert(kOriginator, 0, 21, kSource, empty.data(), 0), 1);

  // Parameters other than those registered.
  auto two = Parameters(library, {"--a", "--b"});
  EXPECT_EQ(library.IssueAlert(kOriginator, 0, 21, kSource, 1, two.data(), 32, 1), 0);
  std::vector<std::uint8_t> broken(1024, 0);
  broken[0] = 9;
  EXPECT_EQ(library.IssueAlert(kOriginator, 0, 21, kSource, 1, broken.data(), 32, 1), 0);
  EXPECT_EQ(Issue(library), 1);

  // Unregistering forgets the originator and its sources.
  library.OriginatorUnregister();
  // Refused because the originator is gone. Two lines down the originator is back but its source
  // is not, so the alert is refused again.
  EXPECT_EQ(Issue(library), 0);
  ASSERT_EQ(library.OriginatorRegister(-1, kOriginator, 0), 1);
  EXPECT_EQ(Issue(library), 0);
  EXPECT_EQ(LogLines().size(), 1u);
}

// The faults count calls over the library's life, so the order of the calls here is part of the
// test. An extra append or issue would move each fault to another call.
TEST_F(AlertLibraryTest, SettingsActOutFaults) {
  Settings settings;
  settings.refuse_register = 2;
  settings.fail_append = 5;
  settings.refuse_issue = 1;
  settings.fail_log = 1;
  AlertLibrary library = Make(settings);
  EXPECT_EQ(library.OriginatorRegister(-1, kOriginator, 0), 0);
  EXPECT_EQ(library.OriginatorRegister(-1, kOriginator, 0), 0);
  EXPECT_EQ(library.OriginatorRegister(-1, kOriginator, 0), 1);
  auto empty = Parameters(library, {"--", "--", "--"});  // appends 1 to 3
  ASSERT_EQ(library.RegisterAlert(kOriginator, 0, 21, kSource, empty.data(), 0), 1);

  std::vector<std::uint8_t> buffer(1024, 0);
  // This is append 4 and succeeds; its result is handed on as the previous position. The next is
  // append 5, the one chosen to fail. The length 3 covers "--" and the terminator.
  int previous = library.AppendParam(buffer.data(), 0, 8, "--Component Name", 3, "--", 1024);
  EXPECT_NE(previous, 0);
  EXPECT_EQ(library.AppendParam(buffer.data(), previous, 8, "--Event Type", 3, "--", 1024), 0);

  // Issue 1 is stopped before it reaches the log. Issue 2 passes that check but is log write 1,
  // which fails. Issue 3 is log write 2 and is kept.
  EXPECT_EQ(Issue(library), 0);  // refused
  EXPECT_EQ(Issue(library), 0);  // the log write fails
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(Issue(library), 1);
  EXPECT_EQ(LogLines().size(), 1u);
}

TEST_F(AlertLibraryTest, SettingsComeFromTheEnvironment) {
  ::setenv("NTORSA_AMSLIB_REFUSE_REGISTER", "3", 1);
  ::setenv("NTORSA_AMSLIB_FAIL_APPEND", "x", 1);
  ::setenv("NTORSA_AMSLIB_REFUSE_ISSUE", "-2", 1);
  ::setenv("NTORSA_AMSLIB_FAIL_LOG", "4", 1);
  ::setenv("NTORSA_AMSLIB_SYSLOG", "0", 1);
  Settings settings = Settings::FromEnvironment();
  // The variables are removed before the expectations, so a failing one cannot leave them set for
  // later tests in the process.
  for (const char* name :
       {"NTORSA_AMSLIB_REFUSE_REGISTER", "NTORSA_AMSLIB_FAIL_APPEND", "NTORSA_AMSLIB_REFUSE_ISSUE",
        "NTORSA_AMSLIB_FAIL_LOG", "NTORSA_AMSLIB_SYSLOG"}) {
    ::unsetenv(name);
  }
  // "x" is no number and "-2" has a sign, so both read as 0, which means no fault.
  EXPECT_EQ(settings.refuse_register, 3u);
  EXPECT_EQ(settings.fail_append, 0u);
  EXPECT_EQ(settings.refuse_issue, 0u);
  EXPECT_EQ(settings.fail_log, 4u);
  EXPECT_FALSE(settings.syslog);
  EXPECT_TRUE(Settings::FromEnvironment().syslog);
}

TEST_F(AlertLibraryTest, LogIsNeverWrittenThroughALinkAndIsClosedToOthers) {
  AlertLibrary library = Make();
  Ready(library);
  fs::path elsewhere = folder_ / "elsewhere";
  // The target exists and could be written, so its size of 0 shows that the link was refused and
  // not merely broken.
  std::ofstream(elsewhere) << "";
  fs::create_symlink(elsewhere, log_);
  EXPECT_EQ(Issue(library), 0);
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  fs::remove(log_);

  // A log that is already there with mode 0644 is accepted, but narrowed to 0600 before the alert
  // is written.
  std::ofstream(log_) << "";
  ::chmod(log_.c_str(), 0644);
  EXPECT_EQ(Issue(library), 1);
  struct stat status {};
  ASSERT_EQ(::stat(log_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // The file the library keeps open is let go once its name stands for something else: a link
  // put in its place, or the log moved away.
  fs::rename(log_, folder_ / "alerts.log.1");
  fs::create_symlink(elsewhere, log_);
  EXPECT_EQ(Issue(library), 0);
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  fs::remove(log_);
  ::chmod((folder_ / "alerts.log.1").c_str(), 0644);
  EXPECT_EQ(Issue(library), 1);
  EXPECT_EQ(LogLines().size(), 1u);  // a new log
  // Both logs hold one line for the same alert, so equal sizes show that the second alert did not
  // go to the file that was moved away.
  EXPECT_EQ(fs::file_size(folder_ / "alerts.log.1"), fs::file_size(log_));
}

// An alert the log cannot keep is no alert, and the library says why, once until the reason
// changes, and again once alerts are kept: the service itself says nothing of its alerts.
TEST_F(AlertLibraryTest, WhyAlertsAreNotKeptIsToldOnce) {
  AlertLibrary library = Make();
  Ready(library);
  fs::path elsewhere = folder_ / "elsewhere";
  std::ofstream(elsewhere) << "";
  fs::create_symlink(elsewhere, log_);
  ::testing::internal::CaptureStderr();
  // Both refusals have the same reason, so only the first prints. The third call keeps the alert
  // as a retry, which is why the exact text expected below has no line about lost alerts.
  EXPECT_EQ(Issue(library), 0);
  EXPECT_EQ(Issue(library), 0);
  fs::remove(log_);
  EXPECT_EQ(Issue(library), 1);
  EXPECT_EQ(Issue(library), 1);
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "amslib.dll: alerts are not kept: " + log_.string() +
                      " is a symbolic link: refused, the state directory is never used through "
                      "links; remove the link\n"
                      "amslib.dll: alerts are kept in " +
                      log_.string() + " again\n");
}

// An alert is lost once its caller gives up on it (it issues the next, or unregisters): one
// its retry kept is not, and each lost one is counted once however often it was tried.
TEST_F(AlertLibraryTest, AlertsNotKeptAreCountedOnceEachAndSaidPerEpisode) {
  AlertLibrary library = Make();
  Ready(library);
  fs::path elsewhere = folder_ / "elsewhere";
  std::ofstream(elsewhere) << "";
  ::testing::internal::CaptureStderr();
  fs::create_symlink(elsewhere, log_);
  EXPECT_EQ(Issue(library, 32, 1), 0);
  EXPECT_EQ(Issue(library, 32, 1), 0);  // its retries
  EXPECT_EQ(Issue(library, 32, 1), 0);
  // Sequence 2 settles sequence 1 as lost, once for its three attempts, and then becomes the
  // pending alert itself.
  EXPECT_EQ(Issue(library, 32, 2), 0);  // the caller gave 1 up
  fs::remove(log_);
  EXPECT_EQ(Issue(library, 32, 2), 1);  // 2 kept at its retry
  EXPECT_EQ(Issue(library, 32, 3), 1);
  fs::remove(log_);
  fs::create_symlink(elsewhere, log_);
  // The reason is the same as in the first episode but is told again, because the success in
  // between cleared it.
  EXPECT_EQ(Issue(library, 32, 4), 0);
  EXPECT_EQ(Issue(library, 32, 5), 0);
  // Sequence 5 had already settled 4, and unregistering settles 5. That makes 2 for this episode
  // and 3 in all, as the last expected line says.
  library.OriginatorUnregister();  // 5 given up too
  std::string told = ::testing::internal::GetCapturedStderr();
  std::string not_kept = "amslib.dll: alerts are not kept: " + log_.string() +
                         " is a symbolic link: refused, the state directory is never used "
                         "through links; remove the link\n";
  EXPECT_EQ(told, not_kept + "amslib.dll: alerts are kept in " + log_.string() + " again\n" +
                      "amslib.dll: 1 alerts were not kept and are lost (1 since the library was "
                      "loaded)\n" +
                      not_kept +
                      "amslib.dll: 2 alerts were not kept and are lost (3 since the library was "
                      "loaded)\n");
}

TEST(AlertLogLineTest, AnyTextGivesOneLineOfJson) {
  IssuedAlert alert{7,           "A \"quoted\"\nname",
                    "tab\there", 0,
                    255,         {{"back\\slash", std::string("\x01\x7f\xe9", 3)}}};
  std::string line = AlertLogLine(alert);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  nlohmann::json parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["originator"], "A \"quoted\"\nname");
  EXPECT_EQ(parsed["source"], "tab\there");
  EXPECT_EQ(parsed["sequence"], 255);
  EXPECT_EQ(parsed["parameters"][0]["name"], "back\\slash");
  EXPECT_EQ(parsed["parameters"][0]["value"], "\x01\x7f\xc3\xa9");
}

}  // namespace
}  // namespace amslib
