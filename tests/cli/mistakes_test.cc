// The mistakes people make with the programs, as a table: each is a command of the real
// programs in build/bin, the exit status it must end with and the words it must print, on the
// stream it must print them on. A failure is never reported as success, a usage error exits 2,
// and a message names the path or peer and says what to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/state_directory_environment.h"
#include "tests/support/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using ntorsa_testing::RunProgram;
using ntorsa_testing::RunResult;

// No dmisl is running in this test's state directory, and none may be started on demand:
// every case below meets the system as a person does who forgot to start it.
auto* const environment =
    static_cast<ntorsa_testing::StateDirectoryEnvironment*>(::testing::AddGlobalTestEnvironment(
        new ntorsa_testing::StateDirectoryEnvironment("mistakes", {{"NTORSA_DMISL_AUTOSTART", "0"},
                                                                   {"NTORSA_LOG", "off"},
                                                                   {"NTORSA_CLOCK_SCALE", "1000"},
                                                                   {"NTORSA_MACHINE", ""}})));

std::string Bin(const std::string& program) {
  return (fs::read_symlink("/proc/self/exe").parent_path() / program).string();
}

enum Stream { kOut, kErr };

struct Mistake {
  std::vector<std::string> command;  // a program of build/bin and its arguments
  int exit_status;
  Stream stream;  // where the words must be
  std::string words;
  std::vector<std::string> before = {};  // what runs the program: env(1) with settings, setpriv(1)
};

// Runs each mistake; a program that is built only where its libraries are installed is
// skipped when absent, and says so.
void ExpectEach(const std::vector<Mistake>& mistakes) {
  for (const Mistake& mistake : mistakes) {
    if (!fs::exists(Bin(mistake.command[0]))) {
      std::printf("SKIPPED (not built here): %s\n", mistake.command[0].c_str());
      continue;
    }
    std::vector<std::string> argv = mistake.before;
    argv.push_back(Bin(mistake.command[0]));
    argv.insert(argv.end(), mistake.command.begin() + 1, mistake.command.end());
    std::string shown;
    for (const std::string& word : mistake.command) shown += word + " ";
    RunResult result = RunProgram(argv);
    const std::string& printed = mistake.stream == kOut ? result.out : result.err;
    EXPECT_EQ(result.exit_status, mistake.exit_status)
        << shown << "\nout: " << result.out << "\nerr: " << result.err;
    EXPECT_NE(printed.find(mistake.words), std::string::npos)
        << shown << "\nwant on " << (mistake.stream == kOut ? "stdout" : "stderr") << ": "
        << mistake.words << "\nout: " << result.out << "\nerr: " << result.err;
  }
}

std::string State() { return environment->directory(); }

TEST(Mistakes, InstallingRemovingAndCommandLines) {
  const std::string socket = State() + "/dmisl.sock";
  const std::string no_dmisl = "cannot connect to dmisl at " + socket +
                               ": No such file or directory; start it with `dmisl --daemon`";
  std::vector<Mistake> mistakes = {
      // The service's own texts stay as they are; a failure among them exits 1.
      {{"ntorsa", "-install"}, 0, kOut, "Varnell Nt Orsa Service installed."},
      {{"ntorsa", "-install"},
       1,
       kOut,
       "CreateService failed - The service is already installed. (0x431)"},
      {{"ntorsa", "-remove"}, 0, kOut, "Varnell Nt Orsa Service removed."},
      {{"ntorsa", "-remove"},
       1,
       kOut,
       "OpenService failed - No such service is installed. (0x424)"},
      {{"ntorsa", "-debug"},
       1,
       kOut,
       "Varnell Nt Orsa Service failed to start - the DMI Service Layer answered 0x20b "
       "(0x2000020b)"},
      // The service's command line is its own: anything but its three options runs it as a
      // service, which a console cannot be.
      {{"ntorsa", "--version"}, 1, kOut, "NtOrsa -install          to install the service"},

      // Numbers are read strictly, before anything is asked.
      {{"dmictl", "row", "x", "5", "--first"},
       2,
       kErr,
       "dmictl: the component id is a number from 0 to 2147483647, not \"x\""},
      {{"dmictl", "get", "1x", "5", "1", "1"},
       2,
       kErr,
       "dmictl: the component id is a number from 0 to 2147483647, not \"1x\""},
      {{"dmictl", "get", "4294967297", "5", "1", "1"}, 2, kErr, "not \"4294967297\""},
      {{"dmictl", "get", "1", "5", "1", "1.9"},
       2,
       kErr,
       "the attribute is a number from 0 to 2147483647, not \"1.9\""},
      {{"dmictl", "--json", "row", "x", "5", "--first"}, 2, kOut, "\"status\": null"},
      // An option that would be ignored is refused; a JSON error says what CLI11 said.
      {{"dmictl", "--raw", "get", "1", "5", "1", "1"},
       2,
       kErr,
       "dmictl: --raw shows the bytes of values only in JSON: add --json"},
      {{"dmictl", "--json", "table", "1", "5", "--first"},
       2,
       kOut,
       "\"error\": \"The following argument was not expected: --first; see dmictl --help\""},
      {{"svcctl", "--json", "query"},
       2,
       kOut,
       "\"error\": \"name is required; see svcctl --help\""},

      // Nothing to talk to: say where it was looked for and how to start it.
      {{"dmictl", "components"}, 1, kErr, "dmictl: " + no_dmisl},
      {{"dmictl", "--json", "get", "1", "5", "1", "1"},
       1,
       kOut,
       "\"status_name\": \"Service Layer not reachable\""},
      {{"dmictl", "health"}, 1, kErr, no_dmisl},  // bit 0: could not ask

      // The service manager names the service or the program it could not use.
      {{"svcctl", "query", "NoSuchService"},
       1,
       kErr,
       "svcctl: open service NoSuchService: No such service is installed. (1060)"},
      {{"svcctl", "create", "Ghost", "--binary", "/no/such/program"}, 0, kOut, "Ghost"},
      {{"svcctl", "start", "Ghost"},
       1,
       kErr,
       "svcctl: start Ghost (program /no/such/program): The file cannot be found. (2)"},
      {{"svcctl", "delete", "Ghost"}, 0, kOut, "Ghost deleted."},
      {{"svcctl", "eventlog", "--since", "yesterday"}, 2, kErr, "--since yesterday: not a time"},

      // A word that names no command is named as such.
      {{"svcctl", "frobnicate"}, 2, kErr, "not expected: frobnicate"},
      {{"dmictl", "frobnicate"}, 2, kErr, "not expected: frobnicate"},
      {{"ntorsa-machine", "frobnicate"}, 2, kErr, "not expected: frobnicate"},
      {{"svcctl"}, 2, kErr, "A subcommand is required"},
      {{"svcctl", "create", "Ghost"}, 2, kErr, "--binary is required"},
      {{"amslib-install", "one.dll", "two.dll"}, 2, kErr, "not expected"},
      {{"ntorsa-inventory", "-x"}, 2, kErr, "ntorsa-inventory: unknown option \"-x\""},
      {{"dmisl", "--daemon", "--foreground"}, 2, kErr, "exclude each other"},
      {{"dmisl", "--ci-timeout", "5s"}, 2, kErr, "--ci-timeout"},
  };
  // Every program answers --version (amslib-install too, which takes no word as a file), and
  // a usage error exits 2.
  for (const char* program : {"svcctl", "dmisl", "dmictl", "dmisnmp", "dmiweb", "amslib-install",
                              "ntorsa-machine", "ntorsa-inventory"}) {
    mistakes.push_back({{program, "--version"}, 0, kOut, std::string(program) + " (NtOrsa) "});
    mistakes.push_back({{program, "--no-such-option"}, 2, kErr, "--no-such-option"});
  }
  // --help says what the exit statuses mean.
  for (const char* program :
       {"svcctl", "dmisl", "dmictl", "amslib-install", "ntorsa-machine", "ntorsa-inventory"}) {
    mistakes.push_back({{program, "--help"}, 0, kOut, "Exit status: 0 "});
  }
  ExpectEach(mistakes);
  EXPECT_FALSE(fs::exists(State() + "/lib/amslib.dll"));
}

// A start-up that failed because dmisl could not be reached is shown by svcctl query as the
// failure it was, with the service's last words, not as a clean stop.
// An adapter whose driver version holds a byte that is not UTF-8 (0xFF): the inventory's JSON
// carries U+FFFD in its place, as every writer of JSON does, and is still a report.
TEST(Mistakes, BytesThatAreNotUtf8AreReplacedInJson) {
  const fs::path machine = fs::path(State()) / "odd-bytes.toml";
  std::ofstream(machine) << R"([[port]]
number = 0
driver = "varmini"

[port.adapter]
raw = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 76 61 72 6d ff 69 6e 69 2d 31 2e 30 35 00"

[[port.unit]]
target = 0
names = ["PhysicalDrive0"]
)";
  RunResult result = RunProgram(
      {"/usr/bin/env", "NTORSA_MACHINE=" + machine.string(), Bin("ntorsa-inventory"), "--json"});
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"varm\xef\xbf\xbd"
                            "ini-1.05\""),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\"format_version\": 1"), std::string::npos) << result.out;
}

TEST(Mistakes, AFailedStartUpShowsItsCause) {
  ASSERT_EQ(RunProgram({Bin("ntorsa"), "-install"}).exit_status, 0);
  ASSERT_EQ(RunProgram({Bin("svcctl"), "start", "VarNtOrsaService"}).exit_status, 0);
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {
    RunResult query = RunProgram({Bin("svcctl"), "query", "VarNtOrsaService"});
    stopped = query.out.find("stopped (1)") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(stopped);
  ExpectEach({
      // Its stopped report still names the stop control; stopped, it takes none.
      {{"svcctl", "query", "VarNtOrsaService"}, 0, kOut, "controls accepted  none (0x0)"},
      {{"svcctl", "query", "VarNtOrsaService"},
       0,
       kOut,
       "last failure       stop-pending with win32 exit code 0x2000020b (the service's own code "
       "523, Service Layer status 0x20b: Service Layer not reachable)"},
      {{"svcctl", "query", "VarNtOrsaService"},
       0,
       kOut,
       "dmiapi: cannot connect to dmisl at " + State() +
           "/dmisl.sock: No such file or directory; start it with `dmisl --daemon`"},
  });
  EXPECT_EQ(RunProgram({Bin("ntorsa"), "-remove"}).exit_status, 0);
}

// A daemonised dmisl serves as one in the foreground does: the events an instrumentation
// indicates reach its history, and a second dmisl on the same state directory is refused on
// the terminal.
TEST(Mistakes, ADaemonisedServiceLayerKeepsEventsAndIsStartedOnce) {
  ASSERT_EQ(RunProgram({Bin("dmisl"), "--daemon"}).exit_status, 0);
  ExpectEach({{{"dmisl", "--daemon"}, 1, kErr, "already serves " + State()}});
  // The instrumentation runs until its standard input closes: here once both events are in the
  // history, or after ten seconds.
  const std::string events = Bin("dmictl") + " --json events";
  RunResult ci = RunProgram({"/bin/sh", "-c",
                             "for i in $(seq 100); do [ \"$(" + events +
                                 " | wc -l)\" -ge 2 ] && break; sleep 0.1; done | " +
                                 Bin("trivial_ci") + " --indicate 2"});
  EXPECT_EQ(ci.exit_status, 0) << ci.out << ci.err;
  RunResult history = RunProgram({Bin("dmictl"), "events"});
  EXPECT_EQ(history.exit_status, 0) << history.err;
  EXPECT_NE(history.out.find("Non-Recoverable"), std::string::npos) << history.out;
  RunResult json_lines = RunProgram({"/bin/sh", "-c", events + " | wc -l"});
  EXPECT_EQ(json_lines.out, "2\n");
  // Its instrumentation has gone: say so, and what to do.
  ExpectEach({{{"dmictl", "table", "1", "5"},
               1,
               kErr,
               "no instrumentation is registered for group 5 of component 1; its instrumentation "
               "is not running: start it (it registers as it starts)"}});
  EXPECT_EQ(
      RunProgram({"/bin/sh", "-c", "kill \"$(cat \"$NTORSA_STATE_DIR/dmisl.pid\")\""}).exit_status,
      0);
  for (int i = 0; i < 100 && fs::exists(State() + "/dmisl.pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A state directory damaged by hand, and settings mistyped: each is named, with what to do.
// A manager only looks: with no instance of the user's own running it says which instance it
// tried and how to start one, and makes no state directory for it.
TEST(Mistakes, LookingForAnInstanceMakesNoStateDirectory) {
  if (::geteuid() == 0 && fs::exists("/var/lib/ntorsa")) {
    GTEST_SKIP() << "SKIPPED: root here has the system instance /var/lib/ntorsa";
  }
  ntorsa_testing::TemporaryDirectory home("mistakes-home");
  const fs::path state = home.path() / ".local" / "state" / "ntorsa";
  const std::vector<std::string> as_user = {"/usr/bin/env",     "-u",
                                            "NTORSA_STATE_DIR", "-u",
                                            "XDG_STATE_HOME",   "HOME=" + home.path().string()};
  ExpectEach({
      {{"dmictl", "health"},
       1,
       kErr,
       "dmictl: cannot connect to dmisl at " + state.string() +
           "/dmisl.sock: No such file or directory; start it with `dmisl --daemon` (this "
           "user's own instance)",
       as_user},
      {{"dmictl", "--json", "components"}, 1, kOut, "this user's own instance", as_user},
  });
  EXPECT_FALSE(fs::exists(home.path() / ".local")) << "looking made " << state;
}

TEST(Mistakes, ADamagedServiceDatabaseIsNamed) {
  ntorsa_testing::TemporaryDirectory damaged("mistakes-damaged");
  const fs::path database = damaged.path() / "services.json";
  std::ofstream(database) << "{\"services\": [\n";
  ASSERT_EQ(::chmod(database.c_str(), 0600), 0);
  const std::string hint = "the service database " + database.string() +
                           " is not valid JSON: repair it, or move it aside to start with no "
                           "services";
  const std::vector<std::string> at = {"/usr/bin/env",
                                       "NTORSA_STATE_DIR=" + damaged.path().string()};
  // A database that is a link is a start-up failure of dmisl, said on the terminal and logged;
  // a mistyped setting is said too, once, not taken silently.
  fs::create_symlink("/etc/passwd", damaged.path() / "components.db");
  std::vector<std::string> mistyped = at;
  mistyped.insert(mistyped.end(), {"NTORSA_LOG=journl", "NTORSA_CLOCK_SCALE=fast"});
  ExpectEach({
      {{"dmisl", "--foreground"},
       1,
       kErr,
       "dmisl: NTORSA_LOG=journl is none of journal, syslog, stderr, off; the records go where "
       "they go without it",
       mistyped},
      {{"ntorsa", "-debug"},
       1,
       kErr,
       "ntorsa: NTORSA_CLOCK_SCALE=fast is not a number of at least 1; the clock runs at its own "
       "pace",
       mistyped},
      {{"svcctl", "list"},
       1,
       kErr,
       "svcctl: list services: The data is not valid. (13); " + hint,
       at},
      {{"svcctl", "--json", "query", "VarNtOrsaService"}, 1, kOut, hint, at},
  });
}

// State directories people may not use: one open to others, one of another user, and none at
// all when HOME is unset and the account has no home.
TEST(Mistakes, StateDirectoriesThatAreRefused) {
  ntorsa_testing::TemporaryDirectory open("mistakes-open");
  ntorsa_testing::TemporaryDirectory theirs("mistakes-theirs");
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  const std::string at = "NTORSA_STATE_DIR=" + open.path().string();
  const std::string open_to_all = "the state directory " + open.path().string() +
                                  " is refused: others may write in it (mode 0777); make it "
                                  "private with: chmod 700 " +
                                  open.path().string();
  std::vector<Mistake> mistakes = {
      {{"ntorsa", "-debug"}, 1, kErr, "dmiapi: " + open_to_all, {"/usr/bin/env", at}},
      // The service's own texts: the service manager refuses to open its database there.
      {{"ntorsa", "-install"},
       1,
       kOut,
       "OpenSCManager failed - Access is refused. (0x5)",
       {"/usr/bin/env", at}},
      {{"ntorsa", "-remove"},
       1,
       kOut,
       "OpenSCManager failed - Access is refused. (0x5)",
       {"/usr/bin/env", at}},
  };
  for (const char* option : {"-install", "-remove"}) {
    mistakes.push_back(
        {{"ntorsa", option}, 1, kErr, "ntorsa: " + open_to_all, {"/usr/bin/env", at}});
  }
  // What each program does first with its state directory.
  const std::vector<std::vector<std::string>> uses = {
      {"svcctl", "list"}, {"dmisl", "--foreground"}, {"dmictl", "components"}, {"amslib-install"}};
  for (const auto& use : uses) {
    mistakes.push_back({use, 1, kErr, use[0] + ": " + open_to_all, {"/usr/bin/env", at}});
  }
  // A private folder inside one that others may write in: they could replace it.
  const fs::path inside = open.path() / "state";
  ASSERT_EQ(::mkdir(inside.c_str(), 0700), 0);
  const std::string replaceable = "the state directory " + inside.string() +
                                  " is refused: " + open.path().string() +
                                  " may be written by others, who could replace it and point "
                                  "this user's files anywhere";
  for (const auto& use : uses) {
    mistakes.push_back({use,
                        1,
                        kErr,
                        use[0] + ": " + replaceable,
                        {"/usr/bin/env", "NTORSA_STATE_DIR=" + inside.string()}});
  }
  ntorsa_testing::TemporaryDirectory mine("mistakes-mine");
  ntorsa_testing::TemporaryDirectory target("mistakes-target");
  const fs::path link = mine.path() / "state";
  fs::create_directory_symlink(target.path(), link);
  if (::geteuid() != 0) {
    std::printf("SKIPPED (needs root): another user's state directory, an account with no home\n");
  } else {
    ASSERT_EQ(::chown(theirs.path().c_str(), 65534, 65534), 0);
    // A link of another user's on the way: followed, it would put root's files where that
    // user points it.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const std::string linked = "the state directory " + link.string() +
                               " is refused: " + link.string() +
                               " belongs to user 65534, who could replace it";
    for (const auto& use : uses) {
      mistakes.push_back({use,
                          1,
                          kErr,
                          use[0] + ": " + linked,
                          {"/usr/bin/env", "NTORSA_STATE_DIR=" + link.string()}});
    }
    const std::string refused = "the state directory " + theirs.path().string() +
                                " is refused: it belongs to user 65534, not to this user (0); "
                                "run as its owner or set NTORSA_STATE_DIR to a directory of "
                                "your own";
    const std::string in_theirs = "NTORSA_STATE_DIR=" + theirs.path().string();
    for (const auto& use : uses) {
      mistakes.push_back({use, 1, kErr, use[0] + ": " + refused, {"/usr/bin/env", in_theirs}});
    }
    // An account whose home does not exist, with HOME unset: no fallback to a shared folder.
    const std::string homeless =
        "no state directory: HOME is unset and user 65534 has no home "
        "directory; set NTORSA_STATE_DIR to a directory of your own";
    for (const auto& use : uses) {
      mistakes.push_back(
          {use,
           1,
           kErr,
           use[0] + ": " + homeless,
           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
            "-u", "HOME", "-u", "XDG_STATE_HOME", "-u", "NTORSA_STATE_DIR"}});
    }
  }
  ExpectEach(mistakes);
  EXPECT_FALSE(fs::exists(open.path() / "components.db"));
  EXPECT_FALSE(fs::exists(open.path() / "lib"));
  EXPECT_FALSE(fs::exists(open.path() / "services.json"));
  EXPECT_FALSE(fs::exists(inside / "components.db"));
  EXPECT_FALSE(fs::exists(target.path() / "components.db"));
}

}  // namespace
