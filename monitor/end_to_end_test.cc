// The whole system on the built-in default machine: dmisl, the service in debug mode, the
// alert library installed, and dmictl as the manager. The clock runs 1000 times faster, so a
// poll tick takes 60 ms.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temporary_directory.h"

namespace monitor_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ntorsa_testing::BackgroundProgram;
using ntorsa_testing::RunProgram;
using ntorsa_testing::RunResult;

// Every wait below looks again every 50 ms, at most this often: 10 s, about 160 poll ticks.
constexpr int kLooks = 200;

// Evaluates the condition up to 201 times: once before each of the 200 sleeps and once after the
// last. It must therefore be cheap to repeat and free of lasting effects. A condition that holds
// at once costs no sleep.
bool WaitFor(const std::function<bool()>& condition) {
  for (int look = 0; look < kLooks; ++look) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more look after the last sleep, so that a condition that came true during those 50 ms
  // still counts.
  return condition();
}

// Each test gets its own state directory and its own pair of running programs. The assertions in
// SetUp stop at the first step that fails, and the test body is then skipped, but TearDown still
// runs, so it has to cope with programs that were not started.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.path().empty());
    state_ = directory_.path();
    ::setenv("NTORSA_STATE_DIR", state_.c_str(), 1);
    ::setenv("NTORSA_CLOCK_SCALE", "1000", 1);
    ::setenv("NTORSA_AMSLIB_SYSLOG", "0", 1);
    ::setenv("NTORSA_DMISL_AUTOSTART", "0", 1);
    ::unsetenv("NTORSA_MACHINE");
    ::unsetenv("WIN32DMIPATH");

    // The environment above must be set before this first program runs. The alert library is
    // installed before the service starts.
    RunResult installed = RunProgram({AMSLIB_INSTALL, AMSLIB_MODULE});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    dmisl_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{DMISL, "--foreground"},
                                                 state_ / "dmisl.log");
    // The socket file is the sign that dmisl is up, and the service is started only after it
    // appears. A timeout prints the program's log, the main clue when a start fails.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(state_ / "dmisl.sock"); })) << Log("dmisl.log");
    service_ = std::make_unique<BackgroundProgram>(std::vector<std::string>{NTORSA, "-debug"},
                                                   state_ / "ntorsa.log");
    // Ready when the instrumentation answers for group 15.
    ASSERT_TRUE(WaitFor([&] {
      return Dmictl({"table", "1", "15"}).exit_status == 0;
    })) << Log("ntorsa.log");
  }

  // The service stops first, while dmisl is still running, and must leave with status 0 on SIGINT.
  // Either pointer is null when SetUp gave up before reaching it.
  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->Stop(SIGINT), 0) << Log("ntorsa.log");
    }
    if (dmisl_) dmisl_->Stop(SIGTERM);
  }

  // A file that cannot be opened gives an empty string, so this can be used in a failure message
  // before the program has written anything.
  std::string Log(const char* name) {
    std::ifstream in(state_ / name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The arguments come by value because the program and --json are inserted in front: {"table",
  // "1", "15"} runs as dmictl --json table 1 15.
  static RunResult Dmictl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {DMICTL, "--json"});
    return RunProgram(arguments);
  }

  // Writes one attribute of the group 15 row with this key. A failed assertion returns from this
  // helper only; the calling test goes on with the failure recorded.
  static void Set(std::uint32_t key, int attribute, int value) {
    RunResult result = Dmictl(
        {"set", "1", "15", std::to_string(key), std::to_string(attribute), std::to_string(value)});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  }

  // The rows of a group as maps from attribute id to value.
  static std::vector<std::map<int, json>> Table(int group) {
    RunResult result = Dmictl({"table", "1", std::to_string(group)});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::map<int, json>> rows;
    // Parsing with exceptions off: output that is not JSON gives a discarded value, and so an
    // empty table instead of a throw. SetUp and the waits can then simply look again.
    json table = json::parse(result.out, nullptr, false);
    if (table.is_discarded()) return rows;
    for (const json& row : table["rows"]) {
      std::map<int, json> values;
      // Keyed by attribute id, so the tests can write row[5] whatever the order of the columns.
      for (const json& value : row["values"]) values[value["id"].get<int>()] = value["value"];
      rows.push_back(std::move(values));
    }
    return rows;
  }

  // The key of the storage device whose identification names product.
  static std::uint32_t DeviceKey(const std::string& product) {
    for (auto& row : Table(5)) {
      // Indexing a row that lacks attribute 5 inserts a null, which is_string turns away before
      // get could throw.
      if (row[5].is_string() && row[5].get<std::string>().find(product) != std::string::npos) {
        return row[1].get<std::uint32_t>();
      }
    }
    ADD_FAILURE() << "no device " << product;
    // Callers compare against 0 to end the test, since this helper returns a value and cannot use
    // ASSERT.
    return 0;
  }

  // The events stored for one device, oldest handling left to the order dmictl prints. The output
  // holds one JSON object per line, and lines that do not parse are skipped.
  static std::vector<json> Events(std::uint32_t row_key) {
    RunResult result = Dmictl({"--raw", "events"});
    std::vector<json> events;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      if (!event.is_discarded() && event["row_key"] == row_key) events.push_back(event);
    }
    return events;
  }

  // One JSON object per line of alerts.log. Before the file exists the result is empty, which the
  // first test relies on.
  std::vector<json> Alerts() {
    std::vector<json> alerts;
    std::ifstream in(state_ / "alerts.log");
    for (std::string line; std::getline(in, line);) alerts.push_back(json::parse(line));
    return alerts;
  }

  // Counts the group 14 rows whose attribute 11 is 5, the value a disk takes when it predicts
  // failure. A row without that attribute compares as null and is not counted.
  static int PredictingStateRows() {
    int rows = 0;
    for (auto& row : Table(14)) rows += row[11] == 5 ? 1 : 0;
    return rows;
  }

  // Declared before the two programs, so it is destroyed after them; their logs and the socket lie
  // inside it.
  ntorsa_testing::TemporaryDirectory directory_{"end-to-end"};
  fs::path state_;
  std::unique_ptr<BackgroundProgram> dmisl_;
  std::unique_ptr<BackgroundProgram> service_;
};

TEST_F(EndToEndTest, PredictingDiskGivesAnEventAndAnAlertOnceItsIntervalIsOne) {
  std::uint32_t disk = DeviceKey("VD-1080N");
  ASSERT_NE(disk, 0u);
  EXPECT_EQ(PredictingStateRows(), 0);
  EXPECT_TRUE(Alerts().empty());

  // Interval 1 can yield several events before the next command gets through, as a tick is only 60
  // ms. The test therefore asks for at least one event and compares counts, not an exact number.
  Set(disk, 4, 1);
  ASSERT_TRUE(WaitFor([&] { return !Events(disk).empty(); })) << Log("ntorsa.log");
  // Back to a long interval, so the counts below hold still once the last event is stored.
  Set(disk, 4, 30);
  EXPECT_TRUE(WaitFor([&] { return Events(disk).size() == Alerts().size(); }))
      << "the alert is raised before the event is handed over";

  std::vector<json> events = Events(disk);
  std::vector<json> alerts = Alerts();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(alerts.size(), events.size()) << "one alert per event";
  for (const json& event : events) {
    EXPECT_EQ(event["severity"], 32);
    EXPECT_EQ(event["event_type"], 4);
    EXPECT_EQ(event["associated_group"], "VARNELL|Storage Devices|001");
  }
  std::string raw = events[0]["raw"].get<std::string>();
  // The raw field is hexadecimal, two characters per byte, so a byte offset is doubled to find its
  // place in the string.
  ASSERT_EQ(raw.size(), 452u * 2);
  EXPECT_EQ(raw.substr(0, 8), "30324d44");
  // Severity 32 is 0x20, stored with the low byte first: 20 00 00 00.
  EXPECT_EQ(raw.substr(208 * 2, 8), "20000000");
  EXPECT_EQ(std::stoul(raw.substr(216 * 2, 2), nullptr, 16), disk);
  for (const json& alert : alerts) {
    EXPECT_EQ(alert["severity"], 32);
    EXPECT_EQ(alert["source"], "Storage Device Event");
    EXPECT_EQ(alert["parameters"][1]["value"], "Self Monitor Warning");
  }
  // Group 14 attribute 11 of the disk's state row.
  EXPECT_EQ(PredictingStateRows(), 1);
}

TEST_F(EndToEndTest, TestModeThroughGroup15GivesSeverity16) {
  std::uint32_t healthy = DeviceKey("VD-9100W");
  ASSERT_NE(healthy, 0u);
  // Test mode is set before the interval is shortened, so that the first event already carries
  // severity 16.
  Set(healthy, 2, 2);
  Set(healthy, 4, 1);
  ASSERT_TRUE(WaitFor([&] { return !Events(healthy).empty(); })) << Log("ntorsa.log");
  Set(healthy, 4, 30);
  std::vector<json> events = Events(healthy);
  EXPECT_EQ(events[0]["severity"], 16);
  // No wait is needed here: the alert is raised before its event is handed over, so a stored event
  // implies a written alert.
  ASSERT_FALSE(Alerts().empty());
  EXPECT_EQ(Alerts()[0]["severity"], 16);
}

// With a link in the alert log's place, every alert of the service is lost: counted once each
// (whatever its retries), told to dmisl when the service stops, and shown by dmictl health.
TEST_F(EndToEndTest, AlertsTheLogCannotKeepAreCountedAndShownInHealth) {
  std::uint32_t disk = DeviceKey("VD-1080N");
  ASSERT_NE(disk, 0u);
  fs::create_symlink(state_ / "elsewhere", state_ / "alerts.log");
  Set(disk, 4, 1);
  ASSERT_TRUE(WaitFor([&] { return Events(disk).size() >= 2; })) << Log("ntorsa.log");
  Set(disk, 4, 30);
  EXPECT_EQ(service_->Stop(SIGINT), 0) << Log("ntorsa.log");
  service_.reset();
  // Every event of the run came with an alert tried.
  std::size_t events = 0;
  std::istringstream lines(Dmictl({"events", "--limit", "100000"}).out);
  for (std::string line; std::getline(lines, line);) events += line.empty() ? 0 : 1;
  ASSERT_GE(events, 2u);
  EXPECT_NE(Log("ntorsa.log").find(std::to_string(events) + " alerts were not kept and are lost"),
            std::string::npos)
      << Log("ntorsa.log");
  json health = json::parse(Dmictl({"health", "1"}).out, nullptr, false);
  EXPECT_EQ(health.value("alerts_lost", json()), events);
  EXPECT_EQ(health.value("indications_lost", json()), 0);
  RunResult text = RunProgram({DMICTL, "health", "1"});
  EXPECT_NE(text.out.find("\ncomponent 1: " + std::to_string(events) +
                          " alerts lost, not kept by the alert library\n"),
            std::string::npos)
      << text.out;
}

}  // namespace
}  // namespace monitor_testing
