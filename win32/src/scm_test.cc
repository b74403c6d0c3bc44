/*
 * Exercises the service manager calls end to end against a real test program, and the helpers for
 * control refusal, peer checks, path splitting and message framing directly. A fixture opens a
 * manager for each of its tests, keeps the handles and polls service states, because a service
 * runs as its own process. Tests steer the program with a mode word as start argument, release its
 * waits with a .go file and read what it recorded in the state directory. They share that
 * directory and the service database, so names are unique, and services are stopped and altered
 * files put back before a test ends.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "private_file.h"
#include "scm_channel.h"
#include "scm_control.h"
#include "scm_database.h"
#include "settings/state_directory.h"
#include "windows.h"

namespace {

namespace fs = std::filesystem;

// Resolves the running test binary rather than the working directory, so the tests can be run from
// anywhere as long as the service program lies beside them.
fs::path TestServiceProgram() {
  return fs::read_symlink("/proc/self/exe").parent_path() / "win32_test_service";
}

// A program path in double quotes, as a binary path with arguments carries it.
std::string Quoted(const fs::path& program) {
  // The path goes in unescaped, so a path that itself holds a double quote would end the program
  // part early.
  std::string quoted(1, '"');
  quoted += program.string();
  quoted += '"';
  return quoted;
}

// The process id keeps runs apart and the counter keeps calls within one process apart. In process
// 4321 the first call with "Life" gives "Life4321_0"; the counter is shared by all stems, so the
// next name ends in _1. A forked child copies the counter and must not rely on it to differ from
// its siblings.
std::string UniqueName(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Closes the manager and service handles of a test.
struct ScHandles {
  SC_HANDLE manager = nullptr;
  std::vector<SC_HANDLE> services;
  // Runs even when a fatal assertion leaves the test early, so handles are closed on that path
  // too. Service handles go before the manager they were opened from.
  ~ScHandles() {
    for (SC_HANDLE service : services) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

// Gtest builds a new fixture object for each test, so no handle carries over from one test to the
// next. Services themselves do carry over, since they live in the database.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handles_.manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    // A fatal failure here keeps the test body from running with a null manager.
    ASSERT_NE(handles_.manager, nullptr) << GetLastError();
  }

  // Returns null on failure without failing the test, so callers can provoke errors and read
  // GetLastError themselves. Only a real handle is kept for closing.
  SC_HANDLE Create(const std::string& name, const std::string& binary_path) {
    SC_HANDLE service =
        CreateServiceA(handles_.manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       binary_path.c_str(), nullptr, nullptr, "\0", nullptr, nullptr);
    if (service != nullptr) handles_.services.push_back(service);
    return service;
  }
  SC_HANDLE CreateTestService(const std::string& name) {
    return Create(name, TestServiceProgram().string());
  }
  // Opening a service again gives a further handle with its own access rights; the destructor
  // closes it along with the others.
  SC_HANDLE Open(const std::string& name, DWORD access = SERVICE_ALL_ACCESS) {
    SC_HANDLE service = OpenServiceA(handles_.manager, name.c_str(), access);
    if (service != nullptr) handles_.services.push_back(service);
    return service;
  }

  // Sends the mode as the single start argument, which the test program uses to choose its
  // behaviour. The result is left to the caller, as some tests expect a refusal.
  static BOOL Start(SC_HANDLE service, const char* mode) {
    LPCSTR argv[] = {mode};
    return StartServiceA(service, 1, argv);
  }

  // Polls the status until the state (and checkpoint, when given) comes: the service process
  // runs on its own.
  static SERVICE_STATUS WaitForState(SC_HANDLE service, DWORD state,
                                     std::optional<DWORD> checkpoint = std::nullopt) {
    // Zeroed so that the failure message below has a defined state to print even if no query ever
    // succeeds.
    SERVICE_STATUS status{};
    // The steady clock keeps a change of the system time from shortening or stretching the 30
    // second limit.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      EXPECT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
      // Without a checkpoint the first report of the state is enough; with one, an earlier report
      // of the same state is passed over, such as start-pending at checkpoint 1 when 2 is wanted.
      if (status.dwCurrentState == state && (!checkpoint || status.dwCheckPoint == *checkpoint)) {
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This failure does not end the test: the caller goes on with the last status seen, so later
    // expectations may fail as a consequence.
    ADD_FAILURE() << "state " << state << " never came; last " << status.dwCurrentState;
    return status;
  }

  // Returns the controls that the service process noted down, one per line with the control code
  // first. A file that does not exist gives an empty string.
  static std::string Controls(const std::string& name) {
    std::ifstream file(ntorsa::settings::StateDirectory() / (name + ".controls"));
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
  }

  ScHandles handles_;
};

TEST_F(ServiceManagerTest, CreateOpenAndDeleteAStoppedService) {
  std::string name = UniqueName("Entry");
  SC_HANDLE service = CreateTestService(name);
  ASSERT_NE(service, nullptr) << GetLastError();
  // The second program path is different, so it is the name alone that causes the refusal.
  EXPECT_EQ(Create(name, "/bin/true"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  // Names are matched without regard to letter case.
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Create(upper, "/bin/true"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  // This handle also refers to the service created under the original spelling.
  ASSERT_NE(Open(upper), nullptr);

  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // A stopped service has no process to receive a control, so the refusal is about its state and
  // not about which controls it accepts.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(DeleteService(service));
  // With no process running, the delete takes effect at once although two handles to the service
  // are still open. The name is unknown from here on, while the old handle still reports a service
  // marked for deletion.
  EXPECT_EQ(Open(name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // The name is free again.
  EXPECT_NE(CreateTestService(name), nullptr);
}

TEST_F(ServiceManagerTest, RefusesBadArguments) {
  std::string name = UniqueName("Bad");
  // This service is given no display name. The last case below asks for its name as a display name
  // and is refused, so a service without one still occupies its own name there.
  ASSERT_NE(CreateTestService(name), nullptr);
  // Each row has one bad value and is otherwise valid, so the expected error can only come from
  // that value. The fresh names keep an existing service from causing a different error first.
  struct Case {
    const char* what;
    std::string name;
    const char* display_name;
    DWORD type, start;
    std::string path;
    DWORD error;
  } cases[] = {
      {"empty name", "", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "/bin/true",
       ERROR_INVALID_NAME},
      {"slash in name", "a/b", nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
       "/bin/true", ERROR_INVALID_NAME},
      {"driver type", UniqueName("X"), nullptr, 1, SERVICE_DEMAND_START, "/bin/true",
       ERROR_INVALID_PARAMETER},
      {"boot start", UniqueName("X"), nullptr, SERVICE_WIN32_OWN_PROCESS, 0, "/bin/true",
       ERROR_INVALID_PARAMETER},
      {"no program", UniqueName("X"), nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, "",
       ERROR_INVALID_PARAMETER},
      {"unclosed quote", UniqueName("X"), nullptr, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
       "\"/bin/true", ERROR_INVALID_PARAMETER},
      {"display name taken", UniqueName("X"), name.c_str(), SERVICE_WIN32_OWN_PROCESS,
       SERVICE_DEMAND_START, "/bin/true", ERROR_DUPLICATE_SERVICE_NAME},
  };
  for (const Case& c : cases) {
    // Clears the error of the previous row, which could otherwise pass for this row's result.
    SetLastError(0);
    EXPECT_EQ(CreateServiceA(handles_.manager, c.name.c_str(), c.display_name, SERVICE_ALL_ACCESS,
                             c.type, c.start, SERVICE_ERROR_NORMAL, c.path.c_str(), nullptr,
                             nullptr, nullptr, nullptr, nullptr),
              nullptr)
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Only the local machine and the default database are served; another machine name and another
  // database name fail with different errors.
  EXPECT_EQ(OpenSCManagerA("\\\\elsewhere", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  EXPECT_EQ(OpenSCManagerA(nullptr, "Other", SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  // This value was never handed out as a handle, so the call has to look it up rather than follow
  // it as a pointer.
  EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x77)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, HandleGrantsOnlyTheAccessAskedFor) {
  std::string name = UniqueName("Access");
  ASSERT_NE(CreateTestService(name), nullptr);
  // The service was created with full access, so what is refused below depends on this handle and
  // not on the service.
  SC_HANDLE query_only = Open(name, SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  SERVICE_STATUS status{};
  EXPECT_TRUE(QueryServiceStatus(query_only, &status));
  // The lambdas capture nothing, which lets them convert to the plain function pointer in the
  // table.
  struct Case {
    const char* what;
    BOOL (*call)(SC_HANDLE);
  } cases[] = {
      {"start", [](SC_HANDLE s) { return StartServiceA(s, 0, nullptr); }},
      {"stop",
       [](SC_HANDLE s) {
         SERVICE_STATUS st;
         return ControlService(s, SERVICE_CONTROL_STOP, &st);
       }},
      {"interrogate",
       [](SC_HANDLE s) {
         SERVICE_STATUS st;
         return ControlService(s, SERVICE_CONTROL_INTERROGATE, &st);
       }},
      {"delete", [](SC_HANDLE s) { return DeleteService(s); }},
  };
  // The service is stopped all along, and a stop with full rights would fail with
  // ERROR_SERVICE_NOT_ACTIVE. Expecting ERROR_ACCESS_DENIED therefore also fixes the order: rights
  // are checked before state.
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call(query_only)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
  }
  // The same rule holds for manager handles: one opened just to connect may not create a service.
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(CreateServiceA(manager, UniqueName("Y").c_str(), nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(manager);
}

TEST_F(ServiceManagerTest, LifecycleStartControlStop) {
  std::string name = UniqueName("Life");
  SC_HANDLE service = CreateTestService(name);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(Start(service, "normal")) << GetLastError();
  // The first start has returned but running has not been waited for, so a service that is still
  // starting must count as already running too.
  EXPECT_FALSE(Start(service, "normal"));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  SERVICE_STATUS status = WaitForState(service, SERVICE_RUNNING);
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  // Interrogate and a control of the service's own reach its handler on the dispatcher's thread.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  // 200 lies in the range left to services for their own controls (128 to 255), so it is delivered
  // although the service accepts only stop.
  ASSERT_TRUE(ControlService(service, 200, &status)) << GetLastError();
  // Pause is a known control that this service does not accept, whereas 17 below is refused as a
  // bad parameter. The two errors must stay distinct.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(ControlService(service, 17, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // The status after the handler ran comes back. The handler wakes the service's main thread,
  // which may report stopped before the answer is read.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
              status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  status = WaitForState(service, SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  // Interrogate is 4 and stop is 1, so the record shows the three delivered controls in the order
  // they were sent. Pause and 17 left no line: they were refused before reaching the handler.
  EXPECT_EQ(Controls(name), "4 1\n200 1\n1 1\n");

  // Interrogate is refused as well once the service has stopped, though it was accepted in the
  // running state.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

  // A stopped service starts again, and its start arguments reach ServiceMain.
  LPCSTR argv[] = {"normal", "1234"};
  ASSERT_TRUE(StartServiceA(service, 2, argv)) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  status = WaitForState(service, SERVICE_STOPPED);
  // The second start argument comes back as the exit code, which shows that the arguments arrived
  // whole and in order. It also shows that the exit code 0 of the first run was not kept.
  EXPECT_EQ(status.dwWin32ExitCode, 1234u);
}

// A link planted in place of the services' standard error log is not written through.
TEST_F(ServiceManagerTest, StandardErrorLogIsNeverWrittenThroughALink) {
  fs::path log = win32::ServiceOutputPath();
  fs::path elsewhere = log.string() + ".elsewhere";
  // create_symlink fails if the path exists, and earlier services may already have made the log.
  fs::remove(log);
  fs::create_symlink(elsewhere, log);
  SC_HANDLE service = CreateTestService(UniqueName("Linked"));
  ASSERT_NE(service, nullptr);
  // The start must still succeed: a refused log costs the service its error output, not its
  // launch.
  ASSERT_TRUE(Start(service, "fail-start")) << GetLastError();
  WaitForState(service, SERVICE_STOPPED);
  // The link's target did not exist beforehand. Opening the log for creation through the link
  // would have made it, so its absence shows that the link was not followed.
  EXPECT_FALSE(fs::exists(elsewhere));
  // Removes the link itself, so that services of later tests can create a regular log again.
  fs::remove(log);
}

// The service process gets standard input, output and error, and nothing else its starter had
// open (here a descriptor left inheritable on purpose).
TEST_F(ServiceManagerTest, ServiceInheritsNoDescriptorsOfItsStarter) {
  constexpr int kInheritable = 200;
  // dup2 leaves the new descriptor without the close-on-exec flag, so a plain fork and exec would
  // pass it on.
  ASSERT_EQ(::dup2(STDERR_FILENO, kInheritable), kInheritable);
  std::string name = UniqueName("Fds");
  SC_HANDLE service = CreateTestService(name);
  // The descriptor has to stay open across this call, since the fork happens inside it; closing it
  // earlier would make the test pass without proving anything.
  ASSERT_TRUE(Start(service, "fds")) << GetLastError();
  ::close(kInheritable);
  WaitForState(service, SERVICE_RUNNING);
  std::ifstream list(ntorsa::settings::StateDirectory() / (name + ".fds"));
  std::set<int> open;
  // A missing list leaves the set empty. The check for 0, 1 and 2 then fails, so the check for the
  // inherited descriptor cannot pass by accident.
  for (int fd; list >> fd;) open.insert(fd);
  EXPECT_TRUE(open.count(0) && open.count(1) && open.count(2));
  EXPECT_FALSE(open.count(kInheritable));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  WaitForState(service, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, StopWhileStartPendingCannotBeAccepted) {
  std::string name = UniqueName("Slow");
  SC_HANDLE service = CreateTestService(name);
  ASSERT_TRUE(Start(service, "slow-start")) << GetLastError();
  // The service's own report, as it made it: its checkpoint and wait hint.
  SERVICE_STATUS status = WaitForState(service, SERVICE_START_PENDING, 2);
  EXPECT_EQ(status.dwWaitHint, 3000u);
  EXPECT_EQ(status.dwControlsAccepted, 0u);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // A refused control still fills in the caller's status, here with the state that caused the
  // refusal.
  EXPECT_EQ(status.dwCurrentState, SERVICE_START_PENDING);
  // Interrogate is allowed in the pending state, even though the service accepts no controls yet.
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) << GetLastError();

  // The test program waits for this file in slow-start mode. The temporary stream is closed at the
  // end of the statement, so the file is complete before the wait below begins.
  std::ofstream(ntorsa::settings::StateDirectory() / (name + ".go")).put('\n');
  WaitForState(service, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  WaitForState(service, SERVICE_STOPPED);
}

// SIGTERM is a stop control: the handler gets it on the dispatcher's thread and the service
// reports stopped; a service still start-pending gets it once it runs.
TEST_F(ServiceManagerTest, SigtermStopsTheServiceAsTheStopControlDoes) {
  // The first mode sends the signal to a running service, the second to one that is still
  // starting, where the stop has to be held back until it runs.
  for (const char* mode : {"normal", "slow-start"}) {
    std::string name = UniqueName("Term");
    SC_HANDLE service = CreateTestService(name);
    ASSERT_TRUE(Start(service, mode)) << GetLastError();
    WaitForState(service, std::string(mode) == "normal" ? SERVICE_RUNNING : SERVICE_START_PENDING);
    pid_t pid = 0;
    // The process id is not part of SERVICE_STATUS, so it is read from the database. The callback
    // gets a const database, hence the cast to call Find.
    ASSERT_EQ(win32::ReadServiceDatabase([&](const win32::ServiceDatabase& database) {
                pid = const_cast<win32::ServiceDatabase&>(database).Find(name)->pid;
                return ERROR_SUCCESS;
              }),
              ERROR_SUCCESS);
    // Must be fatal: kill with pid 0 would signal the test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    if (std::string(mode) == "slow-start") {
      // Created after the signal was sent, so the service cannot have reached running before
      // SIGTERM was on its way.
      std::ofstream(ntorsa::settings::StateDirectory() / (name + ".go")).put('\n');
    }
    SERVICE_STATUS status = WaitForState(service, SERVICE_STOPPED);
    EXPECT_EQ(status.dwWin32ExitCode, 0u) << mode;
    // Exactly one stop line is expected, the same record that a stop through ControlService
    // leaves.
    EXPECT_EQ(Controls(name), "1 1\n") << mode;
  }
}

TEST_F(ServiceManagerTest, ProcessThatDiesWithoutStoppingShowsStoppedAborted) {
  std::string name = UniqueName("Crash");
  SC_HANDLE service = CreateTestService(name);
  ASSERT_TRUE(Start(service, "crash")) << GetLastError();
  SERVICE_STATUS status = WaitForState(service, SERVICE_STOPPED);
  // The process never reported stopped, so this exit code has to be supplied on its behalf. The
  // accepted controls must be cleared as well, as nobody is left to handle them.
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(status.dwControlsAccepted, 0u);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // Its socket went with it.
  for (const auto& entry : fs::directory_iterator(ntorsa::settings::StateDirectory())) {
    // Looks at every entry of the state directory, not just this service's, so a service left
    // running by another test would fail here too.
    EXPECT_NE(entry.path().extension(), ".sock") << entry.path();
  }
}

// A process that ends right after its stopped report, before its dispatcher is done (or
// before it has answered the stop at all), has stopped as asked and leaves no socket behind.
TEST_F(ServiceManagerTest, ProcessThatEndsOnItsStoppedReportLeavesNoSocket) {
  for (const char* mode : {"exit-stopped", "exit-on-stop"}) {
    SC_HANDLE service = CreateTestService(UniqueName("Quick"));
    ASSERT_TRUE(Start(service, mode)) << GetLastError();
    WaitForState(service, SERVICE_RUNNING);
    SERVICE_STATUS status{};
    // The call must succeed even if the process is gone before it answers: a stopped report
    // followed by the exit counts as the answer.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << mode << " "
                                                                          << GetLastError();
    WaitForState(service, SERVICE_STOPPED);
    // Checked after each mode, so a socket left by the first is reported under the right name.
    for (const auto& entry : fs::directory_iterator(ntorsa::settings::StateDirectory())) {
      EXPECT_NE(entry.path().extension(), ".sock") << mode << " " << entry.path();
    }
  }
}

TEST_F(ServiceManagerTest, DeleteWhileRunningRemovesTheServiceWhenItStops) {
  std::string name = UniqueName("Doomed");
  SC_HANDLE service = CreateTestService(name);
  ASSERT_TRUE(Start(service, "hang-stop")) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  ASSERT_TRUE(DeleteService(service)) << GetLastError();
  // Unlike a stopped service, a running one keeps its entry after the delete. Its name can be
  // neither opened nor reused until the process has stopped.
  EXPECT_EQ(Open(name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(CreateTestService(name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  // A stop that the service does not finish leaves it stop-pending, and a second stop is
  // refused while it is pending; interrogate still reaches it.
  SERVICE_STATUS status{};
  // The handle opened before the delete still controls the service, which is the only way left to
  // stop it through the manager.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  // Lets the service finish the stop that it is holding in hang-stop mode.
  std::ofstream(ntorsa::settings::StateDirectory() / (name + ".go")).put('\n');
  WaitForState(service, SERVICE_STOPPED);
  // The error has changed from marked for delete to does not exist, so reaching stopped is what
  // removed the entry.
  EXPECT_EQ(Open(name), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  std::vector<win32::ServiceEntry> services;
  ASSERT_EQ(win32::ListServices(&services), ERROR_SUCCESS);
  for (const auto& entry : services) EXPECT_NE(entry.name, name);
}

TEST_F(ServiceManagerTest, StartFailures) {
  // In the first row exec itself fails and its ENOENT comes back as the start's error. In the
  // second exec succeeds, but the program never connects as a service, so the start has to give up
  // waiting. The path there is quoted so that what follows it is taken as an argument.
  struct Case {
    const char* what;
    std::string binary_path;
    DWORD error;
  } cases[] = {
      {"missing program", "/nonexistent/ntorsa-service", ERROR_FILE_NOT_FOUND},
      {"program never reaches the dispatcher", Quoted(TestServiceProgram()) + " no-dispatcher",
       ERROR_SERVICE_REQUEST_TIMEOUT},
  };
  for (const Case& c : cases) {
    SC_HANDLE service = Create(UniqueName("Fails"), c.binary_path);
    // Creating a service does not check that its program exists; a wrong path shows up only at the
    // start.
    ASSERT_NE(service, nullptr) << c.what;
    SetLastError(0);
    EXPECT_FALSE(StartServiceA(service, 0, nullptr)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    // A failed start must not leave the service start-pending, or it would count as running and
    // could not be started again.
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << c.what;
  }
}

// A program run from a console is not the manager's: its dispatcher call fails at once.
TEST(ServiceDispatcher, FromAConsoleFailsWithNotStartedByTheManager) {
  // Static so that the lambda below can set it without a capture, which the plain function pointer
  // in the table requires.
  static bool ran = false;
  char name[] = "Console";
  // The null entry ends the table.
  SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) { ran = true; }}, {nullptr, nullptr}};
  SetLastError(0);
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_FALSE(ran);
  // No dispatcher is serving this process, so there is no service for the handler to belong to.
  EXPECT_EQ(RegisterServiceCtrlHandlerA(name, [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
  // A well-formed status, so that the made-up handle is the only thing wrong with the next call.
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x10), &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Checks the decision alone, with no process involved. State comes first: a stopped service
// refuses even interrogate, and a pending one refuses stop even when its accepted mask is 1. Only
// in the running state does the mask decide about stop and pause. Interrogate and a control such
// as 200 need no bit in it.
TEST(ServiceControl, RefusalByStateAndControlsAccepted) {
  struct Case {
    DWORD state, accepted, control, error;
  } cases[] = {
      {SERVICE_STOPPED, 0, SERVICE_CONTROL_INTERROGATE, ERROR_SERVICE_NOT_ACTIVE},
      {SERVICE_START_PENDING, 0, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_START_PENDING, 1, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_START_PENDING, 0, SERVICE_CONTROL_INTERROGATE, ERROR_SUCCESS},
      {SERVICE_STOP_PENDING, 1, SERVICE_CONTROL_STOP, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
      {SERVICE_STOP_PENDING, 1, SERVICE_CONTROL_INTERROGATE, ERROR_SUCCESS},
      {SERVICE_RUNNING, 1, SERVICE_CONTROL_STOP, ERROR_SUCCESS},
      {SERVICE_RUNNING, 0, SERVICE_CONTROL_STOP, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_RUNNING, 1, SERVICE_CONTROL_PAUSE, ERROR_INVALID_SERVICE_CONTROL},
      {SERVICE_RUNNING, 0, 200, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, c.state, c.accepted, 0, 0, 0, 0};
    // A result of ERROR_SUCCESS means that the control is not refused.
    EXPECT_EQ(win32::ControlRefusal(status, c.control), c.error)
        << "state " << c.state << " control " << c.control;
  }
}

// A caller passes if its user id equals the owner's or is 0. The last row shows that ownership by
// root opens nothing to others: 65534 is neither 0 nor the owner.
TEST(ServiceControl, OnlyTheOwnerAndRootMayReach) {
  struct Case {
    unsigned other, owner;
    bool allowed;
  } cases[] = {{1000, 1000, true},
               {0, 1000, true},
               {65534, 1000, false},
               {1001, 1000, false},
               {65534, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(win32::PeerMayControl(c.other, c.owner), c.allowed) << c.other << " " << c.owner;
  }
}

// Without quotes the whole text is the program, spaces included, so "/opt/var orsa/ntorsa" stays
// one word. After a closing quote the rest is split at spaces, and the double space between -x and
// y yields no empty word. Text directly after the closing quote, an empty quoted program and an
// empty path give no result at all.
TEST(ServiceControl, BinaryPathSplitsOnlyAfterAQuotedProgram) {
  struct Case {
    std::string path;
    std::optional<std::vector<std::string>> words;
  } cases[] = {
      {"/opt/var orsa/ntorsa", std::vector<std::string>{"/opt/var orsa/ntorsa"}},
      {"\"/opt/var orsa/ntorsa\" -x  y",
       std::vector<std::string>{"/opt/var orsa/ntorsa", "-x", "y"}},
      {"\"/bin/prog\"", std::vector<std::string>{"/bin/prog"}},
      {"\"/bin/prog\"x", std::nullopt},
      {"\"\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(win32::SplitBinaryPath(c.path), c.words) << c.path;
}

TEST(ServiceControl, MessagesSurviveTheirFraming) {
  // The explicit length 3 keeps the null byte inside the field; without it the string would end
  // after "a". Together with the empty last field this shows that fields are delimited neither by
  // null bytes nor by being non-empty.
  win32::Message message{"control", std::string("a\0b", 3), ""};
  win32::Message decoded;
  ASSERT_TRUE(win32::DecodeMessage(win32::EncodeMessage(message), &decoded));
  EXPECT_EQ(decoded, message);
  std::string frame = win32::EncodeMessage(message);
  // The cuts leave nothing, 3 bytes, and all but the last byte. None of them may decode to a
  // shorter message.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, frame.size() - 1}) {
    EXPECT_FALSE(win32::DecodeMessage(frame.substr(0, cut), &decoded)) << cut;
  }
  // Surplus bytes are refused too, so a frame has to be used up exactly.
  EXPECT_FALSE(win32::DecodeMessage(frame + "x", &decoded));
  std::string huge_field = frame;
  huge_field[4] = '\xFF';  // the first field claims far more bytes than follow
  EXPECT_FALSE(win32::DecodeMessage(huge_field, &decoded));
}

// Adds nothing to the fixture; the separate name just groups the database tests.
class ServiceDatabaseTest : public ServiceManagerTest {};

// A crash while writing leaves at most a temporary file; the database reads as before.
TEST_F(ServiceDatabaseTest, AnInterruptedWriteLeavesTheDatabaseWhole) {
  std::string name = UniqueName("Kept");
  // Makes sure that there is a database with an entry to lose.
  ASSERT_NE(CreateTestService(name), nullptr);
  fs::path path = win32::ServiceDatabasePath();
  std::string before;
  ASSERT_EQ(win32::ReadPrivateFile(path, &before), ERROR_SUCCESS);
  // Imitates the remains of a writer that died halfway, under the temporary name of another
  // process.
  std::ofstream(path.string() + ".tmp-999999") << "{\"version\": 1, \"servi";
  EXPECT_NE(Open(name), nullptr) << GetLastError();
  // The create above wrote the database from this process, so its own temporary file must have
  // been renamed or removed by now.
  EXPECT_EQ(::access((path.string() + ".tmp-" + std::to_string(::getpid())).c_str(), F_OK), -1);

  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The file names the programs that get started, so no one but its owner may read or write it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(ServiceDatabaseTest, AnUnreadableDatabaseIsReportedAndLeftAlone) {
  fs::path path = win32::ServiceDatabasePath();
  std::string before;
  ASSERT_EQ(win32::ReadPrivateFile(path, &before), ERROR_SUCCESS);
  // Replaced through the same helper that writes private files, so that owner and mode stay
  // acceptable and only the content is wrong. That is why the error is invalid data and not access
  // denied.
  ASSERT_EQ(win32::WritePrivateFileAtomically(path, "not a database"), ERROR_SUCCESS);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  // The manager handle dates from before the damage, so this covers a write rather than an open.
  // Starting over with an empty database here would wipe out all entries, hence the comparison
  // below.
  EXPECT_EQ(CreateTestService(UniqueName("Lost")), nullptr);
  std::string after;
  ASSERT_EQ(win32::ReadPrivateFile(path, &after), ERROR_SUCCESS);
  EXPECT_EQ(after, "not a database");
  // Later tests use the same database and could not even open the manager without this.
  ASSERT_EQ(win32::WritePrivateFileAtomically(path, before), ERROR_SUCCESS);
}

// Processes that change the database at once never lose each other's services.
TEST_F(ServiceDatabaseTest, ConcurrentProcessesKeepEveryWrite) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 5;
  // Chosen before the fork, so all children share the stem; the process and loop indexes then make
  // each name distinct, such as stem_2_4 for the last service of the third child.
  std::string stem = UniqueName("Many");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit code. It leaves with _exit so that it neither
    // returns into the test runner nor runs the fixture's destructor on handles copied from the
    // parent.
    if (child == 0) {
      SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
      int made = 0;
      for (int i = 0; i < kEach; ++i) {
        std::string name = stem + "_" + std::to_string(p) + "_" + std::to_string(i);
        SC_HANDLE service =
            CreateServiceA(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr);
        if (service != nullptr) ++made;
      }
      ::_exit(made == kEach ? 0 : 1);
    }
    children.push_back(child);
  }
  // All children must have ended before the list is read, otherwise missing entries might just not
  // have been written yet.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<win32::ServiceEntry> services;
  ASSERT_EQ(win32::ListServices(&services), ERROR_SUCCESS);
  int found = 0;
  // rfind with position 0 matches only at the start of the name, so each entry with the stem adds
  // 1. Four processes with five services each give 20.
  for (const auto& entry : services) found += entry.name.rfind(stem, 0) == 0;
  EXPECT_EQ(found, kProcesses * kEach);
}

TEST_F(ServiceDatabaseTest, ADatabaseOthersMayWriteIsRefused) {
  fs::path path = win32::ServiceDatabasePath();
  ASSERT_NE(CreateTestService(UniqueName("Guarded")), nullptr);
  // Neither owner nor content changes, so the refusal comes from the write permission for others
  // alone.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // A database in place of ours that is a link, or another user's file, is refused too; root
  // is no exception, since what another user controls could name the program root starts.
  fs::path elsewhere = path.string() + ".elsewhere";
  // The moved file still has the right owner, mode and content, which leaves the link itself as
  // the only reason to refuse.
  fs::rename(path, elsewhere);
  fs::create_symlink(elsewhere, path);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Removes the link and not its target, which the rename then puts back in place.
  fs::remove(path);
  fs::rename(elsewhere, path);
  // Giving a file to another user takes root, so the rest is left out otherwise; what was checked
  // up to here still counts.
  if (::geteuid() != 0) {
    std::printf("SKIPPED (needs root): a database of another user is refused\n");
    return;
  }
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Handing the file back to root keeps the database usable for the tests that follow.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
}

}  // namespace

namespace {

// A real second user, when the tests run as root: the database, the event log and a running
// service's channel all refuse it with ERROR_ACCESS_DENIED.
TEST_F(ServiceManagerTest, AnotherUserIsRefusedEverywhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  std::string name = UniqueName("Private");
  SC_HANDLE service = CreateTestService(name);
  ASSERT_TRUE(Start(service, "normal")) << GetLastError();
  WaitForState(service, SERVICE_RUNNING);
  // Read by the parent while the service runs, because the child cannot read the database once it
  // has changed user.
  std::string channel;
  ASSERT_EQ(win32::ReadServiceDatabase([&](const win32::ServiceDatabase& database) {
              channel = const_cast<win32::ServiceDatabase&>(database).Find(name)->channel;
              return ERROR_SUCCESS;
            }),
            ERROR_SUCCESS);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: after setuid the process no longer has the right to change
    // it. Exit code 10 cannot be mistaken for a test result, since the three failure bits add up
    // to at most 7.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // One bit per check, so the parent can tell from the exit code which ones failed; 5 would mean
    // manager and channel.
    int failures = 0;
    if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT) != nullptr ||
        GetLastError() != ERROR_ACCESS_DENIED) {
      failures |= 1;
    }
    if (RegisterEventSourceA(nullptr, "Intruder") != nullptr ||
        GetLastError() != ERROR_ACCESS_DENIED) {
      failures |= 2;
    }
    int fd = -1;
    // The child knows the channel's path, so this refusal does not depend on keeping the path
    // hidden.
    if (win32::ConnectChannel(channel, &fd) != ERROR_ACCESS_DENIED) failures |= 4;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no valid exit code, so this is settled before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1 manager, 2 event log, 4 channel";
  SERVICE_STATUS stopped{};
  // The owner can still stop the service, which shows that the refused attempts did not disturb
  // its channel.
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stopped));
  WaitForState(service, SERVICE_STOPPED);
}

}  // namespace
