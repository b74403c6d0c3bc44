// dmictl's commands run in-process: their command lines, and their output against a real
// dmisl with a real instrumentation (trivial_ci, answering from the fixed sample table).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/client.h"
#include "servicelayer/wire/socket.h"
#include "tests/support/state_directory_environment.h"
#include "tools/dmictl/commands.h"
#include "tools/dmictl/devices.h"
#include "tools/dmictl/event_fold.h"

namespace dmictl {
namespace {

namespace fs = std::filesystem;
namespace mgr = ntorsa::manager;
using nlohmann::json;
using ::testing::HasSubstr;

// GoogleTest owns and deletes an environment handed to AddGlobalTestEnvironment, so this pointer
// is borrowed. It is registered during static initialization, but directory() is asked for later,
// from tests and suite set-up, once the environment's own set-up has run.
auto* const environment = static_cast<ntorsa_testing::StateDirectoryEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment(
        "dmictl", {{"NTORSA_DMISL_AUTOSTART", "0"}, {"COLUMNS", "200"}})));

struct Ran {
  int code;
  std::string out;
  std::string err;
};

Ran Dmictl(const std::vector<std::string>& arguments, Connector connect = {}) {
  std::ostringstream out, err;
  int code = Run(arguments, out, err, std::move(connect));
  return {code, out.str(), err.str()};
}

// A connector to a directory where no dmisl serves.
Connector Nowhere() {
  // The options come by value, so the change touches this copy alone. The directory is created so
  // that what is missing is the socket in it, which the error message names.
  return [](mgr::Session::Options options) {
    options.state_directory = fs::path(environment->directory()) / "nowhere";
    fs::create_directories(options.state_directory);
    return mgr::Session::Connect(options);
  };
}

TEST(DmictlCommandLineTest, BadCommandLinesExitTwoAndSayWhy) {
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"row", "x", "5", "--first"},
       "the component id is a number from 0 to 2147483647, not \"x\""},
      {{"get", "1x", "5", "1", "1"},
       "the component id is a number from 0 to 2147483647, not \"1x\""},
      {{"get", "1", "5x", "1", "1"}, "the group is a number"},
      {{"get", "1", "5", "1", "-1"}, "the attribute is a number"},
      {{"get", "1", "5"}, "give the component id, the group"},
      {{"set", "1", "15", "4"}, "and the value"},
      {{"row", "1", "5"}, "give one of: a key, --first, --next KEY"},
      {{"row", "1", "5", "2", "--first"}, "give one of"},
      {{"table", "1"}, "table takes the component id and the group"},
      {{"show", "99999999999"}, "the component id is a number"},
      {{"events", "--limit", "ten"}, "--limit is a number"},
      {{"events", "--from", "0"}, "--from is a sequence number from 1"},
      {{"components", "extra"}, "The following argument was not expected: extra"},
      {{"health", "1", "2"}, "health takes at most a component id"},
      {{"nosuch"}, ""},
      {{}, "A subcommand is required"},
  };
  // Each case runs twice: as given, with a connector that fails the test if called, then with
  // --json against a directory without a service. The exit code tells the second run's failures
  // apart: 2 for a refused command line, 1 for one that got as far as connecting.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // Refused before anything is asked: the connector is never called.
    Ran ran = Dmictl(c.arguments, [](const auto&) -> mgr::Result<std::unique_ptr<mgr::Session>> {
      // ADD_FAILURE records the failure without leaving the lambda, which still has to return a
      // Result for Run to finish with.
      ADD_FAILURE() << "connected";
      return mgr::Error{};
    });
    EXPECT_EQ(ran.code, 2);
    EXPECT_THAT(ran.err, HasSubstr(c.message));
    EXPECT_EQ(ran.out, "");

    std::vector<std::string> with_json = c.arguments;
    with_json.insert(with_json.begin(), "--json");
    Ran json_ran = Dmictl(with_json, Nowhere());
    EXPECT_EQ(json_ran.code, 2);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object, so the assertion prints the output instead of the parse throwing.
    json error = json::parse(json_ran.out, nullptr, false);
    ASSERT_TRUE(error.is_object()) << json_ran.out;
    EXPECT_EQ(error["format_version"], 1);
    // A command line refused by dmictl itself has no Service Layer status to give, hence null; a
    // failed connection has one, 0x20b in the JSON test below.
    EXPECT_TRUE(error["status"].is_null());
    EXPECT_TRUE(error["error"].is_string());
  }
}

TEST(DmictlCommandLineTest, VersionAndHelp) {
  Ran version = Dmictl({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, HasSubstr("dmictl (NtOrsa) "));
  Ran help = Dmictl({"--help"});
  EXPECT_EQ(help.code, 0);
  for (const Command& command : Commands()) EXPECT_THAT(help.out, HasSubstr(command.name));
  EXPECT_THAT(help.out, HasSubstr("Exit status"));
}

TEST(DmictlCommandLineTest, NoServiceLayerSaysHowToStartOne) {
  Ran ran = Dmictl({"components"}, Nowhere());
  EXPECT_EQ(ran.code, 1);
  EXPECT_THAT(ran.err, HasSubstr("nowhere/dmisl.sock"));
  EXPECT_THAT(ran.err, HasSubstr("start it with `dmisl --daemon`"));

  Ran health = Dmictl({"--json", "health"}, Nowhere());
  EXPECT_EQ(health.code, 1);
  json error = json::parse(health.out);
  EXPECT_EQ(error["status"], 0x20b);
  EXPECT_EQ(error["status_name"], "Service Layer not reachable");
}

// `disk` comes at 1000, 3000 and 5000 ms: the first is shown and two are counted, so the summary
// reads 2 more since 1, the last at 5. `other` comes twice and leaves a count of 1.
// `test_prediction` differs from `disk` in severity alone, which makes it a kind of its own; seen
// once, it gets no summary line.
TEST(EventFolderTest, RepeatsOfEachKindFoldIntoOneCount) {
  EventFolder folder;
  EventKind disk{1, 2, 32, 4, "G"};
  EventKind other{1, 3, 32, 4, "G"};
  EventKind test_prediction{1, 2, 16, 4, "G"};
  const struct {
    EventKind kind;
    std::int64_t time;
    bool shown;
  } events[] = {
      {disk, 1000, true},   {other, 2000, true}, {disk, 3000, false},
      {other, 4000, false}, {disk, 5000, false}, {test_prediction, 6000, true},
  };
  for (const auto& e : events) {
    EXPECT_EQ(folder.Add(e.kind, e.time, "device " + std::to_string(e.kind.row_key)), e.shown);
  }
  // Summary takes a plain function pointer, to which a lambda converts as long as it captures
  // nothing.
  auto clock = [](std::int64_t ms) { return std::to_string(ms / 1000); };
  EXPECT_THAT(folder.Summary(clock),
              ::testing::ElementsAre("... 2 more since 1 for device 2, the last at 5",
                                     "... 1 more since 2 for device 3, the last at 4"));
  EXPECT_TRUE(folder.Summary(clock).empty());
  // A kind told of stays known: its next repeats count from the last one reported.
  EXPECT_FALSE(folder.Add(disk, 7000, "device 2"));
  // The first summary moved the starting time of `disk` from 1000 to 5000, the last event it
  // reported, so one repeat at 7000 reads as since 5.
  EXPECT_THAT(folder.Summary(clock),
              ::testing::ElementsAre("... 1 more since 5 for device 2, the last at 7"));
}

// Rows as the groups give them: integers by attribute id, or texts.
mgr::Row RowOf(std::map<std::int32_t, std::variant<std::int64_t, std::string>> values) {
  mgr::Row row;
  for (const auto& [id, content] : values) {
    mgr::Value value;
    value.attribute = id;
    if (const auto* number = std::get_if<std::int64_t>(&content)) {
      value.kind = mgr::Value::Kind::kInteger;
      value.integer = *number;
    } else {
      value.kind = mgr::Value::Kind::kText;
      value.type = mgr::DataType::kDisplayString;
      value.text = std::get<std::string>(content);
    }
    row.values.push_back(value);
  }
  return row;
}

// The address Scsi11:28:10 is three hexadecimal texts turned into decimal: controller port " B" is
// 11, target "1C" is 28 and logical unit " A" is 10. The padding is part of the input: leading
// spaces must not upset the numbers, and trailing ones must be gone from vendor and serial.
TEST(JoinDevicesTest, AddressComesThroughTheAssociationsInHexadecimal) {
  DeviceRows rows;
  // Device 3 on unit 5 and state 6; its port 20 (target 0x1C) connects to controller port 21
  // (port number 0x0B); its logical unit is 0x0A.
  rows.devices[3] = RowOf({{1, 3}, {2, 3}, {6, std::string(" A")}, {8, 1000000}, {15, 5}, {16, 6}});
  rows.units[5] = RowOf(
      {{1, 5}, {4, std::string("VARNELL ")}, {5, std::string("VD-1 ")}, {7, std::string("SN9 ")}});
  rows.ports[20] = RowOf({{1, 20}, {7, std::string("1C")}});
  rows.ports[21] = RowOf({{1, 21}, {7, std::string(" B")}});
  // Attributes 3 and 4 name one end of a link and 5 and 6 the other, each as a kind and a row id.
  // So (1, 3) to (2, 20) ties device 3 to port 20, and (2, 20) to (2, 21) ties that port to the
  // controller's.
  rows.associations[1] = RowOf({{1, 1}, {3, 1}, {4, 3}, {5, 2}, {6, 20}});
  rows.associations[2] = RowOf({{1, 2}, {3, 2}, {4, 20}, {5, 2}, {6, 21}});
  rows.states[6] = RowOf({{1, 6}, {11, 5}});
  // Device 4 has neither unit, port nor state row, and monitoring switched off.
  rows.devices[4] = RowOf({{1, 4}, {2, 9}, {6, std::string(" 0")}, {15, 99}, {16, 98}});
  // This row alone gives "off", as the state row 98 that device 4 points to does not exist. Device
  // 3 is the opposite case, with a state row and no control row.
  rows.controls[4] = RowOf({{1, 4}, {3, 0}});

  std::vector<Device> devices = JoinDevices(1, mgr::ComponentInfo{}, rows);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].address, "Scsi11:28:10");
  EXPECT_EQ(devices[0].vendor, "VARNELL");
  EXPECT_EQ(devices[0].serial, "SN9");
  EXPECT_EQ(devices[0].monitoring, "on");  // from the state row, with no control row
  EXPECT_EQ(devices[0].failure_predicted, true);
  EXPECT_EQ(devices[0].Label(), "3 (Scsi11:28:10, SN9)");
  EXPECT_EQ(devices[1].address, "");
  EXPECT_EQ(devices[1].vendor, "");
  EXPECT_EQ(devices[1].monitoring, "off");
  // Without a state row the answer is empty rather than false, so a device that gave no state is
  // not passed off as one with no failure predicted.
  EXPECT_EQ(devices[1].failure_predicted, std::nullopt);
  EXPECT_EQ(devices[1].Label(), "4");
}

// One dmisl and one trivial_ci serve the whole suite, so stored events and installed components
// outlive the test that made them. The event listing test counts exact lines and has to run before
// the follow test, which stores events for devices 7 and 8.
class DmictlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    state_ = new fs::path(environment->directory());
    daemon_ = new sl::testing::Child(sl::testing::Spawn({"dmisl"}));
    // The socket appears some time after the spawn. Up to 2000 tries, 5 ms apart, allow about ten
    // seconds for it to accept a connection; trivial_ci starts after that because it needs the
    // service to install into.
    for (int i = 0; i < 2000; ++i) {
      int error = 0;
      if (sl::wire::ConnectUnix(sl::wire::SocketPath(*state_), &error).valid()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ci_ = new sl::testing::Child(sl::testing::Spawn({"trivial_ci"}));
    // Reading both lines holds the tests back until component 1 is installed and its
    // instrumentation registered; a request sent earlier could find nothing to answer it.
    sl::testing::ReadLine(*ci_);  // installed 1
    sl::testing::ReadLine(*ci_);  // registered H
  }

  static void TearDownTestSuite() {
    for (sl::testing::Child* child : {ci_, daemon_}) {
      ::kill(child->pid, SIGKILL);
      sl::testing::Wait(*child);
      delete child;
    }
    delete state_;
  }

  // Sends one event of component 1 to dmisl over a connection of its own. A failed ASSERT returns
  // from this function alone: the calling test is marked as failed but goes on.
  static void Indicate(std::uint32_t device, std::uint32_t severity) {
    std::string why;
    auto client = sl::wire::Client::Connect(*state_, {}, &why);
    ASSERT_TRUE(client) << why;
    json reply;
    ASSERT_TRUE(client->Call(
        {{"op", "indicate"},
         {"raw", sl::wire::ToHex(sl::testing::SampleIndication(1, device, severity, 0))}},
        &reply, &why))
        << why;
  }

  // Null until SetUpTestSuite fills them, and deleted in TearDownTestSuite. The directory cannot
  // be read in the initializers below, which run before the environment is set up.
  static fs::path* state_;
  static sl::testing::Child* daemon_;
  static sl::testing::Child* ci_;
};

fs::path* DmictlTest::state_ = nullptr;
sl::testing::Child* DmictlTest::daemon_ = nullptr;
sl::testing::Child* DmictlTest::ci_ = nullptr;

// The words after the command are the component, the group, the key if the group has one, then the
// attribute: `get 1 5 2 8` asks row 2 of group 5 for attribute 8, while `get 1 1 6` asks group 1,
// which has no key, for attribute 6. Group 5 ends at key 3, so --next 3 finds no row.
TEST_F(DmictlTest, TextForPeople) {
  const struct {
    std::vector<std::string> arguments;
    int code;
    const char* expected;  // in standard output, or in standard error when the code is 1
  } cases[] = {
      {{"get", "1", "5", "2", "8"}, 0, "8 Capacity (integer64) = 17179869184\n"},
      {{"get", "1", "1", "6"}, 0, "= 7 (This component exists, and is functioning correctly)"},
      {{"row", "1", "5", "--first"}, 0, "8   Capacity                 integer64      8589934592"},
      {{"row", "1", "5", "--next", "3"}, 1, "266 (0x10a) row not found"},
      {{"get", "1", "99", "1"}, 1, "260 (0x104) group not found"},
      {{"table", "1", "6"}, 0, "(no rows)"},
      {{"table", "1", "99"}, 1, "component 1 has no group 99"},
      {{"attributes", "1", "15"}, 0, "4   Poll Interval"},
      {{"components"}, 0, "groups 1-15"},
      {{"install", "/"}, 1, "cannot read /: it is not a regular file; give the MIF file's path"},
      // A set that left out its value reads as one without its key.
      {{"set", "1", "15", "1", "4"},
       2,
       "group 15 (Prediction Control) has a key of 1 value: give the component id, the group, "
       "the key, the attribute and the value"},
      {{"reserve", "1", "1", "2", "1", "5"},
       2,
       "has no key: give the component id, the group, the attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    Ran ran = Dmictl(c.arguments);
    EXPECT_EQ(ran.code, c.code) << ran.out << ran.err;
    EXPECT_THAT(c.code == 0 ? ran.out : ran.err, HasSubstr(c.expected));
  }
}

TEST_F(DmictlTest, JsonDocumentsCarryTheFormatVersion) {
  Ran get = Dmictl({"--json", "get", "1", "5", "3", "2"});
  ASSERT_EQ(get.code, 0) << get.err;
  json value = json::parse(get.out);
  EXPECT_EQ(value["format_version"], 1);
  EXPECT_EQ(value["name"], "Device Type");
  EXPECT_EQ(value["value"], 1);
  EXPECT_FALSE(value.contains("raw"));
  // The raw form is the value's bytes in hexadecimal: 1 as four bytes, the lowest first.
  EXPECT_EQ(json::parse(Dmictl({"--json", "--raw", "get", "1", "5", "3", "2"}).out)["raw"],
            "01000000");

  // A table streams row by row, yet reads as one document; names come once per group.
  Ran table = Dmictl({"--json", "table", "1", "5"});
  ASSERT_EQ(table.code, 0) << table.err;
  json document = json::parse(table.out);
  EXPECT_EQ(document["format_version"], 1);
  EXPECT_EQ(document["status"], 0);
  ASSERT_EQ(document["rows"].size(), 3u);
  EXPECT_EQ(document["rows"][2]["key"], json::array({3}));
  EXPECT_EQ(document["rows"][2]["values"].size(), 16u);
  EXPECT_FALSE(document["rows"][0]["values"][0].contains("name"));
  EXPECT_EQ(document["attributes"][7]["name"], "Capacity");

  Ran show = Dmictl({"--json", "show", "1"});
  json shown = json::parse(show.out);
  EXPECT_EQ(shown["groups"].size(), 15u);

  Ran missing = Dmictl({"--json", "row", "1", "5", "9"});
  EXPECT_EQ(missing.code, 1);
  json error = json::parse(missing.out);
  EXPECT_EQ(error["format_version"], 1);
  EXPECT_EQ(error["status"], 266);
  EXPECT_EQ(error["status_name"], "row not found");
}

// The history becomes device 2 three times, then device 3. Folded, that is the heading, one line
// for each device and a closing count of 2. With --all it is the heading and four events, so 5
// lines; JSON has neither heading nor folding, so 4.
TEST_F(DmictlTest, EventsNameTheDeviceAndFoldRepeats) {
  for (int i = 0; i < 3; ++i) Indicate(2, 32);
  Indicate(3, 32);

  Ran folded = Dmictl({"events"});
  ASSERT_EQ(folded.code, 0) << folded.err;
  std::vector<std::string> lines;
  std::istringstream text(folded.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << folded.out;  // heading, two devices, one count
  EXPECT_THAT(lines[0], HasSubstr("DEVICE"));
  // The sample instrumentation has no units or ports, so devices go by their number alone.
  EXPECT_THAT(lines[1], HasSubstr("          1  2      "));
  EXPECT_THAT(lines[1], HasSubstr("32 Non-Recoverable  4 Self Monitor Warning"));
  EXPECT_THAT(lines[2], HasSubstr("          1  3      "));
  EXPECT_TRUE(std::regex_search(
      lines[3], std::regex(R"(^\.\.\. 2 more since \d\d:\d\d:\d\d for 2, the last at \d\d:)")))
      << lines[3];

  Ran all = Dmictl({"events", "--all"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 5);

  Ran as_json = Dmictl({"--json", "events"});
  std::istringstream json_lines(as_json.out);
  int count = 0;
  for (std::string line; std::getline(json_lines, line); ++count) {
    json event = json::parse(line);
    EXPECT_EQ(event["format_version"], 1);
    EXPECT_TRUE(std::regex_match(event["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_TRUE(event["time_ms"].is_number_integer());
    EXPECT_TRUE(event["device"].is_object()) << line;
  }
  EXPECT_EQ(count, 4);

  // A listing is of the newest events unless it is told where to begin.
  Ran newest = Dmictl({"--json", "events", "--limit", "2"});
  // With events 1 to 4 stored, --limit 2 alone starts from 4 - 2 + 1 = 3 and lists events 3 and 4,
  // of devices 2 and 3. From 1 it lists events 1 and 2, both of device 2.
  Ran oldest = Dmictl({"--json", "events", "--limit", "2", "--from", "1"});
  std::vector<std::int64_t> newest_rows, oldest_rows;
  for (auto [ran, rows] : {std::pair{&newest, &newest_rows}, std::pair{&oldest, &oldest_rows}}) {
    ASSERT_EQ(ran->code, 0) << ran->err;
    std::istringstream lines_of(ran->out);
    for (std::string line; std::getline(lines_of, line);) {
      rows->push_back(json::parse(line)["row_key"].get<std::int64_t>());
    }
  }
  EXPECT_EQ(newest_rows, (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(oldest_rows, (std::vector<std::int64_t>{2, 2}));
}

// Component 2 is installed here from a MIF file, with no instrumentation behind it. The same error
// from six of its groups has to come out as one line, and since the whole of standard error is
// compared, the order of the groups counts too.
TEST_F(DmictlTest, HealthSaysOnceThatNothingInstrumentsAComponent) {
  Ran installed = Dmictl({"install", "c:\\dmi\\varnell\\varorsa.mif"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  ASSERT_EQ(installed.out, "installed component 2\n");
  Ran health = Dmictl({"health"});
  EXPECT_EQ(health.code, 1) << health.err;
  EXPECT_EQ(health.err,
            "dmictl: could not ask component 2 groups 5, 4, 9, 11, 14, 15: 267 (0x10b) direct "
            "interface not registered; its instrumentation is not running: start it (it "
            "registers as it starts)\n");
  // Takes component 2 out of the shared service again, so that later tests do not meet it.
  EXPECT_EQ(Dmictl({"uninstall", "2"}).code, 0);
}

// Component 7 is not installed, so its lookup fails and becomes the one entry of could_not_ask.
// The message about a missing storage devices group is not added on top, as it is meant for an
// empty list.
TEST_F(DmictlTest, HealthWithNothingToAskIsNoAllClear) {
  Ran ran = Dmictl({"--json", "health", "7"});
  EXPECT_EQ(ran.code, 1);
  json document = json::parse(ran.out);
  EXPECT_EQ(document["exit_status"], 1);
  EXPECT_EQ(document["devices"], json::array());
  ASSERT_EQ(document["could_not_ask"].size(), 1u);
  EXPECT_THAT(ran.err, HasSubstr("could not ask component 7: 258 (0x102) component not found"));
}

TEST_F(DmictlTest, FollowingCountsRepeatsUntilAnotherKindComes) {
  sl::testing::Child follower = sl::testing::Spawn({"dmictl", "events", "--follow"});
  // The heading comes once the follower is subscribed; the history (of the tests before this
  // one in the same process) follows it. Rows 7 and 8 are devices no test has.
  EXPECT_THAT(sl::testing::ReadLine(follower), HasSubstr("DEVICE"));
  Indicate(7, 32);
  Indicate(7, 32);
  Indicate(7, 32);
  Indicate(8, 32);
  std::string line;
  // Passes over the history lines until the first event of device 7; the bound turns a row that
  // does not come into a failed check below.
  for (int i = 0; i < 20 && line.find("row 7 of") == std::string::npos; ++i) {
    line = sl::testing::ReadLine(follower);
  }
  EXPECT_THAT(line, HasSubstr("row 7 of VARNELL|Storage Devices|001"));
  // Of device 7's three events one was shown and two counted. Device 8 is a kind the follower has
  // not met, so the count comes out just before its line instead of waiting for the ten minutes to
  // pass.
  EXPECT_THAT(sl::testing::ReadLine(follower), HasSubstr("... 2 more since "));
  EXPECT_THAT(sl::testing::ReadLine(follower), HasSubstr("row 8 of"));
  // Repeats still counted when Ctrl+C comes are shown before the end.
  Indicate(8, 32);
  Indicate(8, 32);
  ::kill(follower.pid, SIGINT);
  // After SIGINT the follower still takes the events that have already come, prints their count,
  // then raises the signal again with its default action. Wait reports that end the way a shell
  // does, as 128 + 2 = 130.
  EXPECT_THAT(sl::testing::ReadLine(follower), HasSubstr("... 2 more since "));
  EXPECT_EQ(sl::testing::Wait(follower), 128 + SIGINT);
}

}  // namespace
}  // namespace dmictl
