// The built-in default machine as a manager sees it, against values worked out by hand, and
// the settable attributes of group 15 through the whole chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tests/e2e/expected_table.h"
#include "tests/e2e/system_under_test.h"

namespace e2e {
namespace {

using nlohmann::json;

// A value the program gives where the hand-worked file says otherwise and the program is at
// fault: reported, not failed on, until the program is mended. Each names the wrong value the
// program gives now, so any other value still fails.
struct KnownFinding {
  int group;
  int row;
  int attribute;
  const char* actual;  // as Mismatch::Describe shows it
  const char* why;
};
const std::vector<KnownFinding> kKnownFindings = {};

// VD-1080N (device 1, state row 2) predicts from its 3rd REQUEST SENSE: its 3rd poll, 90
// ticks of at least 60 ms after the build. Before that its prediction status must read 4.
constexpr std::chrono::milliseconds kEarliestPrediction(90 * 60);

// Checks `dmictl show 1 --json` against the hand-worked file; the time since the service
// started tells whether the predicting disk may read 5 already.
void ExpectShowMatches(const SystemUnderTest& system) {
  std::ifstream in(E2E_EXPECTED_FILE);
  ASSERT_TRUE(in) << E2E_EXPECTED_FILE;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ExpectedComponent expected;
  std::string error;
  ASSERT_TRUE(ParseExpected(text, &expected, &error)) << E2E_EXPECTED_FILE << ":" << error;

  RunResult shown = system.Dmictl({"--raw", "show", "1"});
  auto elapsed = std::chrono::steady_clock::now() - system.service_started();
  ASSERT_EQ(shown.exit_status, 0) << shown.err << system.Logs();
  json show = json::parse(shown.out, nullptr, false);
  ASSERT_FALSE(show.is_discarded()) << shown.out;

  for (const Mismatch& mismatch : CompareShow(expected, show)) {
    if (mismatch.group == 14 && mismatch.row == 2 && mismatch.attribute == 11 &&
        mismatch.actual == "5" && elapsed >= kEarliestPrediction) {
      continue;  // the disk's failure came due while the test ran
    }
    const KnownFinding* known = nullptr;
    for (const KnownFinding& finding : kKnownFindings) {
      if (finding.group == mismatch.group && finding.row == mismatch.row &&
          finding.attribute == mismatch.attribute && mismatch.actual == finding.actual) {
        known = &finding;
      }
    }
    if (known != nullptr) {
      std::printf("known finding, not failed on: %s (%s)\n", mismatch.Describe().c_str(),
                  known->why);
      continue;
    }
    ADD_FAILURE() << mismatch.Describe();
  }
}

class DefaultMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.ok());
    ASSERT_TRUE(system_.StartServiceLayer()) << system_.Logs();
    ASSERT_TRUE(system_.StartService()) << system_.Logs();
  }

  void TearDown() override {
    EXPECT_EQ(system_.StopService(SIGINT), 0) << system_.Logs();
    EXPECT_EQ(system_.StopServiceLayer(), 0) << system_.Logs();
  }

  SystemUnderTest system_;
};

TEST_F(DefaultMachineTest, ShowMatchesTheValuesWorkedOutByHand) { ExpectShowMatches(system_); }

// One row asked for by key, first or next, and the key of the row it finds, or the status.
struct RowCase {
  const char* what;
  int group;
  std::vector<std::string> how;
  std::uint32_t status;
  int key;
};

TEST_F(DefaultMachineTest, RowsAreFoundByKeyFirstAndNext) {
  const RowCase cases[] = {
      {"the first port connection, association 1 being none", 13, {"--first"}, 0, 4},
      {"the next port connection", 13, {"--next", "4"}, 0, 6},
      {"across the gap of the second controller's associations", 13, {"--next", "8"}, 0, 12},
      {"past the last port connection", 13, {"--next", "22"}, 266, 0},
      {"an association that joins no two ports", 13, {"5"}, 266, 0},
      {"the same association in group 11", 11, {"5"}, 0, 5},
      {"the first association", 11, {"--first"}, 0, 1},
      {"past the last device of group 15", 15, {"--next", "9"}, 266, 0},
      {"the last state row", 14, {"11"}, 0, 11},
      {"no state row 12", 14, {"12"}, 266, 0},
      {"no device 0", 5, {"0"}, 266, 0},
      {"past the last port", 9, {"--next", "13"}, 266, 0},
      {"the second driver file", 3, {"--next", "1"}, 0, 2},
      {"an event group", 6, {"--first"}, 266, 0},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = {"row", "1", std::to_string(c.group)};
    arguments.insert(arguments.end(), c.how.begin(), c.how.end());
    RunResult result = system_.Dmictl(arguments);
    json reply = json::parse(result.out, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << result.out << result.err;
    if (c.status != 0) {
      EXPECT_NE(result.exit_status, 0);
      EXPECT_EQ(reply.value("status", 0u), c.status) << result.out;
      continue;
    }
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(reply.value("key", json()), json::array({c.key})) << result.out;
  }
}

// One set, reserve or release of group 15 and what a get shows right after it. Applied in
// order: each case starts from the state the cases before it left.
struct SetCase {
  const char* what;
  const char* op;  // set, reserve or release
  int key;
  int attribute;
  const char* value;
  std::uint32_t status;
  int shown;  // the attribute's value read right after
};

// What dmictl refuses itself, before asking: its document then has no status.
constexpr std::uint32_t kRefusedByDmictl = 0xFFFFFFFFu;

constexpr SetCase kSetCases[] = {
    {"mode to test on a watched disk", "set", 1, 2, "2", 0, 2},
    {"mode above 2", "set", 1, 2, "3", 262, 2},
    {"interval of a watched disk", "set", 1, 4, "10", 0, 10},
    {"interval 0", "set", 1, 4, "0", kRefusedByDmictl, 10},
    {"a negative interval, which would stop the polls", "set", 1, 4, "-1", kRefusedByDmictl, 10},
    {"prediction off on a watched disk", "set", 1, 3, "0", 0, 0},
    {"prediction neither on nor off", "set", 1, 3, "2", 262, 0},
    {"prediction on again", "set", 1, 3, "1", 0, 1},
    {"mode back to 0", "set", 1, 2, "0", 0, 0},
    {"the key attribute", "set", 1, 1, "5", 262, 1},
    {"mode of a device without prediction", "set", 2, 2, "1", 0, 1},
    {"prediction on a device without it", "set", 2, 3, "1", 262, 3},
    {"interval of a device without prediction", "set", 2, 4, "5", 262, 30},
    // A reserve or a release answers whether the set would pass, and changes nothing.
    {"reserve of prediction off", "reserve", 1, 3, "0", 0, 1},
    {"reserve of mode 2", "reserve", 1, 2, "2", 0, 0},
    {"reserve of mode 3", "reserve", 1, 2, "3", 262, 0},
    {"reserve of interval 0", "reserve", 1, 4, "0", kRefusedByDmictl, 10},
    {"release of an interval", "release", 1, 4, "7", 0, 10},
    {"release of prediction on a device without it", "release", 2, 3, "1", 262, 3},
    {"release of the key attribute", "release", 2, 1, "1", 262, 2},
};

TEST_F(DefaultMachineTest, SetsOfGroup15AreSeenAtOnce) {
  for (const SetCase& set : kSetCases) {
    SCOPED_TRACE(set.what);
    RunResult result = system_.Dmictl(
        {set.op, "1", "15", std::to_string(set.key), std::to_string(set.attribute), set.value});
    json reply = json::parse(result.out, nullptr, false);
    std::uint32_t status = reply.is_object() && reply["status"].is_number()
                               ? reply["status"].get<std::uint32_t>()
                               : kRefusedByDmictl;
    EXPECT_EQ(status, set.status) << result.out << result.err;
    EXPECT_EQ(result.exit_status == 0, set.status == 0) << result.err;
    json value = system_.Get(15, set.key, set.attribute);
    ASSERT_TRUE(value.is_object()) << system_.Logs();
    EXPECT_EQ(value["value"], set.shown);
  }
}

// A negative interval, which the instrumentation takes from a manager that does not refuse it,
// stops the disk's polls for good: health says so rather than "on".
TEST_F(DefaultMachineTest, HealthTellsAPredictionStoppedByANegativeInterval) {
  ntorsa::manager::Session::Options options;
  options.state_directory = system_.state();
  options.timeout = std::chrono::milliseconds(30000);
  auto session = ntorsa::manager::Session::Connect(options);
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_TRUE((*session)->Set(1, 15, {std::int64_t{1}}, 4, std::int64_t{-1}));
  RunResult health = system_.Dmictl({"health"});
  json document = json::parse(health.out, nullptr, false);
  ASSERT_TRUE(document.is_object()) << health.out;
  json disk;
  for (const json& device : document["devices"]) {
    if (device["device"] == 1) disk = device;
  }
  EXPECT_EQ(disk["monitoring"], "stopped") << health.out;
  EXPECT_THAT(system_.DmictlText({"health"}).out,
              ::testing::MatchesRegex("(.|\n)*VN9A00123 +[0-9.]+ GB +stopped +no(.|\n)*"));
}

TEST_F(DefaultMachineTest, PredictionOffShowsInTheDiskStateRow) {
  // Device 1's state row is 2. Read it first, so its later read finds it built before.
  EXPECT_THAT(system_.Get(14, 2, 11)["value"], ::testing::AnyOf(4, 5));
  RunResult off = system_.Dmictl({"set", "1", "15", "1", "3", "0"});
  ASSERT_EQ(off.exit_status, 0) << off.out << off.err;
  EXPECT_EQ(system_.Get(15, 1, 3)["value"], 0);
  // The get of group 15 above replaced the row cache, so the state row is built afresh.
  EXPECT_EQ(system_.Get(14, 2, 11)["value"], 2);
}

TEST_F(DefaultMachineTest, HealthNamesThePredictingDiskAndExitsWithTheFailureBit) {
  constexpr int kFailurePredicted = 4;
  RunResult before = system_.Dmictl({"health"});
  if (std::chrono::steady_clock::now() - system_.service_started() < kEarliestPrediction) {
    EXPECT_EQ(before.exit_status, 0) << before.out << before.err;
  }
  // Polled on every tick from now on, VD-1080N comes to its predicting poll at once.
  ASSERT_EQ(system_.Dmictl({"set", "1", "15", "1", "4", "1"}).exit_status, 0);
  ASSERT_TRUE(WaitFor([&] { return system_.Dmictl({"health"}).exit_status == kFailurePredicted; }))
      << system_.Dmictl({"health"}).out << system_.Logs();

  RunResult health = system_.Dmictl({"health"});
  json document = json::parse(health.out, nullptr, false);
  ASSERT_TRUE(document.is_object()) << health.out;
  EXPECT_EQ(document["format_version"], 1);
  EXPECT_EQ(document["exit_status"], kFailurePredicted);
  std::vector<json> predicting;
  for (const json& device : document["devices"]) {
    if (device["failure_predicted"] == true) predicting.push_back(device);
  }
  ASSERT_EQ(predicting.size(), 1u) << health.out;
  const json& disk = predicting[0];
  EXPECT_EQ(disk["device"], 1);
  EXPECT_EQ(disk["vendor"], "VARNELL");
  EXPECT_EQ(disk["product"], "VD-1080N");
  EXPECT_EQ(disk["serial"], "VN9A00123");
  EXPECT_EQ(disk["monitoring"], "on");
  EXPECT_TRUE(disk["address"].is_string()) << disk.dump();
  EXPECT_TRUE(disk["last_event"].is_string()) << disk.dump();

  // For people: the disk's line says yes, and its events name it.
  RunResult text = system_.DmictlText({"health"});
  EXPECT_EQ(text.exit_status, kFailurePredicted);
  EXPECT_THAT(text.out, ::testing::MatchesRegex("(.|\n)*VN9A00123 +[0-9.]+ GB +on +yes(.|\n)*"))
      << text.out;
  RunResult events = system_.DmictlText({"events"});
  EXPECT_THAT(events.out,
              ::testing::HasSubstr("  1 (" + disk["address"].get<std::string>() + ", VN9A00123)  "))
      << events.out;
}

// The same machine with the service installed and started as the service manager does.
class InstalledServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.ok());
    ASSERT_TRUE(system_.StartServiceLayer()) << system_.Logs();
    RunResult installed = system_.Ntorsa({"-install"});
    ASSERT_EQ(installed.exit_status, 0) << installed.err;
    EXPECT_EQ(installed.out, "Varnell Nt Orsa Service installed.\n");
  }

  void TearDown() override {
    // Removing stops the service first when it still runs; a test may have removed it.
    RunResult removed = system_.Ntorsa({"-remove"});
    if (removed.out.rfind("OpenService failed - ", 0) != 0) {
      EXPECT_EQ(removed.exit_status, 0) << removed.out << removed.err;
    }
    EXPECT_EQ(system_.StopServiceLayer(), 0) << system_.Logs();
  }

  static constexpr int kStopped = 1, kRunning = 4;

  bool StateIs(int state) {
    json status = system_.QueryService();
    return status.is_object() && status.value("state_code", 0) == state;
  }

  // svcctl start, then waits until the service runs and answers for group 15.
  void StartByServiceManager() {
    system_.NoteServiceStarted();
    RunResult started = system_.Svcctl({"start", "VarNtOrsaService"});
    ASSERT_EQ(started.exit_status, 0) << started.out << started.err;
    ASSERT_TRUE(WaitFor([&] { return StateIs(kRunning); })) << system_.QueryService().dump(2);
    ASSERT_TRUE(WaitFor([&] {
      return system_.Dmictl({"table", "1", "15"}).exit_status == 0;
    })) << system_.Logs();
  }

  SystemUnderTest system_;
};

TEST_F(InstalledServiceTest, StartedByTheServiceManagerShowsTheSameMachine) {
  ASSERT_NO_FATAL_FAILURE(StartByServiceManager());

  ExpectShowMatches(system_);

  RunResult stopped = system_.Svcctl({"stop", "VarNtOrsaService"});
  EXPECT_EQ(stopped.exit_status, 0) << stopped.out << stopped.err;
  ASSERT_TRUE(WaitFor([&] { return StateIs(kStopped); })) << system_.QueryService().dump(2);
  json status = system_.QueryService();
  EXPECT_EQ(status["win32_exit_code"], 0) << status.dump(2);
  EXPECT_EQ(status["service_exit_code"], 0) << status.dump(2);
  // Its instrumentation went with it: the component stays, answered by nobody.
  EXPECT_EQ(system_.Dmictl({"get", "1", "15", "1", "4"}).exit_status, 1);
}

TEST_F(InstalledServiceTest, RemovingARunningServiceStopsItFirst) {
  ASSERT_NO_FATAL_FAILURE(StartByServiceManager());
  RunResult removed = system_.Ntorsa({"-remove"});
  EXPECT_EQ(removed.exit_status, 0) << removed.err;
  // One dot for each second the stop is pending.
  EXPECT_THAT(removed.out, ::testing::MatchesRegex("Stopping Varnell Nt Orsa Service\\.\\.*\n"
                                                   "Varnell Nt Orsa Service stopped\\.\n"
                                                   "Varnell Nt Orsa Service removed\\.\n"));
  EXPECT_TRUE(system_.QueryService().is_null()) << "the entry is gone";
  EXPECT_TRUE(WaitFor([&] {
    return system_.Dmictl({"get", "1", "15", "1", "4"}).exit_status != 0;
  })) << "the instrumentation is gone";
}

TEST_F(InstalledServiceTest, InstallingAndRemovingTwiceSayWhy) {
  RunResult again = system_.Ntorsa({"-install"});
  EXPECT_EQ(again.exit_status, 1) << "a printed failure is a failure";
  // ERROR_SERVICE_EXISTS, 1073.
  EXPECT_THAT(again.out, ::testing::MatchesRegex("CreateService failed - .+ \\(0x431\\)\n"));

  RunResult removed = system_.Ntorsa({"-remove"});
  EXPECT_EQ(removed.out, "Varnell Nt Orsa Service removed.\n") << "a stopped service";
  RunResult gone = system_.Ntorsa({"-remove"});
  EXPECT_EQ(gone.exit_status, 1);
  // ERROR_SERVICE_DOES_NOT_EXIST, 1060.
  EXPECT_THAT(gone.out, ::testing::MatchesRegex("OpenService failed - .+ \\(0x424\\)\n"));
}

}  // namespace
}  // namespace e2e
