// The shipped program as a whole: the debug run against a real Service Layer, Ctrl+C, and the
// service installed, started by the service manager and removed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temporary_directory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path BinDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NtorsaProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.path().empty());
    state_ = directory_.path();
    ::setenv("NTORSA_STATE_DIR", state_.c_str(), 1);
    ::setenv("NTORSA_CLOCK_SCALE", "100", 1);
    ::setenv("NTORSA_LOG", "stderr", 1);
    ::unsetenv("WIN32DMIPATH");
  }
  void TearDown() override {
    // The Service Layer the first DMI call started on demand.
    const std::string pid_text = ReadFile(state_ / "dmisl.pid");
    if (!pid_text.empty() && std::stoi(pid_text) > 1) {
      const pid_t pid = std::stoi(pid_text);
      ::kill(pid, SIGTERM);
      // It is not our child: wait until it has gone before its directory goes.
      for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // Runs a tool to its end; its standard output, and its exit status in *status.
  std::string Tool(const std::string& command_line, int* status = nullptr) {
    const fs::path out = state_ / "tool.out";
    const std::string command =
        (BinDirectory() / command_line).string() + " > " + out.string() + " 2>&1";
    const int raw = std::system(command.c_str());
    if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return ReadFile(out);
  }

  // Starts ntorsa with one option, its standard output going to a file.
  // Standard output goes to `out`, and standard error to `err` when given.
  pid_t Start(const char* option, const fs::path& out, const fs::path& err = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!err.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    }
    const std::string program = (BinDirectory() / "ntorsa").string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(option), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits (in real time, bounded) until the tool's output matches.
  bool WaitForTool(const std::string& command_line, const std::regex& pattern) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::regex_search(Tool(command_line), pattern)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ntorsa_testing::TemporaryDirectory directory_{"process-test"};
  fs::path state_;
};

// Group 15's line once the instrumentation has registered: "registered", not "not registered",
// which it shows from the moment the component is installed until then.
const std::regex kFifteenGroupsRegistered("15 +Prediction Control.*[^t] registered");

TEST_F(NtorsaProcessTest, DebugRunServesTheComponentAndStopsOnCtrlC) {
  const fs::path out = state_ / "ntorsa.out";
  const fs::path err = state_ / "ntorsa.err";
  pid_t pid = Start("-debug", out, err);
  ASSERT_TRUE(WaitForTool("dmictl groups 1", kFifteenGroupsRegistered)) << Tool("dmictl groups 1");
  // Both views are of one registration: once groups shows it, components does at once.
  const std::string registered = Tool("dmictl components");
  EXPECT_NE(registered.find("groups 1-15"), std::string::npos) << registered;

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(out),
            "Debugging Varnell Nt Orsa Service.\nStopping Varnell Nt Orsa Service.\n");
  // The link dmisl closes on unregistering is no lost connection.
  EXPECT_EQ(ReadFile(err).find("dmiapi:"), std::string::npos) << ReadFile(err);
  // No alert library is installed here: the service runs without alerts, and the log says so.
  EXPECT_NE(ReadFile(err).find("win32: LoadLibraryA: amslib.dll is not loaded from"),
            std::string::npos)
      << ReadFile(err);
  EXPECT_TRUE(WaitForTool("dmictl components", std::regex(" none ")))
      << "teardown unregistered the instrumentation: " << Tool("dmictl components");

  // A second run finds the component the first one installed; SIGTERM stops it as cleanly.
  pid = Start("-debug", out);
  ASSERT_TRUE(WaitForTool("dmictl groups 1", kFifteenGroupsRegistered));
  const std::string components = Tool("dmictl components");
  EXPECT_EQ(std::count(components.begin(), components.end(), '\n'), 2) << components;
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(out),
            "Debugging Varnell Nt Orsa Service.\nStopping Varnell Nt Orsa Service.\n");
  EXPECT_TRUE(WaitForTool("dmictl components", std::regex(" none ")))
      << "teardown unregistered the instrumentation: " << Tool("dmictl components");
}

// A second run on the same Service Layer may not take the first one's groups: it says why
// and exits 1, and the first serves on.
TEST_F(NtorsaProcessTest, ASecondRunIsRefusedAndTheFirstServesOn) {
  const fs::path out = state_ / "ntorsa.out";
  const pid_t first = Start("-debug", out);
  ASSERT_TRUE(WaitForTool("dmictl groups 1", kFifteenGroupsRegistered)) << Tool("dmictl groups 1");

  const fs::path second_out = state_ / "second.out";
  const fs::path second_err = state_ / "second.err";
  const pid_t second = Start("-debug", second_out, second_err);
  int status = 0;
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(second_out).find("failed to start - the DMI Service Layer answered 0x211"),
            std::string::npos)
      << ReadFile(second_out);
  EXPECT_NE(ReadFile(second_err).find("is served by instrumentation"), std::string::npos)
      << ReadFile(second_err);

  int tool_status = -1;
  const std::string value = Tool("dmictl get 1 5 1 1", &tool_status);
  EXPECT_EQ(tool_status, 0) << value;
  ASSERT_EQ(::kill(first, SIGINT), 0);
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A debug run whose start-up fails says why and exits 1.
TEST_F(NtorsaProcessTest, DebugRunWithoutItsMifSaysWhyAndExitsOne) {
  ::setenv("WIN32DMIPATH", "c:\\nowhere", 1);
  const fs::path out = state_ / "ntorsa.out";
  const pid_t pid = Start("-debug", out);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(out),
            "Debugging Varnell Nt Orsa Service.\n"
            "Varnell Nt Orsa Service failed to start - the component was neither found nor "
            "installed from c:\\nowhere\\mifs\\backup\\varorsa.mif (or no memory for the "
            "command buffer) (0x20000001)\n");
}

TEST_F(NtorsaProcessTest, InstalledStartedAndRemoved) {
  int status = -1;
  EXPECT_EQ(Tool("ntorsa -install", &status), "Varnell Nt Orsa Service installed.\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Tool("ntorsa -install", &status),
            "CreateService failed - The service is already installed. (0x431)\n");
  EXPECT_EQ(status, 1);
  Tool("svcctl start VarNtOrsaService", &status);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(WaitForTool("svcctl query VarNtOrsaService", std::regex("running \\(4\\)")));
  ASSERT_TRUE(WaitForTool("dmictl groups 1", kFifteenGroupsRegistered));

  const std::string removed = Tool("ntorsa -remove", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::regex_match(removed, std::regex("Stopping Varnell Nt Orsa Service\\.+\n"
                                                   "Varnell Nt Orsa Service stopped\\.\n"
                                                   "Varnell Nt Orsa Service removed\\.\n")))
      << removed;
  EXPECT_NE(Tool("svcctl query VarNtOrsaService", &status).find("1060"), std::string::npos);
  EXPECT_NE(status, 0);
  EXPECT_EQ(Tool("ntorsa -remove", &status),
            "OpenService failed - No such service is installed. (0x424)\n");
  EXPECT_EQ(status, 1);
}

TEST_F(NtorsaProcessTest, FromAConsoleTheDispatcherFails) {
  int status = -1;
  const std::string printed = Tool("ntorsa", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(printed.find("StartServiceCtrlDispatcher being called."), std::string::npos);
  const std::string log = Tool("svcctl eventlog");
  EXPECT_NE(log.find("VarNtOrsaService error: 1063"), std::string::npos) << log;
  EXPECT_NE(log.find("StartServiceCtrlDispatcher failed."), std::string::npos) << log;
}

}  // namespace
