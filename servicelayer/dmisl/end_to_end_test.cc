// dmisl, an instrumentation (trivial_ci, linking dmiapi) and dmictl, as separate processes
// in a state directory of their own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/socket.h"
#include "tests/support/temporary_directory.h"

// Runs the daemon, an instrumentation and the command-line manager as real processes sharing one
// temporary state directory, and judges them by exit code, printed text and JSON. The usual order
// is StartDaemon, StartCi, then Dmictl: the first returns once the socket accepts a connection,
// the second once the instrumentation has printed its registration line, so a query can follow
// straight away. Tests that restart or kill a process do it between those steps and then query
// again. The fixture kills whatever is still running at the end. The last test needs no daemon and
// checks the rule for failed starts that this killing relies on.
extern char** environ;

namespace sl::dmisl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace sl::testing;

// GoogleTest builds a new fixture object for each test, so the directory and the children start
// afresh. The environment belongs to the whole test process, which is why SetUp sets it again each
// time: one test below removes the autostart setting.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no process is started without
    // a state directory.
    ASSERT_FALSE(directory_.path().empty());
    state_ = directory_.path();
    ::setenv("NTORSA_STATE_DIR", state_.c_str(), 1);
    ::setenv("NTORSA_DMISL_AUTOSTART", "0", 1);
    ::unsetenv("NTORSA_CI_TIMEOUT");
  }

  void TearDown() override {
    for (Child* child : {&ci_, &daemon_}) {
      // kill takes 0 as the caller's own process group and -1 as every process it may signal, so
      // no such pid may get through.
      if (child->pid > 0) {
        ::kill(child->pid, SIGKILL);
        Wait(*child);
      }
    }
    // A daemon the library started is no child of ours: its pid file names it.
    if (started_by_library_) {
      // Without the file, or without a positive number in it, nothing is signalled. There is no
      // Wait here, because only a parent can wait for a process.
      if (FILE* file = std::fopen((state_ / "dmisl.pid").c_str(), "r")) {
        int pid = 0;
        if (std::fscanf(file, "%d", &pid) == 1 && pid > 0) ::kill(pid, SIGKILL);
        std::fclose(file);
      }
    }
  }

  void StartDaemon(std::vector<std::string> extra = {}) {
    // Callers pass options alone; the program's name has to come first in the list given to Spawn.
    extra.insert(extra.begin(), "dmisl");
    daemon_ = Spawn(extra);
    WaitForSocket();
  }

  void WaitForSocket() {
    // 2000 tries with a pause of 5 ms allow at least 10 seconds. A successful connection is the
    // sign of readiness, since a started process need not be listening yet.
    for (int i = 0; i < 2000; ++i) {
      int error = 0;
      if (wire::ConnectUnix(wire::SocketPath(state_), &error).valid()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL returns from this helper alone; the calling test carries on.
    FAIL() << "dmisl did not come up";
  }

  void StopDaemon() {
    ::kill(daemon_.pid, SIGTERM);
    // Exit code 0 shows that the daemon handled SIGTERM and ended in order. Waiting also ensures
    // that it is gone before a test starts the next one on the same directory.
    EXPECT_EQ(Wait(daemon_), 0);
  }

  // Starts trivial_ci; returns the first line it prints ("found N" or "installed N").
  std::string StartCi(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "trivial_ci");
    ci_ = Spawn(extra);
    std::string first = ReadLine(ci_);
    // rfind with position 0 matches at the start of the line or not at all. Reading this second
    // line here leaves the next ReadLine of the test at whatever the instrumentation prints after
    // registering.
    EXPECT_EQ(ReadLine(ci_).rfind("registered ", 0), 0u) << first;
    return first;
  }

  ToolRun Dmictl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "dmictl");
    return RunTool(arguments);
  }

  ntorsa_testing::TemporaryDirectory directory_{"dmisl-test"};
  fs::path state_;
  // Each StartDaemon overwrites this record, so a running daemon has to be stopped first or its
  // pid is lost to TearDown.
  Child daemon_;
  Child ci_;
  bool started_by_library_ = false;
};

// Covers the manager's read and write commands against one registered component, first as text for
// people and then as JSON.
TEST_F(EndToEndTest, ManagerBrowsesTheRegisteredComponent) {
  StartDaemon();
  EXPECT_EQ(StartCi(), "installed 1");

  ToolRun components = Dmictl({"components"});
  EXPECT_EQ(components.code, 0) << components.err;
  EXPECT_NE(components.out.find("Varnell Mass Storage System"), std::string::npos);
  EXPECT_NE(components.out.find("groups 1-15"), std::string::npos);

  ToolRun groups = Dmictl({"groups", "--json"});
  ASSERT_EQ(groups.code, 0) << groups.err;
  json list = json::parse(groups.out)["groups"];
  ASSERT_EQ(list.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    // Ids count from 1 while the list counts from 0: list[0] is group 1 and list[4], checked
    // below, is group 5.
    EXPECT_EQ(list[i]["id"], i + 1);
    EXPECT_EQ(list[i]["registered"], true);
  }
  EXPECT_EQ(list[4]["class"], "VARNELL|Storage Devices|001");

  // The cases share one daemon and run in order: the set of attribute 4 to 10 has to come before
  // the get that expects 10. With three rows, the row after key 1 is the second, and asking for
  // the one after key 3 gives 266. The capacity 17179869184 is 2 to the power 34, so it would not
  // survive being cut to 32 bits.
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string expected;  // in standard output, or in standard error when the code is 1
  } cases[] = {
      {{"get", "1", "5", "2", "8"}, 0, "8 Capacity (integer64) = 17179869184"},
      {{"get", "1", "1", "1"}, 0, "1 Manufacturer (displaystring) = Varnell"},
      {{"row", "1", "5", "--next", "1"}, 0, "Varnell VD-200"},
      {{"row", "1", "5", "--first"}, 0, "Varnell VD-100"},
      {{"row", "1", "5", "3"}, 0, "SN0003"},
      {{"row", "1", "5", "9"}, 1, "266 (0x10a) row not found"},
      {{"row", "1", "5", "--next", "3"}, 1, "266 (0x10a) row not found"},
      {{"get", "1", "99", "1"}, 1, "260 (0x104) group not found"},
      {{"get", "1", "5", "1", "99"}, 1, "256 (0x100) attribute not found"},
      {{"get", "7", "5", "1", "1"}, 1, "258 (0x102) component not found"},
      {{"set", "1", "15", "2", "4", "10"}, 0, "set: 0 (0x0) success"},
      {{"get", "1", "15", "2", "4"}, 0, "= 10"},
      {{"reserve", "1", "15", "2", "2", "3"}, 1, "262 (0x106) illegal to set"},
      {{"reserve", "1", "15", "2", "1", "5"}, 1, "262 (0x106) illegal to set"},
      {{"table", "1", "6"}, 0, "(no rows)"},
  };
  for (const Case& c : cases) {
    ToolRun run = Dmictl(c.arguments);
    // Each case has at least three arguments, which these indexes rely on.
    std::string where = c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2];
    EXPECT_EQ(run.code, c.code) << where << ": " << run.out << run.err;
    // The stream is chosen by the expected code, not the actual one; the failure message for the
    // code shows both streams.
    const std::string& text = c.code == 0 ? run.out : run.err;
    EXPECT_NE(text.find(c.expected), std::string::npos) << where << ": " << text;
  }

  ToolRun get = Dmictl({"get", "1", "5", "3", "2", "--json"});
  ASSERT_EQ(get.code, 0) << get.err;
  json value = json::parse(get.out);
  EXPECT_EQ(value["id"], 2);
  EXPECT_EQ(value["type"], 5);
  EXPECT_EQ(value["value"], 1);
  EXPECT_TRUE(value.contains("name"));

  ToolRun table = Dmictl({"table", "1", "5", "--json"});
  ASSERT_EQ(table.code, 0) << table.err;
  json rows = json::parse(table.out)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // rows[2] is the third row, and its first value is the row's key, 3.
  EXPECT_EQ(rows[2]["values"][0]["value"], 3);
  EXPECT_EQ(rows[2]["values"].size(), 16u);
}

// The component database has to outlive the daemon: the first start installs component 1, the
// second finds it, and the count of 1 shows that it was not installed twice.
TEST_F(EndToEndTest, RestartedDaemonStillHasTheComponent) {
  StartDaemon();
  EXPECT_EQ(StartCi(), "installed 1");
  ::close(ci_.in);
  // Closing its input is what makes the instrumentation unregister and exit, here while the daemon
  // is still up. The -1 keeps the closed descriptor's number from being used again, as it may by
  // then belong to another file.
  ci_.in = -1;
  EXPECT_EQ(ReadLine(ci_), "unregistered");
  EXPECT_EQ(Wait(ci_), 0);
  StopDaemon();

  StartDaemon();
  EXPECT_EQ(StartCi(), "found 1");
  ToolRun components = Dmictl({"components", "--json"});
  ASSERT_EQ(components.code, 0) << components.err;
  EXPECT_EQ(json::parse(components.out)["components"].size(), 1u);
}

// The same instrumentation process lives through the change of daemon; nothing here starts it
// again.
TEST_F(EndToEndTest, RunningInstrumentationRegistersWithARestartedDaemon) {
  StartDaemon();
  StartCi();
  StopDaemon();
  StartDaemon();
  ToolRun get;
  // 400 rounds of 25 ms leave at least 10 seconds for a reconnection that should take about half a
  // second.
  for (int i = 0; i < 400; ++i) {  // it looks for the new daemon twice a second
    get = Dmictl({"get", "1", "1", "1"});
    if (get.code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(get.code, 0) << get.err;
  EXPECT_NE(get.out.find("Varnell"), std::string::npos);
}

TEST_F(EndToEndTest, KilledInstrumentationIsUnregistered) {
  StartDaemon();
  StartCi();
  // A successful read beforehand ties the later failure to the kill and not to a component that
  // never answered.
  ASSERT_EQ(Dmictl({"get", "1", "5", "1", "1"}).code, 0);
  ::kill(ci_.pid, SIGKILL);
  Wait(ci_);
  ToolRun get;
  // No sleep is needed: each round starts a dmictl process and waits for it, which spaces the
  // tries.
  for (int i = 0; i < 200; ++i) {  // the daemon hears of the closed socket at once, nearly
    get = Dmictl({"get", "1", "5", "1", "1"});
    if (get.code != 0) break;
  }
  EXPECT_EQ(get.code, 1);
  // The status is 267, not 258 for an unknown component: the component stays installed and only
  // its direct interface has gone.
  EXPECT_NE(get.err.find("267 (0x10b) direct interface not registered"), std::string::npos)
      << get.err;
  ToolRun components = Dmictl({"components"});
  EXPECT_NE(components.out.find("none"), std::string::npos) << components.out;
}

TEST_F(EndToEndTest, SilentInstrumentationTimesOutWithoutWedgingTheDaemon) {
  // The short timeout keeps the test quick, as two requests have to run into it one after the
  // other.
  StartDaemon({"--ci-timeout", "0.2"});
  StartCi({"--silent"});
  for (int i = 0; i < 2; ++i) {  // the second waits behind the unanswered first
    ToolRun get = Dmictl({"get", "1", "5", "1", "1"});
    EXPECT_EQ(get.code, 1);
    EXPECT_NE(get.err.find("522 (0x20a) instrumentation did not answer in time"), std::string::npos)
        << get.err;
  }
  // A request that needs no answer from the instrumentation still succeeds after the timeouts.
  EXPECT_EQ(Dmictl({"components"}).code, 0);
  EXPECT_EQ(Dmictl({"get", "1", "1", "1"}).code, 1);
}

TEST_F(EndToEndTest, EventsAreStoredPushedAndReleasedOnce) {
  StartDaemon();
  // Events are pushed to those subscribed when a batch is stored, so the follower has to start
  // before the instrumentation that indicates.
  Child follower = Spawn({"dmictl", "events", "--follow", "--json", "--raw"});
  // Once the follower is subscribed it lists the (empty) history; give it a moment.
  for (int i = 0; i < 200; ++i) {
    ToolRun events = Dmictl({"events"});
    if (events.code == 0) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(StartCi({"--indicate", "2"}), "installed 1");
  EXPECT_EQ(ReadLine(ci_), "released 1");
  EXPECT_EQ(ReadLine(ci_), "released 2");

  for (int device = 1; device <= 2; ++device) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which the next
    // check reports, instead of throwing out of the test.
    json event = json::parse(ReadLine(follower), nullptr, false);
    ASSERT_FALSE(event.is_discarded());
    EXPECT_EQ(event["row_key"], device);
    EXPECT_EQ(event["severity"], 32);
    EXPECT_EQ(event["severity_name"], "Non-Recoverable");
    // Hexadecimal takes two digits a byte, so 904 digits are 452 bytes.
    EXPECT_EQ(event["raw"].get<std::string>().size(), 904u);
    EXPECT_EQ(event["raw"].get<std::string>().substr(0, 8), "30324d44");
  }
  ::kill(follower.pid, SIGTERM);
  Wait(follower);

  // The new daemon has nothing in memory from the old one, so the events listed next must come
  // from storage.
  StopDaemon();
  StartDaemon();
  // As JSON: how a person's line names the device depends on whether the instrumentation has
  // registered again by then; what was stored does not.
  ToolRun history = Dmictl({"events", "--json", "--all"});
  ASSERT_EQ(history.code, 0) << history.err;
  std::istringstream lines(history.out);
  int stored = 0;
  for (std::string line; std::getline(lines, line);) {
    json event = json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << line;
    EXPECT_EQ(event["severity_name"], "Non-Recoverable");
    EXPECT_EQ(event["associated_group"], "VARNELL|Storage Devices|001") << line;
    ++stored;
  }
  // Exactly two: neither indication was lost and neither was stored a second time.
  EXPECT_EQ(stored, 2) << history.out;
}

TEST_F(EndToEndTest, ManagerInstallsAndUninstallsMifs) {
  StartDaemon();
  fs::path good = Program("../share/ntorsa/varorsa.mif");
  // The text ends inside an open group, which makes the file readable but not valid, a different
  // status from an unreadable one.
  fs::path broken = state_ / "broken.mif";
  {
    std::FILE* file = std::fopen(broken.c_str(), "w");
    std::fputs("start component\n  name = \"x\"\n  start group\n", file);
    std::fclose(file);
  }
  // The order of the cases matters, as each works on what the earlier ones left. Installing the
  // same MIF twice gives components 1 and 2, removing 1 succeeds once, and the next installation
  // gets 3 although 1 is free.
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string expected;
  } cases[] = {
      {{"install", good.string()}, 0, "installed component 1"},
      {{"install", "c:\\dmi\\varnell\\varorsa.mif"}, 0, "installed component 2"},
      {{"install", broken.string()}, 1, "525 (0x20d) MIF file not valid: " + broken.string() + ":"},
      {{"install", "c:\\..\\etc\\passwd"}, 1, "524 (0x20c) MIF file not readable"},
      {{"install", (state_ / "absent.mif").string()}, 1, "cannot read"},
      {{"uninstall", "1"}, 0, "uninstalled component 1"},
      {{"uninstall", "1"}, 1, "258 (0x102) component not found"},
      {{"install", good.string()}, 0, "installed component 3"},  // ids are never reused
  };
  for (const Case& c : cases) {
    ToolRun run = Dmictl(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments[1] << ": " << run.out << run.err;
    const std::string& text = c.code == 0 ? run.out : run.err;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.arguments[1] << ": " << text;
  }
}

TEST_F(EndToEndTest, SocketIsPrivateAndServedByOneDaemon) {
  StartDaemon();
  struct stat info {};
  ASSERT_EQ(::stat(wire::SocketPath(state_).c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // RunTool waits for the program to end, so the second daemon has to give up by itself.
  // StartDaemon would find the first one's socket and take it for the second's.
  ToolRun second = RunTool({"dmisl"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("another dmisl"), std::string::npos) << second.err;
}

// Even when the socket's file mode would let another user in, the peer's credentials keep
// them out, and they are told why.
TEST_F(EndToEndTest, AnotherUserIsRefusedAndToldWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StartDaemon();
  // Opening both the directory and the socket removes the file permissions as a reason for
  // refusal, leaving the check of the peer's credentials.
  ASSERT_EQ(::chmod(state_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(wire::SocketPath(state_).c_str(), 0666), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The change of user cannot be undone, so it happens in a forked child, which sends what it saw
  // back through a pipe. The child leaves by _exit, so it runs none of the parent's cleanup.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The text is replaced as the child gets further, so a failed parse in the parent shows the
    // step at which it stopped.
    std::string answer = "no setuid";
    // The group has to change first: after setuid the process no longer has the right to change
    // it.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int error = 0;
      wire::Fd fd = wire::ConnectUnix(wire::SocketPath(state_), &error);
      wire::LineReader reader;
      answer = "no connection";
      if (fd.valid()) reader.Read(fd.get(), &answer, std::chrono::milliseconds(5000));
    }
    [[maybe_unused]] ssize_t written = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char chunk[512];
  // read returns 0 once every write end is closed, which is why the parent closed its own copy
  // before this loop.
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;)
    answer.append(chunk, got);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  json refusal = json::parse(answer, nullptr, false);
  ASSERT_TRUE(refusal.is_object()) << answer;
  EXPECT_EQ(refusal["status"], 0x20f);
  EXPECT_NE(refusal["error"].get<std::string>().find("user 65534 may not use"), std::string::npos);
}

TEST_F(EndToEndTest, LibraryFailsClearlyWithoutAServiceLayer) {
  ToolRun ci = RunTool({"trivial_ci"});
  EXPECT_EQ(ci.code, 1);
  EXPECT_NE(ci.out.find("failed register_mgmt 523"), std::string::npos) << ci.out;
  // One newline means one line of explanation, not a message for each retry or layer.
  EXPECT_EQ(std::count(ci.err.begin(), ci.err.end(), '\n'), 1) << ci.err;
  EXPECT_NE(ci.err.find("cannot connect to dmisl"), std::string::npos) << ci.err;
}

TEST_F(EndToEndTest, LibraryStartsTheDaemonOnFirstUse) {
  ::unsetenv("NTORSA_DMISL_AUTOSTART");
  // Set before the start, so that TearDown looks for the pid file even if a check below fails.
  started_by_library_ = true;
  EXPECT_EQ(StartCi(), "installed 1");
  EXPECT_EQ(Dmictl({"get", "1", "1", "1"}).code, 0);
  // Its messages are kept in the state directory.
  std::FILE* log = std::fopen((state_ / "dmisl.log").c_str(), "r");
  ASSERT_NE(log, nullptr);
  char line[512] = {};
  EXPECT_NE(std::fgets(line, sizeof line, log), nullptr);
  std::fclose(log);
  EXPECT_EQ(std::string(line).rfind("dmisl: serving ", 0), 0u) << line;
}

// A child that could not be started, or has been waited for, has a pid no signal can reach:
// the tests stop their children with kill, and -1 there would reach every process (as root,
// every one on the machine).
TEST(SpawnTest, AProgramThatCannotStartLeavesNoProcessToSignal) {
  Child child = Spawn({"no-such-program-of-the-bin-folder"});
  EXPECT_EQ(child.pid, kNoChild);
  // Cleared so that the ESRCH below can only come from this kill. Signal 0 delivers nothing and
  // just tests whether the process exists.
  errno = 0;
  EXPECT_EQ(::kill(child.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Waiting for a child that never started returns -1 at once and leaves the pid as it was, so
  // cleanup code may call it again.
  EXPECT_EQ(Wait(child), -1);
  EXPECT_EQ(child.pid, kNoChild);
}

}  // namespace
}  // namespace sl::dmisl
