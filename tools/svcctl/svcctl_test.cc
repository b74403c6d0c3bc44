/*
 * Tests svcctl and its sibling programs from the outside: RunProgram starts a built program as a
 * child process and collects its exit status and both output streams, Svcctl fixes the program,
 * and Json parses what came out. A few checks call svcctl::ParseSince and svcctl::ErrorText
 * directly. The tests share one state directory, so most services get their names from Unique and
 * lists are searched for an entry instead of being compared whole. Tests that need a particular
 * user, or programs that may not be built, print a SKIPPED line and go on.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "tests/support/state_directory_environment.h"
#include "tests/support/temporary_directory.h"
#include "windows.h"

// POSIX leaves this declaration to the program. RunProgram copies the variables from here for the
// child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One state directory for this test process and the svcctl processes it runs.
[[maybe_unused]] ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new ntorsa_testing::StateDirectoryEnvironment("svcctl", {{"NTORSA_CLOCK_SCALE", "1000"}}));

// Follows the link to the running test binary, so its neighbours are found whatever the working
// directory is.
fs::path BinDirectory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A status of -1 means the child did not exit normally, for instance because a signal ended it.
// Real exit statuses are 0 to 255, so the two cannot be confused.
struct Result {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or an error. End of file comes only when each copy of the pipe's write
// end is closed, including the caller's own.
std::string Drain(int fd) {
  std::string text;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  return text;
}

// Runs a program of the build folder; `settings` are added to (or replace) the environment.
Result RunProgram(const std::string& program, std::vector<std::string> args,
                  const std::vector<std::string>& settings = {}) {
  // The path serves both as argv[0] and as the file to execute; posix_spawn does not search PATH.
  // An absolute program replaces the folder when joined with "/", which is how "/usr/bin/setpriv"
  // can be run through this function too.
  args.insert(args.begin(), (BinDirectory() / program).string());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, so args must not change from here until the
  // child is started.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string variable = *entry;
    bool replaced = false;
    for (const std::string& setting : settings) {
      // Compares only the names before "=". A setting NTORSA_STATE_DIR=/x therefore drops the
      // inherited NTORSA_STATE_DIR, and the child does not see two entries of one name.
      replaced |= variable.substr(0, variable.find('=')) == setting.substr(0, setting.find('='));
    }
    if (!replaced) variables.push_back(variable);
  }
  variables.insert(variables.end(), settings.begin(), settings.end());
  std::vector<char*> envp;
  // Taken only once the list is complete, since a later insertion could move the strings and leave
  // dangling pointers.
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  int out[2], err[2];
  // EXPECT and not ASSERT: the fatal macros return without a value and do not compile in a
  // function that returns a Result.
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these actions in the order they are added: its standard output and error
  // become the pipes, then it drops the read ends, which belong to the parent.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = 0;
  Result result;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends had to be closed first, or this would never see end of file. Reading
  // also comes before waitpid, because a child blocked on a full pipe would never exit.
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

Result Svcctl(std::vector<std::string> args) { return RunProgram("svcctl", std::move(args)); }

// Parsing with exceptions off yields a discarded value for bad input, so the test fails with the
// raw output shown instead of stopping on a parse exception.
nlohmann::json Json(const Result& result) {
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << result.out;
  return parsed;
}

// The process id separates test processes and the counter separates calls within one: in process
// 4321 the first call with "Cli" gives "Cli4321_0". The counter is shared by all stems.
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
  Result version = Svcctl({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // rfind with position 0 can match only at the very start, so this asks whether the text begins
  // with the prefix.
  EXPECT_EQ(version.out.rfind("svcctl (NtOrsa) ", 0), 0u) << version.out;
  // No subcommand and an unknown one are both usage errors, status 2, as distinct from 1 for an
  // operation that failed.
  EXPECT_EQ(Svcctl({}).exit_status, 2);
  EXPECT_EQ(Svcctl({"frobnicate"}).exit_status, 2);
  // Usage errors with --json still answer with an error object.
  Result bad = Svcctl({"query", "--json"});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_TRUE(Json(bad)["error"].is_string()) << bad.out;
  EXPECT_TRUE(Json(bad)["status"].is_null()) << bad.out;
  EXPECT_EQ(Json(bad)["format_version"], svcctl::kFormatVersion);
}

// Takes one service through create, start, interrogate, list, stop and delete. Each step relies on
// the state the one before it left, so those that later steps need are ASSERTs.
TEST(Svcctl, RunsAServiceThroughItsLife) {
  std::string name = Unique("Cli");
  std::string program = (BinDirectory() / "win32_test_service").string();
  ASSERT_EQ(Svcctl({"create", name, "--binary", program}).exit_status, 0);

  Result query = Svcctl({"query", name, "--json"});
  ASSERT_EQ(query.exit_status, 0) << query.err;
  EXPECT_EQ(Json(query)["state"], "stopped");

  // The flag stands before the subcommand here and after it elsewhere, which covers both places.
  // Without --wait the reply could still show start-pending.
  Result start = Svcctl({"--json", "start", name, "normal", "--wait"});
  ASSERT_EQ(start.exit_status, 0) << start.err;
  EXPECT_EQ(Json(start)["state"], "running");
  EXPECT_EQ(Json(start)["controls_accepted"], nlohmann::json::array({"stop"}));

  Result interrogate = Svcctl({"interrogate", name});
  EXPECT_EQ(interrogate.exit_status, 0) << interrogate.err;
  // 4 is the Win32 value of SERVICE_RUNNING; the text form shows the name and the number.
  EXPECT_NE(interrogate.out.find("running (4)"), std::string::npos) << interrogate.out;

  Result list = Svcctl({"list", "--json"});
  ASSERT_EQ(list.exit_status, 0);
  // Other tests may have left services in the shared database, so the entry is looked up by name
  // and no total is expected.
  bool listed = false;
  nlohmann::json listed_json = Json(list);
  EXPECT_EQ(listed_json["format_version"], svcctl::kFormatVersion);
  for (const auto& entry : listed_json["services"]) {
    if (entry["name"] == name) {
      listed = true;
      EXPECT_EQ(entry["binary_path"], program);
      EXPECT_GT(entry["pid"].get<int>(), 0);
      EXPECT_TRUE(entry["status_time"].is_string());
      EXPECT_TRUE(entry["status_time_ms"].is_number_integer());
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
  // The service was stopped before the delete, so it is gone at once and the query fails with
  // status 1.
  EXPECT_EQ(Svcctl({"query", name}).exit_status, 1);
}

TEST(Svcctl, FailuresNameTheWindowsErrorOnOneLine) {
  std::string stopped = Unique("Idle");
  // Created but never started, and that is what the stop and interrogate cases need. Its existence
  // also makes the second create fail with ERROR_SERVICE_EXISTS.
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
    // The first newline must be the last character, which makes the message exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;

    // The same command runs a second time with --json. That is possible because a failed command
    // here changes nothing, so the same error is due again.
    auto json_args = c.args;
    json_args.push_back("--json");
    Result json = Svcctl(json_args);
    EXPECT_EQ(json.exit_status, 1);
    EXPECT_EQ(Json(json)["status"], c.code) << json.out;
  }
}

// Writes entries from this process through the Win32 calls and reads them back with svcctl, which
// works because both use the same state directory.
TEST(Svcctl, ShowsTheEventLogBySourceAndTime) {
  std::string mine = Unique("Src");
  HANDLE source = RegisterEventSourceA(nullptr, mine.c_str());
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"VarNtOrsaService error: 1063", "StartServiceCtrlDispatcher failed."};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr));
  DeregisterEventSource(source);
  // An entry from a second source, so that finding exactly one entry below shows that --source
  // filters.
  HANDLE other = RegisterEventSourceA(nullptr, "SomethingElse");
  ASSERT_TRUE(
      ReportEventA(other, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  DeregisterEventSource(other);

  Result shown = Svcctl({"eventlog", "--source", mine, "--json"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  nlohmann::json entries = Json(shown)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["type"], "error");
  EXPECT_EQ(entries[0]["strings"][1], "StartServiceCtrlDispatcher failed.");

  // The entry was written moments ago and so lies within the last hour. In the text form each
  // string stands on its own line, indented by four spaces.
  Result text = Svcctl({"eventlog", "--source", mine, "--since", "1h"});
  EXPECT_NE(text.out.find("    VarNtOrsaService error: 1063\n"), std::string::npos) << text.out;
  // The log holds at least the two entries written above, so an empty result comes from the time
  // filter. No match is still a success with an empty array.
  Result future = Svcctl({"eventlog", "--since", "2999-01-01", "--json"});
  EXPECT_EQ(Json(future)["entries"].size(), 0u);
  // The option is a plain string to the command line parser, so this text is refused only once the
  // command interprets it. The status is still 2, and the message repeats the option with its
  // value.
  Result yesterday = Svcctl({"eventlog", "--since", "yesterday", "--json"});
  EXPECT_EQ(yesterday.exit_status, 2);
  EXPECT_NE(Json(yesterday)["error"].get<std::string>().find("--since yesterday"),
            std::string::npos);
}

// The manager starts a program from its own working folder, so a relative one is stored as
// the absolute path it named where it was created; arguments stay as given.
TEST(Svcctl, CreateStoresARelativeProgramAsAbsolute) {
  const fs::path program = BinDirectory() / "win32_test_service";
  // Computed against the current folder, which the child inherits, so svcctl resolves it to the
  // same file.
  const std::string relative = fs::relative(program, fs::current_path()).string();
  ASSERT_NE(relative[0], '/');
  // Covers a bare relative path, a quoted one with an argument, an unquoted one with an argument,
  // and an absolute path that must come back unchanged.
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {relative, program.string()},
      // append, not operator+: GCC 12 at -O3 warns of an overlap in `"\"" + relative`.
      {std::string("\"").append(relative).append("\" normal"),
       std::string("\"").append(program.string()).append("\" normal")},
      {relative + " normal", program.string() + " normal"},
      {"/bin/true", "/bin/true"},
  };
  for (const Case& c : cases) {
    std::string name = Unique("Relative");
    ASSERT_EQ(Svcctl({"create", name, "--binary", c.given}).exit_status, 0) << c.given;
    // Stays empty if the service is not listed, and then the comparison below fails.
    std::string stored;
    const nlohmann::json listed = Json(Svcctl({"list", "--json"}));
    for (const auto& entry : listed["services"]) {
      if (entry["name"] == name) stored = entry["binary_path"];
    }
    EXPECT_EQ(stored, c.stored) << c.given;
    Svcctl({"delete", name});
  }
}

// Checks that a failed start stays visible after the service has stopped, in both output forms,
// and that a good run clears it.
TEST(Svcctl, QueryOfAStoppedServiceShowsWhatItsLastRunReported) {
  std::string name = Unique("Failing");
  ASSERT_EQ(Svcctl({"create", name, "--binary", (BinDirectory() / "win32_test_service").string()})
                .exit_status,
            0);
  Result start = Svcctl({"start", name, "fail-start", "--wait"});
  EXPECT_EQ(start.exit_status, 1);
  // The code is 0x20000000, the bit Windows reserves for application-defined errors, plus 0x20b.
  // 0x20b is 2 * 256 + 11 = 523, the number the text form below gives as the service's own code.
  EXPECT_NE(start.out.find("0x2000020b"), std::string::npos) << start.out;

  // The wait ends when start-pending does; stopped follows at once.
  Result query;
  // Starts as an empty object because value() throws on a null JSON value, and the loop condition
  // calls it before the first query.
  nlohmann::json status = nlohmann::json::object();
  // Bounded so that a service that never stops fails the test instead of hanging it: 499 pauses of
  // 10 ms, about five seconds plus the time of the queries.
  for (int tries = 0; tries < 500 && status.value("state", "") != "stopped"; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    query = Svcctl({"query", name, "--json"});
    ASSERT_EQ(query.exit_status, 0) << query.err;
    status = Json(query);
  }
  // The status words stay as the service reported them.
  EXPECT_EQ(status["state"], "stopped");
  // The final report carries exit code 0, while the failing code came with stop-pending. That is
  // why last_failure is kept apart from the current status.
  EXPECT_EQ(status["win32_exit_code"], 0);
  const nlohmann::json& failure = status["last_failure"];
  ASSERT_TRUE(failure.is_object()) << query.out;
  EXPECT_EQ(failure["state"], "stop-pending");
  EXPECT_EQ(failure["win32_exit_code"], 0x2000020b);
  EXPECT_NE(failure["win32_exit_text"].get<std::string>().find("Service Layer not reachable"),
            std::string::npos)
      << failure;
  EXPECT_TRUE(failure["time"].is_string());
  EXPECT_EQ(status["output_tail"].back(),
            "win32_test_service: start-up failed: no Service Layer answers");

  Result text = Svcctl({"query", name});
  for (const char* expected :
       {"last failure       stop-pending with win32 exit code 0x2000020b (the service's own code "
        "523, Service Layer status 0x20b: Service Layer not reachable)",
        "    win32_test_service: start-up failed: no Service Layer answers\n"}) {
    EXPECT_NE(text.out.find(expected), std::string::npos) << text.out;
  }

  // A later run that went well forgets the earlier one.
  ASSERT_EQ(Svcctl({"start", name, "normal", "--wait"}).exit_status, 0);
  // Waits for the stop, so that the query after it sees a finished run.
  ASSERT_EQ(Svcctl({"stop", name, "--wait"}).exit_status, 0);
  nlohmann::json after = Json(Svcctl({"query", name, "--json"}));
  EXPECT_TRUE(after["last_failure"].is_null()) << after;
  EXPECT_EQ(after["output_tail"], nlohmann::json::array());
  Svcctl({"delete", name});
}

TEST(Svcctl, ExitCodesOfTheServicesOwnAreExplained) {
  // The meaning depends on the service name as well as the code: 0x20000001 is explained for
  // VarNtOrsaService but is only "code 1" for another service. 0x20000102 leaves 0x102, which is
  // 258.
  struct Case {
    std::string name;
    const char* code;
    const char* meaning;
  } cases[] = {
      {"VarNtOrsaService", "0x20000001",
       "the service's own code 1, start-up failed: no command buffer, or the component was "
       "neither found nor installed"},
      {"VarNtOrsaService", "0x20000009",
       "the service's own code 9, start-up failed: the inventory thread did not start"},
      {"VarNtOrsaService", "0x20000102",
       "the service's own code 258, Service Layer status 0x102: component not found"},
      // Another service's code 1 is only a number.
      {Unique("Other"), "0x20000001", "the service's own code 1"},
  };
  std::string program = (BinDirectory() / "win32_test_service").string();
  for (const Case& c : cases) {
    ASSERT_EQ(Svcctl({"create", c.name, "--binary", program}).exit_status, 0) << c.name;
    // The result is ignored because this start is meant to fail. The code goes to the test service
    // as an argument, and the recorded failure is what gets checked.
    Svcctl({"start", c.name, "fail-start", c.code, "--wait"});
    nlohmann::json status = nlohmann::json::object();
    for (int tries = 0; tries < 500 && status.value("state", "") != "stopped"; ++tries) {
      if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = Json(Svcctl({"query", c.name, "--json"}));
    }
    ASSERT_TRUE(status["last_failure"].is_object()) << status;
    EXPECT_EQ(status["last_failure"]["win32_exit_text"], c.meaning) << c.code;
    // Needed between the rounds: several cases use the same service name, and the next create
    // would fail if it still existed.
    Svcctl({"delete", c.name});
  }
}

TEST(Svcctl, AlertsThatCannotBeReadAreAFailureNotAnEmptyList) {
  fs::path log = fs::path(std::getenv("NTORSA_STATE_DIR")) / "alerts.log";
  // remove_all, because the path may be a file, a link or a folder. A log that does not exist
  // counts as no alerts, with status 0, unlike the unreadable ones below.
  fs::remove_all(log);
  Result none = Svcctl({"alerts", "--json"});
  EXPECT_EQ(none.exit_status, 0) << none.err;
  EXPECT_EQ(Json(none)["alerts"], nlohmann::json::array());

  // A readable target for the link case, so a failure there is due to the link itself and not to a
  // missing file behind it.
  fs::path elsewhere = log.string() + ".elsewhere";
  std::ofstream(elsewhere.string()) << "{}\n";
  // make puts the obstacle at the log's path. needs_non_root marks the case that depends on
  // permission bits, which do not stop root from reading.
  struct Case {
    const char* what;
    std::function<void()> make;
    bool needs_non_root;
  } cases[] = {
      {"a folder", [&] { fs::create_directory(log); }, false},
      {"a link", [&] { fs::create_symlink(elsewhere, log); }, false},
      {"unreadable",
       [&] {
         std::ofstream(log.string()) << "{}\n";
         fs::permissions(log, fs::perms::none);
       },
       true},
  };
  // Standard output must stay empty in the text form, so that a script cannot take the failure for
  // a log without alerts.
  auto expect_failure = [](const Result& text, const Result& json, const std::string& what,
                           const fs::path& path) {
    EXPECT_EQ(text.exit_status, 1) << what;
    EXPECT_EQ(text.out, "") << what;
    EXPECT_EQ(text.err.rfind("cannot read the alert log: ", 0), 0u) << what << ": " << text.err;
    EXPECT_NE(text.err.find(path.string()), std::string::npos) << what << ": " << text.err;
    EXPECT_EQ(json.exit_status, 1) << what;
    EXPECT_TRUE(Json(json)["error"].is_string()) << json.out;
  };
  for (const Case& c : cases) {
    if (c.needs_non_root && ::geteuid() == 0) continue;  // tried below as another user
    // Clears the previous obstacle. For a link this removes the link and not its target.
    fs::remove_all(log);
    c.make();
    expect_failure(Svcctl({"alerts"}), Svcctl({"alerts", "--json"}), c.what, log);
  }
  if (::geteuid() == 0) {
    // Root reads any file, so the user who may not read the log is user 65534, with a state
    // directory of its own that holds a log only root may read.
    ntorsa_testing::TemporaryDirectory theirs("svcctl-other-user");
    // The directory must belong to the user who runs svcctl, or the state directory rule would
    // refuse it before the log is looked at.
    ASSERT_EQ(::chown(theirs.path().c_str(), 65534, 65534), 0);
    fs::path their_log = theirs.path() / "alerts.log";
    std::ofstream(their_log.string()) << "{}\n";
    // The file was created by root and stays root's, so read and write for the owner alone shuts
    // user 65534 out.
    fs::permissions(their_log, fs::perms::owner_read | fs::perms::owner_write);
    auto as_other_user = [&](std::vector<std::string> args) {
      // setpriv takes its own options first, then the program to run and its arguments. Clearing
      // the groups keeps root's group memberships from granting access.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 (BinDirectory() / "svcctl").string()});
      return RunProgram("/usr/bin/setpriv", args, {"NTORSA_STATE_DIR=" + theirs.path().string()});
    };
    // A probe: --version is answered before the state directory is checked, so a failure here
    // means the user cannot run the program at all, for instance because the build folder is
    // closed to it.
    if (as_other_user({"--version"}).exit_status != 0) {
      std::printf("SKIPPED (user 65534 cannot run this build's programs): alerts log unreadable\n");
    } else {
      expect_failure(as_other_user({"alerts"}), as_other_user({"alerts", "--json"}), "unreadable",
                     their_log);
    }
  }
  fs::remove_all(log);
  fs::remove(elsewhere);
}

// svcctl's and amslib-install's command lines: --version, and exit status 2 for what cannot
// be used (amslib-install once took "--version" for the library to install).
TEST(CommandLine, VersionAndUsageErrors) {
  // Each row runs one program once. The amslib-install rows either ask for information or are
  // usage errors, so none of them may install anything; the last check of the test relies on that.
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exit_status;
    const char* out;  // how standard output begins
  } cases[] = {
      {"svcctl", {"--version"}, 0, "svcctl (NtOrsa) "},
      {"amslib-install", {"--version"}, 0, "amslib-install (NtOrsa) "},
      {"amslib-install", {"--help"}, 0, "Installs the alert library"},
      {"amslib-install", {"one.dll", "two.dll"}, 2, ""},
      {"amslib-install", {"--bogus"}, 2, ""},
      {"svcctl", {"start"}, 2, ""},
      {"svcctl", {"list", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    Result result = RunProgram(c.program, c.args);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.program << " " << c.args[0];
    EXPECT_EQ(result.out.rfind(c.out, 0), 0u)
        << c.program << " " << c.args[0] << ": " << result.out;
    if (c.exit_status == 2) {
      EXPECT_FALSE(result.err.empty()) << c.program << " " << c.args[0];
    }
  }
  EXPECT_FALSE(fs::exists(fs::path(std::getenv("NTORSA_STATE_DIR")) / "lib" / "amslib.dll"));
}

// Every program applies the one state-directory rule, with the same message.
TEST(StateDirectoryRule, EveryProgramRefusesWhatOthersMayWriteOrOwn) {
  fs::path open = fs::path(std::getenv("NTORSA_STATE_DIR")) / "open-to-all";
  fs::create_directories(open);
  // Set explicitly, because the umask usually takes bits away from a newly created directory. The
  // result is mode 0777, the number the expected message shows.
  fs::permissions(open, fs::perms::all);
  struct Program {
    const char* name;
    std::vector<std::string> args;
  } programs[] = {
      {"svcctl", {"list"}},
      {"dmisl", {"--foreground"}},
      {"dmictl", {"components"}},
      {"amslib-install", {"/bin/true"}},
      {"ntorsa", {"-debug"}},
      // Built only where their libraries are installed.
      {"dmisnmp", {"mib"}},
      {"dmiweb", {"token", "add", "read"}},
  };
  // Runs each program on the directory in its current state and expects status 1 with the given
  // message. Programs missing from this build are skipped, not failed.
  auto expect_refusal = [&](const std::string& message) {
    for (const Program& program : programs) {
      if (!fs::exists(BinDirectory() / program.name)) {
        std::printf("SKIPPED (not built here): %s\n", program.name);
        continue;
      }
      Result result = RunProgram(program.name, program.args,
                                 {"NTORSA_STATE_DIR=" + open.string(), "NTORSA_DMISL_AUTOSTART=0"});
      EXPECT_EQ(result.exit_status, 1) << program.name << ": " << result.err;
      EXPECT_NE(result.err.find(message), std::string::npos) << program.name << ": " << result.err;
    }
    // A refusal must come before anything is written, so neither the database nor the library
    // folder may have appeared.
    EXPECT_FALSE(fs::exists(open / "components.db"));
    EXPECT_FALSE(fs::exists(open / "lib"));
  };
  expect_refusal("the state directory " + open.string() +
                 " is refused: others may write in it (mode 0777); make it private with: chmod "
                 "700 " +
                 open.string());
  if (::geteuid() != 0) {
    std::printf("SKIPPED (needs root): a state directory of another user is refused\n");
  } else {
    // Made private first, so the complaint about write access no longer applies and the owner is
    // the only thing left to refuse. Giving a directory to another user takes root, hence the
    // check above.
    fs::permissions(open, fs::perms::owner_all);
    ASSERT_EQ(::chown(open.c_str(), 65534, 65534), 0);
    expect_refusal("the state directory " + open.string() +
                   " is refused: it belongs to user 65534, not to this user (0)");
  }
  fs::remove_all(open);
}

TEST(Svcctl, SinceReadsTimesAndAges) {
  constexpr std::int64_t now = 1'800'000'000'000;
  // Ages count back from now: 2h is 7,200,000 ms. The date rows build on one another: 05:30 adds
  // 19,800 s to midnight, and :15 another 15 s. "10x" has no known unit and is no date either, so
  // it gives nullopt.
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
