/*
 * Brings up dmisl and then the service as background processes over a machine described from the
 * iSCSI daemon, and reads the outcome back through dmictl's JSON. Each start waits for proof that
 * the process answers, and teardown runs in the reverse order. The programs share environment_ and
 * the state folder under work_dir_, where their logs also land for failure messages.
 */
#include "service_fixture.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace iscsi_test {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return condition();
}

}  // namespace

// Compares attribute 2 and returns the first match; rows without that attribute are passed over.
Row DeviceRow(const std::vector<Row>& rows, int type) {
  for (const auto& row : rows) {
    auto found = row.find(2);
    if (found != row.end() && found->second == type) return row;
  }
  return {};
}

void IscsiServiceTest::SetUp() {
  IscsiTest::SetUp();
  // A skip or fatal failure in the base only ends the base's SetUp, so it has to be asked for here
  // before daemon_ is used.
  if (IsSkipped() || HasFatalFailure()) return;
  std::string state = work_dir_ + "/state";
  std::string description = WriteFile("machine.toml", DescribeMachine(*daemon_), 0600);
  environment_ = {"NTORSA_STATE_DIR=" + state, "NTORSA_MACHINE=" + description,
                  "NTORSA_CLOCK_SCALE=1000",   "NTORSA_DMISL_AUTOSTART=0",
                  "NTORSA_AMSLIB_SYSLOG=0",    "WIN32DMIPATH"};
  ASSERT_TRUE(dmisl_.Start({NTORSA_DMISL, "--foreground"}, state + "/dmisl.log", environment_));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(state + "/dmisl.sock"); }, 20s))
      << Log("dmisl.log");
  ASSERT_TRUE(service_.Start({NTORSA_SERVICE, "-debug"}, state + "/ntorsa.log", environment_));
  // Ready when the instrumentation answers for its last group.
  ASSERT_TRUE(WaitFor(
      [&] {
        return Dmictl({"table", "1", "15"}).exit_status == 0;
      },
      30s))
      << Log("ntorsa.log");
}

void IscsiServiceTest::TearDown() {
  if (service_.pid() > 0) {
    // Ctrl+C, as on the console of a service run with -debug.
    EXPECT_EQ(service_.Stop(std::chrono::seconds(10), SIGINT), 0) << "the service ends cleanly\n"
                                                                  << Log("ntorsa.log");
  }
  dmisl_.Stop(std::chrono::seconds(10));
  IscsiTest::TearDown();
}

ProgramRun IscsiServiceTest::Dmictl(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {NTORSA_DMICTL, "--json"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProgramRun run = RunProgram(command, 60s, environment_, work_dir_ + "/state/dmictl.err");
  EXPECT_FALSE(run.timed_out) << "dmictl did not answer within a minute";
  return run;
}

Groups IscsiServiceTest::Show() {
  Groups groups;
  ProgramRun run = Dmictl({"show", "1"});
  EXPECT_EQ(run.exit_status, 0) << run.output << Log("dmictl.err");
  // With exceptions off, bad JSON gives a discarded value, which is neither object nor array and
  // so ends in the failure below.
  nlohmann::json document = nlohmann::json::parse(run.output, nullptr, false);
  nlohmann::json shown =
      document.is_object() ? document.value("groups", nlohmann::json()) : document;
  if (!shown.is_array()) {
    ADD_FAILURE() << "not JSON: " << run.output;
    return groups;
  }
  for (const auto& group : shown) {
    // Indexing creates the entry, so a group without rows still appears, with an empty vector.
    auto& rows = groups[group["group"].get<int>()];
    for (const auto& row : group["rows"]) {
      Row values;
      for (const auto& value : row["values"]) values[value["id"].get<int>()] = value["value"];
      rows.push_back(std::move(values));
    }
  }
  return groups;
}

// Gives an empty string when the file cannot be opened, so it can be used in any failure message.
std::string IscsiServiceTest::Log(const std::string& name) const {
  std::ifstream in(work_dir_ + "/state/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace iscsi_test
