#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "tests/support/state_directory_environment.h"
#include "windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One state directory for this test process and the svcctl processes it runs.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new ntorsa_testing::StateDirectoryEnvironment("svcctl", {{"NTORSA_CLOCK_SCALE", "1000"}}));

fs::path BinDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Result {
  int exit_status = -1;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

Result Svcctl(std::vector<std::string> args) {
  args.insert(args.begin(), (BinDirectory() / "svcctl").string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = 0;
  Result result;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  result.out =
      Drain(out[0]);  // svcctl writes little, so one pipe never fills while the other waits
  result.err = Drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

nlohmann::json Json(const Result& result) {
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.out;
  return parsed;
}

std::string Unique(const char* stem) {
  static int counter = 0;
  return std::string(stem) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

TEST(Svcctl, HelpNamesTheCommandsAndSettings) {
  Result help = Svcctl({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  for (const char* word : {"start", "stop", "interrogate", "query", "list", "eventlog",
                           "NTORSA_STATE_DIR", "NTORSA_CLOCK_SCALE", "--json"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(Svcctl({}).exit_status, 2);
  EXPECT_EQ(Svcctl({"frobnicate"}).exit_status, 2);
}

TEST(Svcctl, RunsAServiceThroughItsLife) {
  std::string name = Unique("Cli");
  std::string program = (BinDirectory() / "win32_test_service").string();
  ASSERT_EQ(Svcctl({"create", name, "--binary", program}).exit_status, 0);

  Result query = Svcctl({"query", name, "--json"});
  ASSERT_EQ(query.exit_status, 0) << query.err;
  EXPECT_EQ(Json(query)["state"], "stopped");

  Result start = Svcctl({"--json", "start", name, "normal", "--wait"});
  ASSERT_EQ(start.exit_status, 0) << start.err;
  EXPECT_EQ(Json(start)["state"], "running");
  EXPECT_EQ(Json(start)["controls_accepted"], nlohmann::json::array({"stop"}));

  Result interrogate = Svcctl({"interrogate", name});
  EXPECT_EQ(interrogate.exit_status, 0) << interrogate.err;
  EXPECT_NE(interrogate.out.find("running (4)"), std::string::npos) << interrogate.out;

  Result list = Svcctl({"list", "--json"});
  ASSERT_EQ(list.exit_status, 0);
  bool listed = false;
  for (const auto& entry : Json(list)) {
    if (entry["name"] == name) {
      listed = true;
      EXPECT_EQ(entry["binary_path"], program);
      EXPECT_GT(entry["pid"].get<int>(), 0);
    }
  }
  EXPECT_TRUE(listed);

  Result stop = Svcctl({"stop", name, "--wait", "--json"});
  ASSERT_EQ(stop.exit_status, 0) << stop.err;
  nlohmann::json stopped = Json(stop);
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["win32_exit_code"], 0);

  Result deleted = Svcctl({"delete", name});
  EXPECT_EQ(deleted.exit_status, 0) << deleted.err;
  EXPECT_EQ(Svcctl({"query", name}).exit_status, 1);
}

TEST(Svcctl, FailuresNameTheWindowsErrorOnOneLine) {
  std::string stopped = Unique("Idle");
  ASSERT_EQ(Svcctl({"create", stopped, "--binary", "/bin/true"}).exit_status, 0);
  struct Case {
    std::vector<std::string> args;
    DWORD code;
  } cases[] = {
      {{"query", Unique("Missing")}, ERROR_SERVICE_DOES_NOT_EXIST},
      {{"stop", stopped}, ERROR_SERVICE_NOT_ACTIVE},
      {{"interrogate", stopped}, ERROR_SERVICE_NOT_ACTIVE},
      {{"create", stopped, "--binary", "/bin/true"}, ERROR_SERVICE_EXISTS},
  };
  for (const Case& c : cases) {
    Result result = Svcctl(c.args);
    std::string expected = svcctl::ErrorText(c.code);
    EXPECT_EQ(result.exit_status, 1) << c.args[0];
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;

    auto json_args = c.args;
    json_args.push_back("--json");
    Result json = Svcctl(json_args);
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(Json(json)["error"]["code"], c.code) << json.out;
  }
}

TEST(Svcctl, ShowsTheEventLogBySourceAndTime) {
  std::string mine = Unique("Src");
  HANDLE source = RegisterEventSourceA(nullptr, mine.c_str());
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"VarNtOrsaService error: 1063", "StartServiceCtrlDispatcher failed."};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
  DeregisterEventSource(source);
  HANDLE other = RegisterEventSourceA(nullptr, "SomethingElse");
  ASSERT_TRUE(
      ReportEventA(other, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(other);

  Result shown = Svcctl({"eventlog", "--source", mine, "--json"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  nlohmann::json entries = Json(shown);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["type"], "error");
  EXPECT_EQ(entries[0]["strings"][1], "StartServiceCtrlDispatcher failed.");

  Result text = Svcctl({"eventlog", "--source", mine, "--since", "1h"});
  EXPECT_NE(text.out.find("    VarNtOrsaService error: 1063\n"), std::string::npos) << text.out;
  Result future = Svcctl({"eventlog", "--since", "2999-01-01", "--json"});
  EXPECT_EQ(Json(future).size(), 0u);
  EXPECT_EQ(Svcctl({"eventlog", "--since", "yesterday"}).exit_status, 2);
}

TEST(Svcctl, SinceReadsTimesAndAges) {
  constexpr std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"@1700000000", 1'700'000'000'000},
      {"90s", now - 90'000},
      {"10m", now - 600'000},
      {"2h", now - 7'200'000},
      {"1d", now - 86'400'000},
      {"2026-12-20", 1'797'724'800'000},
      {"2026-12-20T05:30", 1'797'744'600'000},
      {"2026-12-20T05:30:15Z", 1'797'744'615'000},
      {"2026-13-01", std::nullopt},
      {"10x", std::nullopt},
      {"", std::nullopt},
      {"@", std::nullopt},
      {"2026-12-20T05:30:15+01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(svcctl::ParseSince(c.text, now), c.ms) << c.text;
}

}  // namespace
