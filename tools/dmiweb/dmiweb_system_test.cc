// dmiweb as a user meets it, in front of the real dmisl and service on the default machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "servicelayer/manager/manager.h"
#include "tools/dmiweb/testing/web_under_test.h"

namespace dmiweb_testing {
namespace {

using ::testing::HasSubstr;

// Ids are appended to this path: "/2" names the Storage of controller 2, and "/2/Drives/4" the
// Drive of device 4 below it.
constexpr const char* kStorage = "/redfish/v1/Systems/1/Storage";

// The rows of one group of `dmictl --json show 1`, each as attribute name -> value.
using Rows = std::vector<std::map<std::string, json>>;
// The values of a row carry only attribute ids; the group's attribute list gives the names, so the
// two are joined here and the tests can ask for "Device Index" instead of a number. A group
// without rows still gets an empty entry, and a caller's groups[n] makes an empty one for a group
// that was not shown.
std::map<int, Rows> ShowByGroup(const json& show) {
  std::map<int, Rows> groups;
  for (const json& group : show["groups"]) {
    std::map<int, std::string> names;
    for (const json& attribute : group["attributes"]) names[attribute["id"]] = attribute["name"];
    Rows& rows = groups[group.value("group", 0)];
    for (const json& row : group.value("rows", json::array())) {
      std::map<std::string, json> values;
      for (const json& value : row["values"]) {
        // An attribute shown without a value is kept as null, so that at() in the tests still
        // finds its name instead of throwing.
        values[names[value["id"].get<int>()]] = value.value("value", json());
      }
      rows.push_back(std::move(values));
    }
  }
  return groups;
}

// Strips spaces only, at both ends; a blank string and anything that is not a string give an empty
// one. For "  VD 1 " the first other character is at 2 and the last at 5, so 5 - 2 + 1 = 4
// characters are kept: "VD 1".
std::string Trimmed(const json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// Turns a text attribute of dmictl into what the Redfish property has to be: the trimmed text, or
// null when nothing is left. An empty string in the answer therefore fails the comparison.
json TextOrNull(const json& value) {
  std::string text = Trimmed(value);
  return text.empty() ? json() : json(text);
}

// A machine of one adapter with one disk, whose product and serial lines are `unit`.
void WriteOneDiskMachine(const std::filesystem::path& path, const std::string& unit) {
  std::ofstream(path) << R"(drives = ["C"]

[[port]]
number = 0
driver = "varmini"

[port.adapter]
chip_id = 0x3C
chip_revision = 0x02
max_rate = 20
data_width = 8
driver_version = "varmini-1.05.00"
targets = [{ id = 0, period = 48, width = 8 }]

[[port.unit]]
target = 0
vendor = "VARNELL"
revision = "2.10"
blocks = 131072
names = ["PhysicalDrive0"]
exceptions = { dexcpt = true, mrie = 0 }
)" << unit << "\n";
}

// Sets the predicting disk's poll interval to -1 as another manager would (no event comes).
testing::AssertionResult StopPredictionByAnotherManager(const e2e::SystemUnderTest& system) {
  ntorsa::manager::Session::Options options;
  options.state_directory = system.state();
  options.timeout = std::chrono::milliseconds(30000);
  auto session = ntorsa::manager::Session::Connect(options);
  if (!session) return testing::AssertionFailure() << session.error().Text();
  auto set = (*session)->Set(1, 15, {std::int64_t{kPredictingDevice}}, 4, std::int64_t{-1});
  if (!set) return testing::AssertionFailure() << set.error().Text();
  return testing::AssertionSuccess();
}

// Tests of dmiweb with its ordinary settings. GoogleTest builds a new fixture for each test, so
// each one starts its own system and sets made in one do not reach another. Tests that need other
// arguments hold a WebUnderTest themselves.
class DmiwebSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A long refresh interval: the picture changes only after events and sets, which makes
    // the count of walks something a test can reason about.
    ASSERT_TRUE(web_.Start({"--refresh", "600"})) << web_.Logs();
  }

  // Every Drive, by its id, through the storage collection.
  std::map<int, json> Drives() {
    // Follows the @odata.id links instead of building the paths, so a wrong link fails here. The
    // checks are EXPECTs because a function that returns a value cannot use ASSERT; after a failed
    // request the map comes out short, which the callers' own checks then meet.
    std::map<int, json> drives;
    json collection;
    EXPECT_EQ(web_.Get(kStorage, web_.read_token(), &collection), 200);
    for (const json& member : collection["Members"]) {
      json storage;
      EXPECT_EQ(web_.Get(member["@odata.id"], web_.read_token(), &storage), 200);
      for (const json& link : storage["Drives"]) {
        json drive;
        EXPECT_EQ(web_.Get(link["@odata.id"], web_.read_token(), &drive), 200);
        // Redfish ids are strings, the device indexes of dmictl are numbers; the conversion lets
        // callers look a Drive up by device index. A Drive met twice takes one entry, so the size
        // counts distinct ids.
        drives[std::stoi(drive["Id"].get<std::string>())] = drive;
      }
    }
    return drives;
  }

  // The value of the first sample of `name` whose label `label` is `value` (any, when empty).
  json Metric(const std::string& name, const std::string& label = "",
              const std::string& value = "") {
    // Scrapes anew at each call. Null stands for a failed request, a text that does not parse and
    // a series that is not there; it equals no number, so a WaitFor around a comparison with a
    // number simply tries again.
    auto client = web_.Client();
    auto result = client->Get("/metrics", {{"Authorization", "Bearer " + web_.read_token()}});
    if (!result) return json();
    std::vector<Sample> samples;
    std::string why;
    if (!ParseMetrics(result->body, &samples, &why)) return json();
    for (const Sample& sample : samples) {
      if (sample.name == name && (label.empty() || sample.Label(label) == value)) {
        return sample.value;
      }
    }
    return json();
  }

  WebUnderTest web_;
};

TEST_F(DmiwebSystemTest, DrivesAndStoragesAnswerWhatTheGroupsHold) {
  auto shown = web_.system().Dmictl({"show", "1"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  auto groups = ShowByGroup(json::parse(shown.out));
  std::map<std::int64_t, std::map<std::string, json>> units, states;
  for (const auto& row : groups[4]) units[row.at("Unit Index").get<std::int64_t>()] = row;
  for (const auto& row : groups[14]) states[row.at("State Index").get<std::int64_t>()] = row;

  json collection;
  ASSERT_EQ(web_.Get(kStorage, web_.read_token(), &collection), 200);
  EXPECT_EQ(collection["Members@odata.count"], groups[7].size());

  auto drives = Drives();
  ASSERT_EQ(drives.size(), groups[5].size()) << "every device is a Drive of one Storage";
  for (const auto& device : groups[5]) {
    int id = device.at("Device Index").get<int>();
    SCOPED_TRACE("device " + std::to_string(id));
    ASSERT_TRUE(drives.count(id));
    const json& drive = drives[id];
    const auto& unit = units.at(device.at("Storage Unit Index").get<std::int64_t>());
    const auto& state = states.at(device.at("Operational State Index").get<std::int64_t>());
    EXPECT_EQ(drive["Manufacturer"], TextOrNull(unit.at("Manufacturer")));
    EXPECT_EQ(drive["Model"], TextOrNull(unit.at("Product")));
    EXPECT_EQ(drive["SerialNumber"], TextOrNull(unit.at("Serial Number")));
    std::int64_t capacity = device.at("Capacity").get<std::int64_t>();
    EXPECT_EQ(drive["CapacityBytes"], capacity > 0 ? json(capacity) : json());
    std::int64_t block = device.at("Block Size").get<std::int64_t>();
    EXPECT_EQ(drive["BlockSizeBytes"], block > 0 ? json(block) : json());
    EXPECT_EQ(drive["Protocol"], "OEM");
    EXPECT_EQ(drive["Oem"]["Varnell"]["Protocol"], "SCSI");
    EXPECT_EQ(drive["MediaType"], device.at("Device Type") == 3 ? json("HDD") : json());
    bool predicted = state.at("Failure Prediction Status") == 5;
    EXPECT_EQ(drive["FailurePredicted"], predicted);
    EXPECT_EQ(drive["Status"]["Health"], predicted ? "Critical" : "OK");
    EXPECT_EQ(drive["Status"]["State"],
              device.at("Media State") == 0 ? "StandbyOffline" : "Enabled");
  }
}

// Every Storage's controller and ports, and every Drive's links, against groups 7, 9, 11, 13.
TEST_F(DmiwebSystemTest, StoragesAndLinksFollowTheAssociations) {
  auto shown = web_.system().Dmictl({"show", "1"});
  ASSERT_EQ(shown.exit_status, 0) << shown.err;
  auto groups = ShowByGroup(json::parse(shown.out));
  // Indexes are compared as 64-bit integers throughout, so that keys built from different groups
  // match in type.
  auto number = [](const json& value) { return value.get<std::int64_t>(); };
  std::map<std::int64_t, std::map<std::string, json>> ports, connections;
  for (const auto& row : groups[9]) ports[number(row.at("Port Index"))] = row;
  for (const auto& row : groups[13]) connections[number(row.at("Connection Index"))] = row;
  // From (type, index) to the associations that start there.
  std::multimap<std::pair<std::int64_t, std::int64_t>, std::map<std::string, json>> from;
  // A multimap, because a controller may start several associations, one for each of its ports.
  // The key needs the object type beside the index: controller 1 and device 1 share an index and
  // would otherwise be mixed up.
  for (const auto& row : groups[11]) {
    from.emplace(
        std::make_pair(number(row.at("From Object Type")), number(row.at("From Object Index"))),
        row);
  }
  // The object types as the From Object Type of group 11 gives them. The associations are followed
  // from controller to its ports, from device to its port, and from that port to the port on the
  // controller's side.
  constexpr std::int64_t kController = 0, kDevice = 1, kPort = 2;

  // Filled by the loop over the controllers and read by the loop over the Drives, which is why the
  // controllers have to come first.
  std::map<std::int64_t, std::int64_t> scsi_port_of;  // controller -> its SCSI port
  for (const auto& row : groups[7]) {
    std::int64_t id = number(row.at("Controller Index"));
    SCOPED_TRACE("controller " + std::to_string(id));
    json storage;
    ASSERT_EQ(
        web_.Get(std::string(kStorage) + "/" + std::to_string(id), web_.read_token(), &storage),
        200);
    const json& controller = storage["StorageControllers"][0];
    EXPECT_EQ(controller["Model"], TextOrNull(row.at("Model")));
    EXPECT_EQ(controller["FirmwareVersion"], TextOrNull(row.at("Controller Version")));
    // The ports the associations give to this controller. They are compared as a set with the
    // ports shown, so a missing port and a foreign one both fail, whatever the order.
    std::set<std::int64_t> own;
    auto [begin, end] = from.equal_range({kController, id});
    for (auto it = begin; it != end; ++it) own.insert(number(it->second.at("To Object Index")));
    std::set<std::int64_t> shown_ports;
    for (const json& port : controller["Oem"]["Varnell"]["Ports"]) {
      std::int64_t port_id = std::stoll(port["Id"].get<std::string>());
      shown_ports.insert(port_id);
      const auto& group9 = ports.at(port_id);
      EXPECT_EQ(port["DataWidthBits"], group9.at("Data Width"));
      EXPECT_EQ(port["MaxRateMBps"], group9.at("Maximum Rate"));
      EXPECT_EQ(port["Address"], TextOrNull(group9.at("Address")));
      // The controller's speed is that of its port of kind 9, turned from megabytes into gigabits
      // a second: a maximum rate of 160 gives 160 * 8 / 1000.0 = 1.28. The divisor is a double,
      // since an integer one would cut this to 1.
      if (group9.at("Port Kind") == 9) {
        scsi_port_of[id] = port_id;
        EXPECT_DOUBLE_EQ(controller["SpeedGbps"].get<double>(),
                         number(group9.at("Maximum Rate")) * 8 / 1000.0);
      }
    }
    EXPECT_EQ(shown_ports, own);
  }

  for (const auto& [id, drive] : Drives()) {
    SCOPED_TRACE("device " + std::to_string(id));
    // From the device to its own port, from there to the port at the other end, and from that one
    // to the controller that owns it. Each step is asserted, because the next one dereferences the
    // iterator. One association is taken at each step, so a device is expected to have a single
    // port.
    auto device_port = from.find({kDevice, id});
    ASSERT_NE(device_port, from.end());
    std::int64_t port_id = number(device_port->second.at("To Object Index"));
    auto link = from.find({kPort, port_id});
    ASSERT_NE(link, from.end());
    std::int64_t controller_port = number(link->second.at("To Object Index"));
    std::int64_t controller = 0;
    // The map leads from controller to port, and the way back is needed here, so it is searched by
    // value.
    for (const auto& [owner, scsi] : scsi_port_of) {
      if (scsi == controller_port) controller = owner;
    }
    EXPECT_EQ(drive["Links"]["Storage"]["@odata.id"],
              std::string(kStorage) + "/" + std::to_string(controller));
    const json& port = drive["Links"]["Oem"]["Varnell"]["Port"];
    EXPECT_EQ(port["Id"], std::to_string(port_id));
    EXPECT_EQ(port["ControllerPort"], std::to_string(controller_port));
    EXPECT_EQ(port["Address"], TextOrNull(ports.at(port_id).at("Address")));
    // The transfer rate belongs to the association between the two ports, not to a port: group 9
    // has only the maximum rate of a port, while the connection with the same index as the
    // association holds the rate and width of this link.
    auto connection = connections.find(number(link->second.at("Association Index")));
    ASSERT_NE(connection, connections.end());
    EXPECT_EQ(port["TransferRateMBps"], connection->second.at("Transfer Rate"));
    EXPECT_EQ(port["DataWidthBits"], connection->second.at("Data Width"));
  }
}

// The same links as above for one known device, with the values written out instead of derived
// from dmictl's tables, so that a mistake in following the associations cannot hide in the
// expected values.
TEST_F(DmiwebSystemTest, TheDriveLinksToItsControllerAndPort) {
  // Device 4 of the default machine is target 0 behind the second controller, 16 bits wide.
  json drive;
  ASSERT_EQ(web_.Get(std::string(kStorage) + "/2/Drives/4", web_.read_token(), &drive), 200);
  EXPECT_EQ(drive["Links"]["Storage"]["@odata.id"], std::string(kStorage) + "/2");
  const json& port = drive["Links"]["Oem"]["Varnell"]["Port"];
  EXPECT_EQ(port["Address"], "0");
  EXPECT_EQ(port["DataWidthBits"], 16);
  json storage;
  ASSERT_EQ(web_.Get(std::string(kStorage) + "/2", web_.read_token(), &storage), 200);
  const json& controller = storage["StorageControllers"][0];
  EXPECT_EQ(controller["Model"], "Varnell VQ-6800U");
  // The Drive names its controller's port only by id; that id has to be one of the ports the
  // linked Storage lists, or a client could not follow it.
  bool has_port = false;
  for (const json& own : controller["Oem"]["Varnell"]["Ports"]) {
    if (own["Id"] == port["ControllerPort"]) has_port = true;
  }
  EXPECT_TRUE(has_port) << storage.dump(2);
  // The same drive is not found under another Storage.
  EXPECT_EQ(web_.Get(std::string(kStorage) + "/1/Drives/4", web_.read_token()), 404);
}

TEST_F(DmiwebSystemTest, ThePredictingDiskTurnsCriticalWhenItsEventComes) {
  std::string drive_path = "/redfish/v1/Chassis/1/Drives/" + std::to_string(kPredictingDevice);
  json drive;
  ASSERT_EQ(web_.Get(drive_path, web_.read_token(), &drive), 200);
  ASSERT_EQ(drive["FailurePredicted"], false);
  json before = Metric("ntorsa_events_total", "severity", "Non-Recoverable");

  // Follow the live stream while the disk is let loose: poll it on every tick.
  std::atomic<bool> saw_event{false};
  std::thread stream([&] {
    auto client = web_.Client();
    client->Get("/redfish/v1/EventService/SSE", {{"Authorization", "Bearer " + web_.read_token()}},
                [&](const char* data, std::size_t size) {
                  if (std::string(data, size).find("event: Event") != std::string::npos) {
                    saw_event = true;
                  }
                  return !saw_event.load();
                });
  });
  json answer;
  ASSERT_EQ(web_.Patch(drive_path, web_.write_token(),
                       R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":1}}}})", &answer),
            200)
      << answer.dump();
  EXPECT_EQ(answer["Oem"]["Varnell"]["PredictionControl"]["PollInterval"], 1);

  EXPECT_TRUE(e2e::WaitFor([&] {
    json now;
    return web_.Get(drive_path, web_.read_token(), &now) == 200 &&
           now["FailurePredicted"] == true && now["Status"]["Health"] == "Critical";
  })) << web_.Logs();
  EXPECT_TRUE(e2e::WaitFor([&] { return saw_event.load(); }));
  stream.join();
  EXPECT_EQ(Metric("ntorsa_device_failure_predicted", "device", "1"), 1);
  EXPECT_GT(Metric("ntorsa_events_total", "severity", "Non-Recoverable"), before);

  json events;
  ASSERT_EQ(web_.Get("/redfish/v1/EventService/Events?limit=1", web_.read_token(), &events), 200);
  ASSERT_EQ(events["Members"].size(), 1u);
  const json& record = events["Members"][0]["Events"][0];
  EXPECT_EQ(record["OriginOfCondition"]["@odata.id"], drive_path);
  EXPECT_EQ(record["Severity"], "Critical");
  EXPECT_EQ(record["Oem"]["Varnell"]["DmiSeverity"], 32);
  EXPECT_EQ(Metric("ntorsa_device_failure_prediction_test", "device", "1"), 0) << "a real one";

  // A test prediction, asked of another disk through its mode, is told from the real one.
  const std::string other = std::string(kStorage) + "/2/Drives/4";
  ASSERT_EQ(web_.Patch(other, web_.write_token(),
                       R"({"Oem":{"Varnell":{"PredictionControl":{"PredictionMode":2,)"
                       R"("PollInterval":1}}}})",
                       &answer),
            200)
      << answer.dump();
  EXPECT_TRUE(e2e::WaitFor([&] {
    return Metric("ntorsa_device_failure_prediction_test", "device", "4") == 1;
  })) << web_.Logs();
  EXPECT_EQ(Metric("ntorsa_device_failure_predicted", "device", "4"), 1);
  EXPECT_EQ(Metric("ntorsa_device_failure_prediction_test", "device", "1"), 0);
}

// The newest sequence number of the Service Layer's history (every event there is the
// component's: the default machine has one).
std::int64_t LastSequence(const e2e::SystemUnderTest& system) {
  // dmictl prints one JSON object a line. Lines that are not JSON are passed over, as the parser
  // is told not to throw, and a last line without a newline is still read. The result is 0 when
  // there is no event yet.
  auto listed = system.Dmictl({"events", "--all", "--limit", "100000"});
  std::int64_t last = 0;
  std::size_t start = 0;
  while (start < listed.out.size()) {
    std::size_t end = listed.out.find('\n', start);
    if (end == std::string::npos) end = listed.out.size();
    json line = json::parse(listed.out.substr(start, end - start), nullptr, false);
    if (line.is_object()) last = std::max(last, line.value("sequence", std::int64_t{0}));
    start = end + 1;
  }
  return last;
}

// Indications lost for good (here three that dmisl refuses, from an instrumentation's process
// beside the service) are a counter of the picture, and said in the overview the page shows.
TEST_F(DmiwebSystemTest, IndicationsLostAreCountedInTheMetricsAndTheOverview) {
  EXPECT_EQ(Metric("ntorsa_indications_lost_total"), 0);
  auto probe = ntorsa_testing::RunProgram({INDICATE_PROBE, "3", "--refused", "--start"});
  EXPECT_EQ(probe.out, "taken 1 0\ntaken 2 0\ntaken 3 0\nreleased 3\n") << probe.err;
  // The next walk (after the disk's next event) carries the count.
  auto interval = [&](const char* value) {
    return web_.system()
               .Dmictl({"set", "1", "15", std::to_string(kPredictingDevice), "4", value})
               .exit_status == 0;
  };
  ASSERT_TRUE(interval("1"));
  EXPECT_TRUE(e2e::WaitFor([&] { return Metric("ntorsa_indications_lost_total") == 3; }))
      << web_.Logs();
  ASSERT_TRUE(interval("1000000"));
  json overview;
  EXPECT_EQ(web_.Get("/dmiweb/overview", web_.read_token(), &overview), 200);
  EXPECT_EQ(overview["indicationsLost"], 3);
  EXPECT_EQ(overview["alertsLost"], 0);  // the world has no alert library
  EXPECT_EQ(Metric("ntorsa_alerts_lost_total"), 0);
  EXPECT_THAT(web_.system().DmictlText({"health", "1"}).out,
              HasSubstr("\ncomponent 1: 3 indications lost, never stored as events\n"));
}

// dmiweb runs on while dmisl is stopped and started, so its counter carries over. Afterwards it
// has to equal the newest sequence number again: an event read twice after the reconnection would
// make it larger, one lost in the gap smaller.
TEST_F(DmiwebSystemTest, EventsAreCountedOnceAcrossARestartOfTheServiceLayer) {
  // Sets the poll interval of the predicting disk: "1" makes events come quickly, "1000000" all
  // but stops them. The result is false while dmictl cannot make the set, which lets the test
  // repeat it after the restart.
  auto let_loose = [&](const char* interval) {
    return web_.system()
               .Dmictl({"set", "1", "15", std::to_string(kPredictingDevice), "4", interval})
               .exit_status == 0;
  };
  auto counted = [&] { return Metric("ntorsa_events_total", "severity", "Non-Recoverable"); };
  ASSERT_TRUE(let_loose("1"));
  ASSERT_TRUE(e2e::WaitFor([&] { return LastSequence(web_.system()) >= 2; }));
  // Slowed down before comparing; otherwise the history would keep growing between the scrape and
  // the call of dmictl, and the two numbers might never be seen equal.
  ASSERT_TRUE(let_loose("1000000"));
  EXPECT_TRUE(e2e::WaitFor([&] { return counted() == LastSequence(web_.system()); }))
      << counted() << " counted";

  ASSERT_EQ(web_.system().StopServiceLayer(), 0);
  ASSERT_TRUE(web_.system().StartServiceLayer());
  // The service registers again with the new Service Layer.
  ASSERT_TRUE(e2e::WaitFor([&] { return let_loose("1"); }));
  // Taken after the restart, so that the two further events waited for are certain to come through
  // the new Service Layer.
  std::int64_t before = LastSequence(web_.system());
  ASSERT_TRUE(e2e::WaitFor([&] { return LastSequence(web_.system()) >= before + 2; }));
  ASSERT_TRUE(let_loose("1000000"));
  EXPECT_TRUE(e2e::WaitFor([&] { return counted() == LastSequence(web_.system()); }))
      << counted() << " counted" << web_.Logs();
  // The picture is walked again through a new connection (within a second of a failure).
  EXPECT_TRUE(e2e::WaitFor([&] { return Metric("ntorsa_up") == 1; }));
}

// dmiweb keeps two events itself. Once number 5 exists, a page that starts at 1 lies outside those
// two, so it can only be answered from the history of the Service Layer.
TEST(DmiwebHistoryTest, EventsOlderThanThoseKeptComeFromTheServiceLayer) {
  WebUnderTest web;
  ASSERT_TRUE(web.Start({"--keep-events", "2"})) << web.Logs();
  ASSERT_EQ(web.system()
                .Dmictl({"set", "1", "15", std::to_string(kPredictingDevice), "4", "1"})
                .exit_status,
            0);
  // The sequence numbers of one page in the order they are listed; the order is part of what the
  // tests compare.
  auto sequences = [&](const std::string& query) {
    json events;
    std::vector<std::int64_t> out;
    EXPECT_EQ(web.Get("/redfish/v1/EventService/Events" + query, web.read_token(), &events), 200);
    for (const json& member : events["Members"]) {
      out.push_back(member["Events"][0]["Oem"]["Varnell"]["Sequence"]);
    }
    return out;
  };
  // dmiweb's own feed follows the Service Layer's pushes and may lag behind its history.
  ASSERT_TRUE(e2e::WaitFor([&] {
    auto newest = sequences("?limit=1");
    return !newest.empty() && newest[0] >= 5;
  }));
  EXPECT_EQ(sequences("?from=1&limit=3"), (std::vector<std::int64_t>{1, 2, 3}));
  // A full page links to the next one; the last page links nowhere.
  json page;
  ASSERT_EQ(web.Get("/redfish/v1/EventService/Events?from=1&limit=3", web.read_token(), &page),
            200);
  // The next page starts behind the last event of this one: from 1 with 3 a page, at 1 + 3 = 4.
  // The limit is carried along, so a client can follow the links without building a query.
  EXPECT_EQ(page["Members@odata.nextLink"], "/redfish/v1/EventService/Events?from=4&limit=3");
  // At least 5 and not exactly 5, because the disk is still polled on every tick and the history
  // grows during the test.
  EXPECT_GE(page["Members@odata.count"], 5) << "the count is of the whole history";
  ASSERT_EQ(web.Get(page["Members@odata.nextLink"], web.read_token(), &page), 200);
  EXPECT_EQ(page["Members"][0]["Events"][0]["Oem"]["Varnell"]["Sequence"], 4);
  // A start beyond the newest event is an empty page and not an error, so a client that polls for
  // the next number gets 200 until it exists.
  ASSERT_EQ(web.Get("/redfish/v1/EventService/Events?from=999999", web.read_token(), &page), 200);
  EXPECT_TRUE(page["Members"].empty());
  EXPECT_FALSE(page.contains("Members@odata.nextLink"));
  // Without a starting number the page holds the newest events, still in rising order. As number 5
  // was seen above, two of them start at 4 or later.
  auto newest = sequences("?limit=2");
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[1], newest[0] + 1);
  EXPECT_GE(newest[0], 4);
}

TEST_F(DmiwebSystemTest, MetricsPassPromtoolAndParse) {
  auto client = web_.Client();
  auto result = client->Get("/metrics", {{"Authorization", "Bearer " + web_.read_token()}});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200);
  EXPECT_THAT(result->get_header_value("Content-Type"), HasSubstr("version=0.0.4"));
  auto check = PromtoolCheck(result->body);
  EXPECT_EQ(check.exit_status, 0) << check.out << check.err << result->body;

  std::vector<Sample> samples;
  std::string why;
  ASSERT_TRUE(ParseMetrics(result->body, &samples, &why)) << why;
  std::set<std::string> info, predicted;
  std::set<std::string> severities;
  std::map<std::string, std::pair<std::string, std::string>> where;  // address and serial
  std::set<std::string> identity;
  for (const Sample& sample : samples) {
    if (sample.name == "ntorsa_device_info") {
      info.insert(sample.Label("device"));
      if (sample.Label("device") == "1") {
        EXPECT_EQ(sample.Label("vendor"), "VARNELL");
        EXPECT_EQ(sample.Label("product"), "VD-1080N");
        EXPECT_EQ(sample.Label("serial"), "VN9A00123");
      }
    }
    if (sample.name == "ntorsa_device_failure_predicted") {
      predicted.insert(sample.Label("device"));
      where[sample.Label("device")] = {sample.Label("address"), sample.Label("serial")};
    }
    if (sample.name == "ntorsa_events_total") severities.insert(sample.Label("severity"));
    if (sample.name == "ntorsa_build_info" || sample.name == "ntorsa_host_info") {
      identity.insert(sample.name + " " + sample.Label("version") + sample.Label("hostname"));
    }
  }
  EXPECT_EQ(info.size(), 9u);
  EXPECT_EQ(predicted, info);
  EXPECT_THAT(identity, ::testing::ElementsAre(::testing::StartsWith("ntorsa_build_info 1."),
                                               ::testing::StartsWith("ntorsa_host_info ")));
  // The series that alerts use name the device as dmictl health does.
  auto health = web_.system().Dmictl({"health"});
  json devices = json::parse(health.out, nullptr, false);
  ASSERT_TRUE(devices.is_object()) << health.out << health.err;
  for (const json& device : devices["devices"]) {
    auto id = std::to_string(device["device"].get<int>());
    EXPECT_EQ(where[id].first, device["address"].get<std::string>()) << id;
    const json& serial = device["serial"];
    EXPECT_EQ(where[id].second, serial.is_string() ? serial.get<std::string>() : "") << id;
  }
  EXPECT_TRUE(severities.count("Non-Recoverable") && severities.count("Critical"));
}

TEST_F(DmiwebSystemTest, ManyScrapesShareOneWalk) {
  // Reading the counter is a scrape too: this one, the hundred below and the last one all have to
  // be answered from one picture. It holds because the fixture's interval is long and nothing here
  // sets a value or causes an event.
  json walks_before = Metric("ntorsa_snapshot_walks_total");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(web_.Get("/metrics", web_.read_token()), 200);
  }
  EXPECT_EQ(Metric("ntorsa_snapshot_walks_total"), walks_before);
}

// The inventory's groups are kept from one walk for as long as the service stays registered;
// what changes at any time is walked at each refresh. Another manager's set (no event) shows
// within the refresh, and the service started anew on another machine is shown whole.
TEST(DmiwebInventoryTest, ALiveValueShowsWithinTheRefreshAndANewRegistrationWholly) {
  WebUnderTest web;
  ASSERT_TRUE(web.system().ok());
  ASSERT_TRUE(web.Start({"--refresh", "1"})) << web.Logs();
  auto scrape = [&] {
    std::vector<Sample> samples;
    auto result = web.Client()->Get("/metrics", {{"Authorization", "Bearer " + web.read_token()}});
    std::string why;
    if (!result || !ParseMetrics(result->body, &samples, &why)) samples.clear();
    return samples;
  };
  auto value = [&](const std::string& name, const std::string& device) {
    for (const Sample& sample : scrape()) {
      if (sample.name == name && sample.Label("device") == device) return json(sample.value);
    }
    return json();
  };
  auto products = [&] {
    std::multiset<std::string> found;
    for (const Sample& sample : scrape()) {
      if (sample.name == "ntorsa_device_info") found.insert(sample.Label("product"));
    }
    return found;
  };
  const std::string device = std::to_string(kPredictingDevice);
  ASSERT_EQ(value("ntorsa_device_prediction_stopped", device), 0);
  ASSERT_GT(products().size(), 1u);
  ASSERT_TRUE(StopPredictionByAnotherManager(web.system()));
  EXPECT_TRUE(e2e::WaitFor([&] { return value("ntorsa_device_prediction_stopped", device) == 1; }));

  ASSERT_EQ(web.system().StopService(SIGINT), 0) << web.system().Logs();
  const auto machine = web.system().state() / "one-disk.toml";
  WriteOneDiskMachine(machine, R"(product = "ONEDISK"
serial = "VW0000001")");
  ::setenv("NTORSA_MACHINE", machine.c_str(), 1);
  const bool started = web.system().StartService();
  ::unsetenv("NTORSA_MACHINE");
  ASSERT_TRUE(started) << web.system().Logs();
  EXPECT_TRUE(e2e::WaitFor([&] { return products() == std::multiset<std::string>{"ONEDISK"}; }))
      << web.Logs();
}

TEST_F(DmiwebSystemTest, TokensAreNeededAndAReadTokenCannotSet) {
  const std::string drive = std::string(kStorage) + "/2/Drives/4";
  for (const char* path :
       {"/metrics", "/redfish/v1/Systems", "/redfish/v1/Systems/1/Storage/1/Drives/4",
        "/redfish/v1/EventService/SSE", "/redfish/v1/EventService/Events", "/dmiweb/overview"}) {
    SCOPED_TRACE(path);
    httplib::Headers headers;
    EXPECT_EQ(web_.Get(path, "", nullptr, &headers), 401);
    EXPECT_EQ(headers.count("WWW-Authenticate"), 1u);
    EXPECT_EQ(web_.Get(path, "not-a-token"), 401);
  }
  const std::string body = R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":7}}}})";
  EXPECT_EQ(web_.Patch(drive, web_.read_token(), body), 403);
  EXPECT_EQ(web_.Patch(drive, "", body), 401);
  json after;
  ASSERT_EQ(web_.Get(drive, web_.read_token(), &after), 200);
  EXPECT_EQ(after["Oem"]["Varnell"]["PredictionControl"]["PollInterval"], 30);

  // Authenticated answers are not kept by caches; the page's files carry the policy.
  httplib::Headers headers;
  ASSERT_EQ(web_.Get(drive, web_.read_token(), nullptr, &headers), 200);
  EXPECT_EQ(headers.find("Cache-Control")->second, "no-store");
  ASSERT_EQ(web_.Get("/", "", nullptr, &headers), 200);
  EXPECT_THAT(headers.find("Content-Security-Policy")->second, HasSubstr("script-src 'self'"));
}

TEST_F(DmiwebSystemTest, TokensAddedOrRemovedWhileRunningCountWithinASecond) {
  auto made = ntorsa_testing::RunProgram({DMIWEB, "token", "add", "read", "--note", "later"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  std::string later = made.out.substr(0, made.out.find('\n'));
  EXPECT_TRUE(e2e::WaitFor([&] { return web_.Get("/redfish/v1/Systems", later) == 200; }));

  // The line of the new token taken out again, in place.
  auto file = web_.system().state() / "dmiweb-tokens";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::size_t line = text.find(" later\n");
  ASSERT_NE(line, std::string::npos) << text;
  std::size_t begin = text.rfind('\n', line);
  begin = begin == std::string::npos ? 0 : begin + 1;
  text.erase(begin, line + 7 - begin);
  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_TRUE(e2e::WaitFor([&] { return web_.Get("/redfish/v1/Systems", later) == 401; }));
  EXPECT_EQ(web_.Get("/redfish/v1/Systems", web_.read_token()), 200) << "the others still count";
}

TEST_F(DmiwebSystemTest, WhileTheServiceLayerIsAwayNoOldPictureIsPassedOffAsCurrent) {
  const std::string drive = std::string(kStorage) + "/2/Drives/4";
  ASSERT_EQ(web_.Get(drive, web_.read_token()), 200);
  ASSERT_EQ(web_.system().StopServiceLayer(), 0);
  json error;
  httplib::Headers headers;
  EXPECT_TRUE(e2e::WaitFor([&] {
    return web_.Get(drive, web_.read_token(), &error, &headers) == 503;
  })) << "still answered from the picture taken before dmisl went away\n"
      << web_.Logs();
  EXPECT_TRUE(error["error"]["message"].is_string()) << error.dump();
  EXPECT_EQ(headers.count("Retry-After"), 1u);
  // The devices keep their last values, so no alert on them resolves while dmisl is away;
  // ntorsa_up and the picture's age tell that they are not current.
  EXPECT_EQ(Metric("ntorsa_up"), 0);
  EXPECT_EQ(Metric("ntorsa_snapshot_current"), 0);
  EXPECT_EQ(Metric("ntorsa_device_info", "device", "4"), 1);
  EXPECT_EQ(Metric("ntorsa_device_monitoring_state", "device", "4"), 1);
  EXPECT_EQ(Metric("ntorsa_device_failure_predicted", "device", "4"), 0);
  EXPECT_GT(Metric("ntorsa_snapshot_age_seconds"), 0);

  ASSERT_TRUE(web_.system().StartServiceLayer());
  json answer;
  EXPECT_TRUE(e2e::WaitFor([&] { return web_.Get(drive, web_.read_token(), &answer) == 200; }))
      << web_.Logs();
  EXPECT_EQ(answer["Id"], "4");
  EXPECT_EQ(Metric("ntorsa_up"), 1);
}

TEST_F(DmiwebSystemTest, BadInputIsRefusedAndChangesNothing) {
  const std::string drives = std::string(kStorage) + "/2/Drives/";
  // Ids count only in their plain form, so "01", "-1" and a number too large are simply not found
  // (404), whereas a query that is not understood or given twice is a bad request (400). The last
  // row is the counterpart: the same parameters, well formed and in either order, are accepted.
  struct {
    const char* path;
    int status;
  } gets[] = {
      {"/redfish/v1/Systems/1/Storage/01", 404},
      {"/redfish/v1/Systems/1/Storage/-1", 404},
      {"/redfish/v1/Systems/1/Storage/99999999999", 404},
      {"/redfish/v1/Systems/1/Storage/3", 404},
      {"/redfish/v1/Systems/2", 404},
      {"/redfish/v1/Systems/1/Storage?$expand=.", 400},
      {"/redfish/v1/EventService/Events?limit=0", 400},
      {"/redfish/v1/EventService/Events?from=x", 400},
      {"/redfish/v1/EventService/Events?from=1&from=2", 400},
      {"/redfish/v1/EventService/Events?from=99999999999999999999", 400},
      {"/redfish/v1/EventService/Events?limit=5&from=1", 200},
  };
  for (const auto& get : gets) {
    EXPECT_EQ(web_.Get(get.path, web_.read_token()), get.status) << get.path;
  }
  struct {
    const char* path;
    const char* body;
    int status;
  } patches[] = {
      {"4", "not json", 400},
      {"4", R"({"PollInterval": 5})", 400},
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":"5"}}}})", 400},
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":5000000000}}}})", 400},
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"Colour":1}}}})", 400},
      // A negative interval would stop the device's polls for good.
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":-5}}}})", 400},
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"MonitoringState":true}}}})", 400},
      // Out of range, refused before any set: interval 0, a mode out of range; and refused by
      // the instrumentation: monitoring on a device that does not support prediction (device 5).
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":0}}}})", 400},
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"PredictionMode":7}}}})", 400},
      {"5", R"({"Oem":{"Varnell":{"PredictionControl":{"MonitoringState":1}}}})", 400},
      // Refused whole: the value given first is not set either.
      {"4", R"({"Oem":{"Varnell":{"PredictionControl":{"MonitoringState":0,"PredictionMode":7}}}})",
       400},
      {"5", R"({"Oem":{"Varnell":{"PredictionControl":{"PredictionMode":2,"PollInterval":9}}}})",
       400},
      {"99", R"({"Oem":{"Varnell":{"PredictionControl":{"PollInterval":5}}}})", 404},
  };
  // Sent with the write token, so that it is the body or the path that is refused and not the
  // client.
  for (const auto& patch : patches) {
    json answer;
    EXPECT_EQ(web_.Patch(drives + patch.path, web_.write_token(), patch.body, &answer),
              patch.status)
        << patch.body << " " << answer.dump();
  }
  json drive;
  ASSERT_EQ(web_.Get(drives + "4", web_.read_token(), &drive), 200);
  const json& control = drive["Oem"]["Varnell"]["PredictionControl"];
  // Read once after all the refused sets. Monitoring still at 1 shows that the request with a good
  // MonitoringState of 0 and a bad mode was not carried out by half; the mode of device 5 shows
  // the same for a refusal that depends on the device.
  EXPECT_EQ(control["PollInterval"], 30);
  EXPECT_EQ(control["PredictionMode"], 0);
  EXPECT_EQ(control["MonitoringState"], 1);
  ASSERT_EQ(web_.Get(drives + "5", web_.read_token(), &drive), 200);
  EXPECT_EQ(drive["Oem"]["Varnell"]["PredictionControl"]["PredictionMode"], 0);
}

TEST_F(DmiwebSystemTest, APathAnswersOnlyTheMethodsItsRoutesHave) {
  auto client = web_.Client();
  httplib::Headers auth = {{"Authorization", "Bearer " + web_.write_token()}};
  const std::string drive = std::string(kStorage) + "/2/Drives/4";
  struct {
    const char* method;
    std::string path;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", drive, 200, "GET, HEAD, PATCH"},
      {"DELETE", drive, 405, "GET, HEAD, PATCH"},
      {"PATCH", "/redfish/v1/Systems/1", 405, "GET, HEAD"},
      {"PUT", "/redfish/v1/Systems/1/", 405, "GET, HEAD"},
      {"GET", "/redfish/v1/Systems/1/Storage/2/Drives", 404, ""},
      {"GET", "/redfish/v1/Nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Request request;
    request.method = c.method;
    request.path = c.path;
    request.headers = auth;
    auto result = client->send(request);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("Allow"), c.allow);
  }
}

// A plain socket connected to dmiweb on 127.0.0.1, its waits bounded by 5 seconds; -1 when it
// could not connect.
int Connect(int port) {
  // A bare socket, because the HTTP client cannot stay silent after connecting or send part of a
  // request. The caller owns the descriptor and closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On Linux the send timeout bounds connect as well, so a server whose backlog is full cannot
  // hang the test here.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Opens the live stream on a plain socket and reads it up to its greeting; the socket, or -1
// when the answer was not a stream.
int OpenStream(int port, const std::string& token) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  std::string request =
      "GET /redfish/v1/EventService/SSE HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer " +
      token + "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // The headers and the greeting may come in several pieces, so the answer is gathered until the
    // greeting is in it. The end of the connection, an error or the timeout stops the loop, and
    // the check below then decides.
    while (answer.find("event: Hello") == std::string::npos) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  // Both are required: a refusal has another status, and a 200 without the greeting is not yet a
  // stream. The socket is closed here on failure, so callers only close what they were given.
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("event: Hello") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DmiwebStreamTest, StreamsAreCappedAndAClosedOneIsGivenBackSoon) {
  WebUnderTest web;
  // Two streams at most among four threads, so that the refusal below comes from the cap on
  // streams and not from a lack of threads.
  ASSERT_TRUE(web.Start({"--max-streams", "2", "--threads", "4"})) << web.Logs();
  int first = OpenStream(web.port(), web.read_token());
  int second = OpenStream(web.port(), web.read_token());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  json refused;
  EXPECT_EQ(web.Get("/redfish/v1/EventService/SSE", web.read_token(), &refused), 503);
  EXPECT_THAT(refused["error"]["message"].get<std::string>(), HasSubstr("too many"));
  EXPECT_EQ(web.Get("/redfish/v1", web.read_token()), 200) << "the rest is still answered";

  // The pages went away without a word: their streams are given back well before the next
  // keep-alive would have shown it.
  ::close(first);
  ::close(second);
  // Assigned inside the wait: each failed try has closed its own socket, and the one that succeeds
  // stays in this variable to be closed after it.
  int again = -1;
  EXPECT_TRUE(
      e2e::WaitFor([&] { return (again = OpenStream(web.port(), web.read_token())) >= 0; }));
  if (again >= 0) ::close(again);
}

// A process's threads and open files, from /proc.
struct Footprint {
  // Compared before and during the crowd; the files include the sockets, which makes this the
  // number of connections the server really holds.
  int threads = 0, files = 0;
};
Footprint FootprintOf(pid_t pid) {
  Footprint footprint;
  auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "Threads:" followed by a tab and the number; the label is 8 characters
    // long, and stoi skips the white space before the number.
    if (line.rfind("Threads:", 0) == 0) footprint.threads = std::stoi(line.substr(8));
  }
  std::error_code error;
  // The forms with an error code are used because descriptors come and go while they are counted;
  // an entry that cannot be read ends the count instead of throwing.
  for (auto it = std::filesystem::directory_iterator(proc / "fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++footprint.files;
  }
  return footprint;
}

// More clients than threads that connect and say nothing, or send a request a byte at a time,
// plus a crowd past the queue: a scrape is still answered, the live stream stays open, and the
// server's threads and sockets stay within the pool and its queue.
TEST(DmiwebCrowdTest, IdleAndTricklingClientsLeaveRoomForOthers) {
  constexpr int kThreads = 4, kQueued = 8;
  WebUnderTest web;
  ASSERT_TRUE(web.Start({"--threads", std::to_string(kThreads), "--max-streams", "1",
                         "--max-queued", std::to_string(kQueued)}))
      << web.Logs();
  // One request is served before the footprint is taken, so that what the server sets up for its
  // first answer is part of the baseline and not blamed on the crowd.
  ASSERT_EQ(web.Get("/metrics", web.read_token()), 200);
  Footprint before = FootprintOf(web.pid());
  int stream = OpenStream(web.port(), web.read_token());
  ASSERT_GE(stream, 0);

  std::vector<int> idle, trickling, crowd;
  // With the stream these are 1 + 8 + 8 = 17 connections, more than the 4 threads and the 8 places
  // of the queue can hold together; the crowd adds 32 more.
  for (int i = 0; i < 2 * kThreads; ++i) idle.push_back(Connect(web.port()));
  for (int i = 0; i < 2 * kThreads; ++i) trickling.push_back(Connect(web.port()));
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    const std::string request =
        "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 'x') +
        "\r\n\r\n";
    // A byte every 200 ms makes the request of more than 1000 bytes last over 200 seconds, far
    // beyond the test, so it never becomes complete. The sends do not wait, so one full socket
    // cannot hold up the others, and raise no SIGPIPE on a socket the server has closed.
    for (std::size_t at = 0; at < request.size() && !done; ++at) {
      for (int fd : trickling) ::send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (int i = 0; i < 4 * kQueued; ++i) crowd.push_back(Connect(web.port()));

  // Connections past the queue are closed at once (or reset), not kept.
  auto closed = [](int fd) {
    char byte;
    // Zero means the server closed the connection; a quiet one that is still open gives an error
    // of another kind. Peeking leaves the bytes where they are.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || errno == ECONNRESET;
  };
  EXPECT_TRUE(e2e::WaitFor([&] { return std::count_if(crowd.begin(), crowd.end(), closed) > 0; }));
  Footprint crowded = FootprintOf(web.pid());

  // A scrape is answered; a refused connection is tried again, as Prometheus would next time.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A refused or dropped connection leaves the status at 0 and is tried again with a new client;
  // the first answer of any kind ends the loop, so an error status is not retried away.
  while (status == 0 && std::chrono::steady_clock::now() < deadline) {
    httplib::Client client("127.0.0.1", web.port());
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(10, 0);
    auto result = client.Get("/metrics", {{"Authorization", "Bearer " + web.read_token()}});
    if (result)
      status = result->status;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200) << "no scrape answered within 10 s";
  // Set before the join, or the join would wait minutes for the rest of the trickled request.
  done = true;
  trickler.join();

  // The pool does not grow, and no more sockets are held than it serves and its queue keeps.
  // (A walk in the background may hold one more thread.)
  EXPECT_LE(crowded.threads, before.threads + 1);
  // At most 4 + 8 + 1 = 13 more files than before, although 49 connections were attempted. The
  // stream was opened after the baseline and is among them.
  EXPECT_LE(crowded.files, before.files + kThreads + kQueued + 1);
  EXPECT_FALSE(closed(stream)) << "the live stream was taken for an idle client";
  for (auto* fds : {&idle, &trickling, &crowd}) {
    for (int fd : *fds) ::close(fd);
  }
  ::close(stream);
}

TEST_F(DmiwebSystemTest, ARequestWithoutEndToItsHeadersIsCutOff) {
  int fd = Connect(web_.port());
  ASSERT_GE(fd, 0);
  // 4 MB of header lines, each well within the length a line may have.
  std::string lines = "GET /redfish/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      web_.read_token() + "\r\n";
  // A line is 44 to 46 bytes long, 45890 for the thousand; a hundred rounds make about 4.6 million
  // bytes.
  for (int i = 0; i < 1000; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(30, 'x') + "\r\n";
  std::size_t sent = 0;
  for (int round = 0; round < 100; ++round) {
    ssize_t put = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    // The server has cut the connection, or takes no more before the timeout. This is an expected
    // end of the loop and not a failure.
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
    // After the first round the request line and the first headers are dropped, so the following
    // rounds only add header lines to the same unfinished request.
    if (round == 0) lines = lines.substr(lines.find("X-Filler-0"));
  }
  ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
  char answer[64] = {};
  ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
  ::close(fd);
  // Either outcome will do: the connection is gone without an answer, or a 400 was sent first.
  // What must not come is a normal answer to the request.
  EXPECT_TRUE(got <= 0 || std::string(answer).rfind("HTTP/1.1 400", 0) == 0)
      << "after " << sent << " bytes: " << answer;
  EXPECT_EQ(web_.Get("/redfish/v1", web_.read_token()), 200) << "the others are still answered";
}

// A request past 64 KiB is answered 400 and ends its connection: what the client sent after
// it is never read as a request of its own, and the refusal is one line of the log.
TEST_F(DmiwebSystemTest, ARequestTooLargeEndsItsConnection) {
  std::string log;
  const int port = web_.StartWeb({"--log-requests"}, &log);
  ASSERT_GT(port, 0) << log;
  int fd = Connect(port);
  ASSERT_GE(fd, 0);
  std::string request = "GET /redfish/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 5000; ++i) {
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(30, 'x') + "\r\n";
  }
  request += "\r\nGET /redfish/v1/Systems/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
             web_.read_token() + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answers;
  char chunk[4096];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) answers.append(chunk, got);
  ::close(fd);
  EXPECT_THAT(answers, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(answers.find("HTTP/1.1 ", 1), std::string::npos) << answers;

  const std::string logs = web_.Logs();
  std::size_t refusals = 0;
  for (std::size_t at = 0; (at = logs.find(" 400\n", at)) != std::string::npos; ++at) ++refusals;
  EXPECT_EQ(refusals, 1u) << logs.substr(logs.size() > 2000 ? logs.size() - 2000 : 0);
}

// A page of another site whose name was pointed at 127.0.0.1 cannot use a browser here to reach
// dmiweb: a Host that is not this server's is answered 421, the loopback names are served.
TEST_F(DmiwebSystemTest, AHostHeaderOfAnotherNameIsRefused) {
  const std::string port = std::to_string(web_.port());
  const struct {
    std::string host;
    int status;
  } cases[] = {{"127.0.0.1:" + port, 200},
               {"localhost:" + port, 200},
               {"LocalHost", 200},
               {"evil.example:" + port, 421},
               {"127.0.0.1.evil.example", 421}};
  for (const auto& c : cases) {
    auto client = web_.Client();
    auto result = client->Get("/redfish/v1", {{"Host", c.host}});
    ASSERT_TRUE(result) << c.host;
    EXPECT_EQ(result->status, c.status) << c.host;
  }
}

// A second dmiweb on a port that one serves already fails to start: the kernel must not share
// the connections between the two.
TEST_F(DmiwebSystemTest, ASecondServerOnTheSamePortFailsToStart) {
  auto second = ntorsa_testing::RunProgram({DMIWEB, "--port", std::to_string(web_.port())}, 10);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_THAT(second.err,
              HasSubstr("cannot listen on 127.0.0.1 port " + std::to_string(web_.port())));
  EXPECT_EQ(web_.Get("/redfish/v1", web_.read_token()), 200);
}

// A poll interval below 1, which the instrumentation takes from a manager that does not refuse
// it, stops the device's polls for good: the Drive, its text and the metrics say so.
TEST_F(DmiwebSystemTest, APredictionStoppedByANegativeIntervalIsShownAsSuch) {
  ASSERT_TRUE(StopPredictionByAnotherManager(web_.system()));
  // A set through dmiweb walks the picture again.
  const std::string drive_path =
      std::string(kStorage) + "/1/Drives/" + std::to_string(kPredictingDevice);
  ASSERT_EQ(web_.Patch(drive_path, web_.write_token(),
                       R"({"Oem":{"Varnell":{"PredictionControl":{"PredictionMode":0}}}})"),
            200);
  json drive;
  ASSERT_EQ(web_.Get(drive_path, web_.read_token(), &drive), 200);
  const json& control = drive["Oem"]["Varnell"]["PredictionControl"];
  EXPECT_EQ(control["PredictionStopped"], true) << control;
  EXPECT_THAT(control["MonitoringStateText"].get<std::string>(), HasSubstr("Stopped")) << control;
  EXPECT_EQ(Metric("ntorsa_device_prediction_stopped", "device", std::to_string(kPredictingDevice)),
            1);
  EXPECT_EQ(Metric("ntorsa_device_prediction_stopped", "device", "2"), 0);
}

// A disk whose INQUIRY is 20 bytes long (its product "STUB" and then the NULs of bytes it never
// sent) and whose serial number comes padded in front: the Drive and the metrics carry the
// texts trimmed, never a NUL.
TEST(DmiwebTextTest, PaddingAndControlBytesNeverReachTheAnswers) {
  WebUnderTest web;
  ASSERT_TRUE(web.system().ok());
  const auto machine = web.system().state() / "stub.toml";
  WriteOneDiskMachine(machine, R"(product = "STUB"
inquiry_length = 20
serial = "    VW7700412")");
  ::setenv("NTORSA_MACHINE", machine.c_str(), 1);
  ASSERT_TRUE(web.Start({"--refresh", "600"})) << web.Logs();
  json drive;
  ASSERT_EQ(web.Get(std::string(kStorage) + "/1/Drives/1", web.read_token(), &drive), 200);
  EXPECT_EQ(drive["Model"], "STUB") << drive;
  EXPECT_EQ(drive["SerialNumber"], "VW7700412") << drive;
  auto scrape = web.Client()->Get("/metrics", {{"Authorization", "Bearer " + web.read_token()}});
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->body.find('\0'), std::string::npos);
  EXPECT_THAT(scrape->body, HasSubstr("product=\"STUB\",serial=\"VW7700412\""));
}

// Settings that are refused before anything listens.
TEST(DmiwebSettingsTest, RiskySettingsAreRefused) {
  WebUnderTest web;
  ASSERT_TRUE(web.system().ok());
  // A token file exists from here on, so each case is refused for its own setting and not for want
  // of a token.
  ASSERT_EQ(ntorsa_testing::RunProgram({DMIWEB, "token", "add", "read"}).exit_status, 0);
  struct {
    std::vector<std::string> arguments;
    int status;
    const char* says;
  } cases[] = {
      {{DMIWEB, "--listen", "0.0.0.0", "--port", "0"}, 2, "--allow-remote"},
      {{DMIWEB, "--listen", "localhost", "--port", "0"}, 2, "numeric"},
      {{DMIWEB, "--tls-cert", "/nonexistent.pem", "--port", "0"}, 2, "certificate and its key"},
      {{DMIWEB, "--max-queued", "0", "--port", "0"}, 2, "queued connections are 1 to 4096"},
      {{DMIWEB, "--token-file", "/nonexistent-tokens", "--port", "0"}, 1, "cannot open"},
  };
  // Settings that are wrong in themselves end with 2, a token file that cannot be opened with 1;
  // the message has to name the reason. Port 0 lets the system choose, so no case can fail over a
  // port in use.
  for (const auto& c : cases) {
    auto run = ntorsa_testing::RunProgram(c.arguments, 10);
    EXPECT_EQ(run.exit_status, c.status) << c.arguments[1];
    EXPECT_THAT(run.err, HasSubstr(c.says));
  }
  // A token file others can read is refused.
  auto tokens = web.system().state() / "dmiweb-tokens";
  // Adds this one permission and leaves the rest, so the file is still readable for dmiweb and
  // only its openness to the group can be the reason for the refusal.
  std::filesystem::permissions(tokens, std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  auto open = ntorsa_testing::RunProgram({DMIWEB, "--port", "0"}, 10);
  EXPECT_EQ(open.exit_status, 1);
  EXPECT_THAT(open.err, HasSubstr("open to others"));
}

TEST(DmiwebTlsTest, ServesHttpsWithTheGivenCertificate) {
  WebUnderTest web;
  // Brings up the whole system with a plain dmiweb; the one with TLS is started beside it further
  // down and takes the same tokens.
  ASSERT_TRUE(web.Start()) << web.Logs();
  auto cert = web.system().state() / "cert.pem", key = web.system().state() / "key.pem";
  auto made = ntorsa_testing::RunProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=127.0.0.1", "-keyout", key.string(), "-out", cert.string()},
      60);
  if (made.exit_status != 0) GTEST_SKIP() << "openssl cannot make a certificate: " << made.err;
  std::string log;
  int port = web.StartWeb({"--tls-cert", cert.string(), "--tls-key", key.string()}, &log);
  ASSERT_GT(port, 0) << log;
  EXPECT_THAT(log, HasSubstr("https://127.0.0.1:"));
  httplib::SSLClient client("127.0.0.1", port);
  // The certificate is self-signed, so it serves as its own authority. With the verification on,
  // the request succeeds only if the server presents this very certificate.
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  auto result = client.Get("/redfish/v1", {{"Authorization", "Bearer " + web.read_token()}});
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(result->has_header("Strict-Transport-Security"));
  // Plain HTTP gets no answer from it.
  httplib::Client plain("127.0.0.1", port);
  plain.set_read_timeout(5, 0);
  auto refused = plain.Get("/redfish/v1");
  EXPECT_TRUE(!refused || refused->status != 200);
}

}  // namespace
}  // namespace dmiweb_testing
