// The entry point's option parsing, FormatLastError, install and remove, debug mode and the
// service path started from a console.
#include "service/command_line.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "service/host_test_support.h"
#include "settings/state_directory.h"

namespace {

// Printed whenever the service path is taken, whether or not the dispatcher then succeeds, so the
// tests use it as the sign of that path.
const std::string kUsage =
    "NtOrsa -install          to install the service\n"
    "NtOrsa -remove           to remove the service\n"
    "NtOrsa -debug <params>   to run as a console app for debugging\n"
    "\nStartServiceCtrlDispatcher being called.\n"
    "This may take several seconds.  Please wait.\n";
const std::string kName = "Varnell Nt Orsa Service";

// Runs the entry point with these arguments, returning what it printed.
std::string RunEntry(std::vector<std::string> words, int* exit_status) {
  // Takes the place of the program name, so that the caller's first word lands in argv[1], where
  // ChoosePath looks.
  words.insert(words.begin(), "ntorsa");
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must not grow or be reassigned after this
  // loop.
  for (std::string& word : words) argv.push_back(word.data());
  // Ends the array with a null as main's argv does; it is not counted in argc.
  argv.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  *exit_status = ServiceEntry(static_cast<int>(words.size()), argv.data());
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The platform's texts for the errors these tests meet, as the messages print them.
const std::string kAccessRefused = "Access is refused. (0x5)";
// 0x7a is 122, ERROR_INSUFFICIENT_BUFFER, which InstallService sets itself for a truncated path.
const std::string kBufferTooSmall = "The data area passed to the call is too small. (0x7a)";
const std::string kNoSuchService = "No such service is installed. (0x424)";
const std::string kMarkedForDelete = "The service is marked for deletion. (0x430)";
const std::string kAlreadyInstalled = "The service is already installed. (0x431)";

// Base of the tests here. It scripts the fake host so that a service refuses the stop control and
// a debug run fails at its first command; tests that need more override these answers.
class CommandLineTest : public HostTest {
 protected:
  CommandLineTest() {
    fake_.stop_accepted = false;
    fake_.answers[REGISTER_MGMT] = {0x305, 0, 0};  // a debug run ends at start-up
  }
  // RunDebug may have registered the handler, and the registration would outlast the test.
  ~CommandLineTest() override { SetConsoleCtrlHandler(ConsoleCtrlHandler, FALSE); }
};

// One command line and everything visible from outside that follows from it: the output, the exit
// status and the debug flag.
struct OptionCase {
  const char* Name;
  // The words after the program name.
  std::vector<std::string> Arguments;
  std::string Printed;
  int ExitStatus;
  int DebugMode;
};

class OptionTest : public CommandLineTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionTest, TakesThePath) {
  const OptionCase& c = GetParam();
  int exit_status = -1;
  EXPECT_EQ(RunEntry(c.Arguments, &exit_status), c.Printed);
  EXPECT_EQ(exit_status, c.ExitStatus);
  EXPECT_EQ(DebugMode, c.DebugMode);
  // The dispatcher must be reached on the service path and on no other. The usage text tells which
  // path the case expects.
  EXPECT_EQ(fake_.Logged("StartServiceCtrlDispatcher VarNtOrsaService ended"), c.Printed == kUsage);
}

// These are built from kName at start-up, which works because kName is defined earlier in the same
// file and so is initialised first.
const std::string kInstalled = kName + " installed.\n";
const std::string kRemoved = kName + " removed.\n";
const std::string kDebugging = "Debugging " + kName + ".\n";
// The fixture's Service Layer refuses the first command of a debug run.
const std::string kDebugFailed =
    kDebugging + kName + " failed to start - the DMI Service Layer answered 0x305 (0x20000305)\n";

// Only argv[1] chooses the path: "/REMOVE extra -debug" removes and does not debug, while "x
// -install" takes the service path. The cases with the usage text expect status 1 because the fake
// dispatcher fails unless a test says otherwise.
INSTANTIATE_TEST_SUITE_P(
    Arguments, OptionTest,
    ::testing::Values(OptionCase{"None", {}, kUsage, 1, 0},
                      OptionCase{"WordWithoutPrefix", {"install"}, kUsage, 1, 0},
                      OptionCase{"LoneDash", {"-"}, kUsage, 1, 0},
                      OptionCase{"Prefix", {"-inst"}, kUsage, 1, 0},
                      OptionCase{"Longer", {"-installx"}, kUsage, 1, 0},
                      OptionCase{"DoubleDash", {"--install"}, kUsage, 1, 0},
                      OptionCase{"OtherWord", {"-start"}, kUsage, 1, 0},
                      OptionCase{"Install", {"-install"}, kInstalled, 0, 0},
                      OptionCase{"InstallUpperCase", {"-INSTALL"}, kInstalled, 0, 0},
                      OptionCase{"InstallSlash", {"/Install"}, kInstalled, 0, 0},
                      OptionCase{"Remove", {"-remove"}, kRemoved, 0, 0},
                      OptionCase{"RemoveWithMore", {"/REMOVE", "extra", "-debug"}, kRemoved, 0, 0},
                      OptionCase{"Debug", {"-debug"}, kDebugFailed, 1, 1},
                      OptionCase{"DebugWithParams", {"/DeBuG", "-install", "x"}, kDebugFailed, 1,
                                 1},
                      OptionCase{"SecondIgnored", {"x", "-install"}, kUsage, 1, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CommandLineTest, ServicePathReturnsZeroOnceTheDispatcherReturns) {
  // Stands for a service that ran and ended, after which RunAsService returns 0 and reports
  // nothing.
  fake_.dispatcher_result = TRUE;
  int exit_status = -1;
  EXPECT_EQ(RunEntry({}, &exit_status), kUsage);
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(fake_.events().empty());
}

TEST_F(CommandLineTest, RefusedDispatcherWritesOneErrorEntry) {
  int exit_status = -1;
  RunEntry({}, &exit_status);
  const auto events = fake_.events();
  ASSERT_EQ(events.size(), 1u);
  // The first string holds the service name and the last error, the second the message
  // RunAsService passed on.
  EXPECT_EQ(events[0].Strings, (std::vector<std::string>{"VarNtOrsaService error: 1063",
                                                         "StartServiceCtrlDispatcher failed."}));
}

// A system text, a buffer size and the result expected from FormatLastError.
struct FormatCase {
  const char* Name;
  DWORD Code;
  const char* Message;  // the system's text; null: the real table's
  std::size_t Repeat;   // Message is this many 'w' before its own text
  std::size_t Size;
  std::string Expected;
};

class FormatLastErrorTest : public CommandLineTest,
                            public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatLastErrorTest, Formats) {
  const FormatCase& c = GetParam();
  // A null Message leaves the fake's table alone, so the text comes from the platform's own table.
  if (c.Message != nullptr) fake_.messages[c.Code] = std::string(c.Repeat, 'w') + c.Message;
  // The filler leaves no NUL in the buffer, so the string read below ends properly only if
  // FormatLastError wrote one, even for an empty result.
  std::vector<char> buffer(c.Size, 'z');
  // Set directly before the call, because the building of the message and the buffer above might
  // change it.
  SetLastError(c.Code);
  EXPECT_EQ(FormatLastError(buffer.data(), buffer.size()), buffer.data());
  EXPECT_EQ(std::string(buffer.data()), c.Expected);
}

const std::string k240(240, 'w');

// The limit reserves eight hexadecimal digits whatever the code. "Denied." needs 23 bytes although
// its result, "Denied. (0x5)", fills only 14 with the NUL. At 256 bytes, 240 letters and the line
// end give 242 + 14 = 256 and fit; one letter more gives 257 and the result is empty. The last two
// characters are dropped unseen, so a lone "x" leaves just the code.
INSTANTIATE_TEST_SUITE_P(
    Texts, FormatLastErrorTest,
    ::testing::Values(FormatCase{"Normal", 5, "Access is denied.\r\n", 0, 256,
                                 "Access is denied. (0x5)"},
                      FormatCase{"RealTable", ERROR_SERVICE_EXISTS, nullptr, 0, 256,
                                 kAlreadyInstalled},
                      FormatCase{"UnknownCode", 0xDEAD, nullptr, 0, 256, ""},
                      FormatCase{"NoText", 1234, "", 0, 256, ""},
                      // 242 characters with the line end: the longest text that fits in 256 bytes.
                      FormatCase{"Longest", 0xABCDEF12, "\r\n", 240, 256, k240 + " (0xabcdef12)"},
                      FormatCase{"OneTooLong", 7, "w\r\n", 240, 256, ""},
                      FormatCase{"SmallBuffer", 5, "Denied.\r\n", 0, 23, "Denied. (0x5)"},
                      FormatCase{"SmallBufferTooSmall", 5, "Denied.\r\n", 0, 22, ""},
                      FormatCase{"OneCharacter", 123, "x", 0, 256, " (0x7b)"},
                      FormatCase{"OnlyLineEnd", 123, "\r\n", 0, 256, " (0x7b)"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Install and remove against a scripted service manager.
TEST_F(CommandLineTest, InstallCreatesTheEntry) {
  // Same size as the buffer in InstallService, so both calls face the same limit.
  char path[512];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  ASSERT_GT(length, 0u);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(InstallService());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kInstalled);
  EXPECT_EQ(fake_.installed_path, std::string(path, length)) << "unquoted, no arguments";
  // The numbers are the Windows constants in decimal: 983103 is SC_MANAGER_ALL_ACCESS, 983551 is
  // SERVICE_ALL_ACCESS, and 16, 3 and 1 are own process, demand start and normal error control.
  // The service handle is closed before the manager's.
  EXPECT_EQ(LogFrom("OpenSCManager 983103"),
            (std::vector<std::string>{
                "OpenSCManager 983103",
                "CreateService VarNtOrsaService|Varnell Nt Orsa Service|983551|16|3|1|group "
                "none|tag none|dependencies empty|account none|password none",
                "CloseServiceHandle service", "CloseServiceHandle manager"}));
}

struct InstallFailure {
  const char* Name;
  // A plain function pointer, so the lambdas in the table cannot capture; they change the host
  // they are given.
  void (*Inject)(FakeHost&);
  std::string Printed;
};

class InstallFailureTest : public CommandLineTest,
                           public ::testing::WithParamInterface<InstallFailure> {};

// Each failure ends the installation with one line, which names the step that failed and the
// system's reason.
TEST_P(InstallFailureTest, PrintsOneMessage) {
  GetParam().Inject(fake_);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(InstallService()) << "the exit status says it failed";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().Printed);
}

// PathTooLong reports a length of 600 against the 512-byte buffer, so InstallService gives up
// before it opens the service manager.
INSTANTIATE_TEST_SUITE_P(
    Failures, InstallFailureTest,
    ::testing::Values(InstallFailure{"Exists", [](FakeHost& f) { f.create_succeeds = false; },
                                     "CreateService failed - " + kAlreadyInstalled + "\n"},
                      InstallFailure{"NoManager", [](FakeHost& f) { f.scm_open = false; },
                                     "OpenSCManager failed - " + kAccessRefused + "\n"},
                      InstallFailure{"PathTooLong", [](FakeHost& f) { f.module_length = 600; },
                                     "Unable to install " + kName + " - " + kBufferTooSmall +
                                         "\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A scripted service manager with the output and result RemoveService should give for it.
struct RemoveCase {
  const char* Name;
  void (*Inject)(FakeHost&);
  std::string Printed;
  bool Done;  // no failure printed: the exit status is 0
};

class RemoveTest : public CommandLineTest, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(RemoveTest, Prints) {
  GetParam().Inject(fake_);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RemoveService(), GetParam().Done);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().Printed);
  // Once the manager has been opened, closing it is the last call on every path, including the
  // early return for a missing service.
  if (fake_.scm_open) {
    EXPECT_EQ(fake_.LogSnapshot().back(), "CloseServiceHandle manager");
  }
}

// Stopped needs no script, because the fixture already refuses the stop control. In the other
// cases the printed dots follow from the states the query returns.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveTest,
    ::testing::Values(RemoveCase{"Stopped", [](FakeHost&) {}, kRemoved, true},
                      RemoveCase{"Running",
                                 [](FakeHost& f) {
                                   f.stop_accepted = true;
                                   // State 3 is stop-pending and 1 is stopped. One dot comes with
                                   // the first line and one with each 3, which makes three; the 1
                                   // ends the loop.
                                   f.query_states = {3, 3, 1};
                                 },
                                 "Stopping " + kName + "...\n" + kName + " stopped.\n" + kRemoved,
                                 true},
                      RemoveCase{"StopsAtOnce",
                                 [](FakeHost& f) {
                                   f.stop_accepted = true;
                                   // Already stopped at the first query, so only the dot of the
                                   // first line appears.
                                   f.query_states = {1};
                                 },
                                 "Stopping " + kName + ".\n" + kName + " stopped.\n" + kRemoved,
                                 true},
                      RemoveCase{
                          "EndsRunning",
                          [](FakeHost& f) {
                            f.stop_accepted = true;
                            // State 4 is running: the loop ends after one more dot and the stop
                            // counts as failed. The deletion still succeeds, which is why the
                            // removed line is printed although the result is false.
                            f.query_states = {3, 4};
                          },
                          "Stopping " + kName + "..\n" + kName + " failed to stop.\n" + kRemoved,
                          false},
                      RemoveCase{"Missing", [](FakeHost& f) { f.service_exists = false; },
                                 "OpenService failed - " + kNoSuchService + "\n", false},
                      RemoveCase{"NoManager", [](FakeHost& f) { f.scm_open = false; },
                                 "OpenSCManager failed - " + kAccessRefused + "\n", false},
                      RemoveCase{"DeleteRefused", [](FakeHost& f) { f.delete_succeeds = false; },
                                 "DeleteService failed - " + kMarkedForDelete + "\n", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(CommandLineTest, StopThatNeverFinishesPrintsADotASecond) {
  fake_.stop_accepted = true;
  fake_.query_states.assign(100, SERVICE_STOP_PENDING);
  // The failed query ends the loop with the last state seen, stop-pending, so the stop is reported
  // as failed while the deletion goes ahead.
  fake_.query_states.push_back(0);  // then the query itself fails
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(RemoveService());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Stopping " + kName + "." +
                                                          std::string(100, '.') + "\n" + kName +
                                                          " failed to stop.\n" + kRemoved);
  // Every look at the status follows one second's pause.
  const auto log = LogFrom("ControlService 1");
  std::vector<std::string> expected = {"ControlService 1"};
  // There are 101 rounds: the 100 pending answers and the failed query, each after its own pause.
  // The failed one prints no dot.
  for (int i = 0; i < 101; ++i) {
    expected.push_back("sleep 1000");
    expected.push_back("QueryServiceStatus");
  }
  // Guards the range below. The log is longer than expected, since the deletion and the closing of
  // the handles follow.
  ASSERT_GE(log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
}

// Debug mode: no report, no event-log entry; Ctrl+C, and SIGTERM as the shut-down event, stop
// the worker, which tears down before the process exits with 0.
class DebugStopTest : public CommandLineTest, public ::testing::WithParamInterface<int> {};

TEST_P(DebugStopTest, StopsCleanly) {
  // Replaces the refusal set by the fixture, so the worker gets past its registration and keeps
  // running.
  fake_.answers[REGISTER_MGMT] = {0, 0, 77};
  std::atomic<int> exit_status{-1};
  ::testing::internal::CaptureStdout();
  // The debug run keeps its thread until the worker stops, so it gets one of its own while this
  // thread sends the signal.
  std::thread console([&] {
    // argv wants writable characters, which a string literal does not offer.
    static char program[] = "ntorsa";
    static char option[] = "-debug";
    char* argv[] = {program, option, nullptr};
    exit_status = ServiceEntry(2, argv);
  });
  // Waits until the worker has sent this command. By then RunDebug has registered the handler, so
  // the signal reaches it instead of ending the test process. The loop is bounded, so a worker
  // that never gets there fails the test rather than hanging it.
  for (int i = 0; i < 20000 && !fake_.Logged("DmiInvoke 1024"); ++i) Sleep(1000);
  ASSERT_TRUE(fake_.Logged("DmiInvoke 1024"));
  ::kill(::getpid(), GetParam());
  // Returns only when ServiceEntry has; the status, the output and the log are complete from here
  // on.
  console.join();
  // This direct call prints the stopping line a second time, which is why it stands twice in the
  // expected output.
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_BREAK_EVENT), TRUE);  // a later press finds no worker
  // Events the handler does not take are refused and print nothing.
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_CLOSE_EVENT), FALSE);
  EXPECT_EQ(ConsoleCtrlHandler(CTRL_LOGOFF_EVENT), FALSE);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            kDebugging + "Stopping " + kName + ".\nStopping " + kName + ".\n");
  EXPECT_EQ(exit_status.load(), 0);
  EXPECT_TRUE(fake_.Logged("DmiInvoke 1025")) << "the worker tore down";
  EXPECT_TRUE(fake_.reports().empty());
  EXPECT_TRUE(fake_.events().empty());
  EXPECT_EQ(LastErrorCode, 0u);
}

// Each signal gets a readable test name; any value other than SIGINT is named Term.
INSTANTIATE_TEST_SUITE_P(Signals, DebugStopTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "CtrlC" : "Term"; });

// The real service manager and event log, in this test's own state directory.
class RealManagerTest : public CommandLineTest {
 protected:
  RealManagerTest() {
    // The binding points at this copy, so a test can replace a single function in it while the
    // rest stays real.
    real_ = BasePlatform();
    BindPlatform(&real_);
  }
  // Runs before real_ is destroyed, so the platform pointer does not outlive what it points to.
  ~RealManagerTest() override { fake_.Rebind(); }

  // Returns only the output; the operation's own result is dropped, since these tests compare what
  // was printed.
  std::string Capture(bool (*operation)()) {
    ::testing::internal::CaptureStdout();
    operation();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
  }

  ServicePlatform real_{};
};

// The steps build on each other: the second install must fail on the entry left by the first, and
// the second remove on its absence.
TEST_F(RealManagerTest, InstallTwiceRemoveTwice) {
  EXPECT_EQ(Capture(InstallService), kInstalled);
  std::vector<win32::ServiceEntry> services;
  ASSERT_EQ(win32::ListServices(&services), 0u);
  // Also requires that no other service was registered in this state directory beforehand.
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].name, "VarNtOrsaService");
  EXPECT_EQ(services[0].display_name, kName);
  EXPECT_EQ(services[0].start_type, SERVICE_DEMAND_START);
  // The stored path is the bare executable path, with neither quotes nor arguments.
  EXPECT_EQ(services[0].binary_path, std::filesystem::read_symlink("/proc/self/exe").string());

  EXPECT_EQ(Capture(InstallService), "CreateService failed - " + kAlreadyInstalled + "\n");
  EXPECT_EQ(Capture(RemoveService), kRemoved) << "a stopped service: no Stopping line";
  EXPECT_EQ(Capture(RemoveService), "OpenService failed - " + kNoSuchService + "\n");
}

// At namespace scope because CountingQuery is bound as a plain function pointer and has no other
// way to hand its count to the test. It is atomic because the releasing thread reads it while
// RemoveService is still querying.
std::atomic<int> stop_pending_queries{0};
// Asks the real service manager and counts just the answers that make RemoveService print a dot,
// so the count can be held against the output.
BOOL CountingQuery(SC_HANDLE service, LPSERVICE_STATUS status) {
  const BOOL answered = ::QueryServiceStatus(service, status);
  if (answered && status->dwCurrentState == SERVICE_STOP_PENDING) ++stop_pending_queries;
  return answered;
}

// Removes a live service whose stop is held back until a file appears, so that the waiting loop of
// RemoveService runs against the real service manager.
TEST_F(RealManagerTest, RemoveARunningServiceThatTakesItsTime) {
  const auto program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "win32_test_service";
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service =
      ::CreateServiceA(manager, "VarNtOrsaService", kName.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       program.c_str(), nullptr, nullptr, "", nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  const auto go = ntorsa::settings::StateDirectory() / "VarNtOrsaService.go";
  // A file left by an earlier run would release the service before any pending state could be
  // seen.
  std::filesystem::remove(go);
  LPCSTR arguments[] = {"hang-stop"};
  ASSERT_TRUE(::StartServiceA(service, 1, arguments)) << GetLastError();
  SERVICE_STATUS status{};
  // RemoveService must find the service running, or it would skip the stop altogether. The bound
  // keeps a failed start from waiting for ever.
  for (int i = 0; i < 30000 && status.dwCurrentState != SERVICE_RUNNING; ++i) {
    ASSERT_TRUE(::QueryServiceStatus(service, &status));
    Sleep(1000);
  }
  ASSERT_EQ(status.dwCurrentState, SERVICE_RUNNING);

  // Takes effect at once, because the platform is bound to real_ itself and not to a copy of it.
  real_.QueryServiceStatus = CountingQuery;
  stop_pending_queries = 0;
  std::atomic<bool> removed{false};
  // Lets the service finish once three pending states have been seen. The removed flag ends the
  // wait if RemoveService comes back sooner; without it the join below could hang.
  std::thread release([&] {
    while (stop_pending_queries.load() < 3 && !removed.load()) Sleep(1000);
    std::ofstream(go) << "go";
  });
  const std::string printed = Capture(RemoveService);
  // Must be set before the join, as the thread may still be waiting for it.
  removed = true;
  release.join();
  // One dot belongs to the first line and at least three to the pending states the thread waited
  // for.
  EXPECT_TRUE(std::regex_match(printed, std::regex("Stopping Varnell Nt Orsa Service\\.\\.{3,}\n"
                                                   "Varnell Nt Orsa Service stopped\\.\n"
                                                   "Varnell Nt Orsa Service removed\\.\n")))
      << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '.'),
            1 + stop_pending_queries.load() + 2);  // "Stopping X." and the two endings
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
}

// No service manager started this process, so the real dispatcher refuses it: usage text, status 1
// and one entry in the real event log.
TEST_F(RealManagerTest, StartedFromAConsole) {
  // The log outlives single tests, so the new entry is found by comparing with its length
  // beforehand.
  std::vector<win32::EventLogEntry> before;
  ASSERT_EQ(win32::ReadEventLog(&before), 0u);
  int exit_status = -1;
  EXPECT_EQ(RunEntry({}, &exit_status), kUsage);
  EXPECT_EQ(exit_status, 1);
  std::vector<win32::EventLogEntry> entries;
  ASSERT_EQ(win32::ReadEventLog(&entries), 0u);
  ASSERT_EQ(entries.size(), before.size() + 1) << "one entry";
  const win32::EventLogEntry& entry = entries.back();
  EXPECT_EQ(entry.source, "VarNtOrsaService");
  EXPECT_EQ(entry.type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entry.category, 0);
  EXPECT_EQ(entry.event_id, 0u);
  EXPECT_EQ(entry.strings, (std::vector<std::string>{"VarNtOrsaService error: 1063",
                                                     "StartServiceCtrlDispatcher failed."}));
  // Reporting the failure must leave the code behind for whoever reads it after the run.
  EXPECT_EQ(LastErrorCode, 1063u);
}

}  // namespace
