/*
 * Starts, queries and stops the programs of an end-to-end test, all sharing one temporary state
 * directory through the environment. The constructor must come first, as it sets the variables the
 * programs are run with. StartServiceLayer and StartService launch background programs and poll
 * with Dmictl until they answer, while the other calls run one program and hand back its result.
 * The destructor ends what a failed test left running.
 */
#include "tests/e2e/system_under_test.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ntorsa_testing::BackgroundProgram;
using ntorsa_testing::RunProgram;
using nlohmann::json;

// The pause between two looks of WaitFor.
constexpr std::chrono::milliseconds kLook(50);

// A file that cannot be opened gives an empty string, which ManagedServicePid and Logs rely on
// before the programs have written anything.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds patience) {
  for (std::chrono::milliseconds slept(0); slept < patience; slept += kLook) {
    if (condition()) return true;
    std::this_thread::sleep_for(kLook);
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  // With zero patience this is the only look.
  return condition();
}

SystemUnderTest::SystemUnderTest() {
  // Without a directory state_ stays empty, ok() is false and the environment is left as it was.
  if (directory_.path().empty()) return;
  state_ = directory_.path();
  ::setenv("NTORSA_STATE_DIR", state_.c_str(), 1);
  ::setenv("NTORSA_CLOCK_SCALE", "1000", 1);
  ::setenv("NTORSA_DMISL_AUTOSTART", "0", 1);
  ::setenv("NTORSA_AMSLIB_SYSLOG", "0", 1);
  ::unsetenv("NTORSA_MACHINE");
  ::unsetenv("WIN32DMIPATH");
}

SystemUnderTest::~SystemUnderTest() {
  // The service goes before dmisl, and both before directory_, which as a member is destroyed only
  // after this body.
  if (service_) service_->Stop(SIGKILL, 5);
  // A service that svcctl started and that a failed test left running.
  if (int pid = ManagedServicePid(); pid > 0) {
    // The pid comes from a file and the system may have given it to another process since. The
    // signal is sent only when the running program is the same file as NTORSA; a process that is
    // gone fails at read_symlink.
    std::error_code error;
    fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && fs::equivalent(program, NTORSA, error)) ::kill(pid, SIGKILL);
  }
  if (dmisl_) dmisl_->Stop(SIGTERM, 5);
}

bool SystemUnderTest::StartServiceLayer() {
  dmisl_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{DMISL, "--foreground"},
                                               state_ / "dmisl.log");
  return WaitFor([&] { return Dmictl({"components"}).exit_status == 0; });
}

int SystemUnderTest::StopServiceLayer() {
  // -1 means that nothing was running to be stopped.
  int status = dmisl_ ? dmisl_->Stop(SIGTERM, 5) : -1;
  dmisl_.reset();
  return status;
}

bool SystemUnderTest::StartService(int component) {
  // Taken before the launch, so the recorded time is never later than the real start.
  service_started_ = std::chrono::steady_clock::now();
  service_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{NTORSA, "-debug"},
                                                 state_ / "ntorsa.log");
  return WaitFor(
      [&] { return Dmictl({"table", std::to_string(component), "15"}).exit_status == 0; });
}

int SystemUnderTest::StopService(int signal) {
  int status = service_ ? service_->Stop(signal, 5) : -1;
  // Makes has_service() false and keeps the destructor from stopping it again.
  service_.reset();
  return status;
}

RunResult SystemUnderTest::Dmictl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {DMICTL, "--json"});
  return RunProgram(arguments, 10);
}

RunResult SystemUnderTest::DmictlText(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), DMICTL);
  return RunProgram(arguments, 10);
}

RunResult SystemUnderTest::Svcctl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {SVCCTL, "--json"});
  return RunProgram(arguments, 10);
}

RunResult SystemUnderTest::Ntorsa(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), NTORSA);
  return RunProgram(arguments, 10);
}

json SystemUnderTest::QueryService() const {
  RunResult result = Svcctl({"query", "VarNtOrsaService"});
  if (result.exit_status != 0) return nullptr;
  // With exceptions off, malformed output gives a discarded value, which is no object and so ends
  // as null like a failed query.
  json status = json::parse(result.out, nullptr, false);
  return status.is_object() ? status : json();
}

int SystemUnderTest::ManagedServicePid() const {
  json database = json::parse(ReadFile(state_ / "services.json"), nullptr, false);
  // Covers a database that is missing, empty or malformed: in each case no process is known.
  if (!database.is_object()) return 0;
  for (const json& service : database.value("services", json::array())) {
    if (service.value("name", std::string()) == "VarNtOrsaService") return service.value("pid", 0);
  }
  return 0;
}

json SystemUnderTest::Get(int group, int key, int attribute) const {
  RunResult result =
      Dmictl({"get", "1", std::to_string(group), std::to_string(key), std::to_string(attribute)});
  if (result.exit_status != 0) return nullptr;
  json value = json::parse(result.out, nullptr, false);
  // A discarded value becomes null, so callers have one form of failure to test for. The component
  // is fixed at 1.
  return value.is_discarded() ? json() : value;
}

std::string SystemUnderTest::Logs() const {
  return "--- dmisl.log\n" + ReadFile(state_ / "dmisl.log") + "--- ntorsa.log\n" +
         ReadFile(state_ / "ntorsa.log") + "--- service-output.log\n" +
         ReadFile(state_ / "service-output.log");
}

}  // namespace e2e
