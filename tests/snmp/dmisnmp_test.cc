// dmisnmp against real parts: snmpd, snmptrapd and the net-snmp tools on one side, dmisl and
// the service on the default machine on the other. The expected values come from dmictl, so
// each test compares two managers' views of the same Service Layer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/snmp/snmp_world.h"

namespace snmp_testing {
namespace {

using nlohmann::json;
using ntorsa_testing::RunProgram;

// A value of the maker's component: a keyed group's row by its key, a group without key as
// scalars (index "0").
std::string GroupOid(int group, int attribute, const std::string& index) {
  return std::string(kMassStorage) + "." + std::to_string(group) + (index == "0" ? "" : ".1") +
         "." + std::to_string(attribute) + "." + index;
}

// A value of a component served by its id: its rows indexed by the id and the key.
std::string ByIdOid(int component, int group, int attribute) {
  std::string id = std::to_string(component);
  return std::string(kRoot) + ".2." + id + "." + std::to_string(group) + ".1." +
         std::to_string(attribute) + "." + id;
}

// A column of the device table, by the device's key.
std::string DeviceOid(int column, int device) {
  return std::string(kRoot) + ".7.1." + std::to_string(column) + "." + std::to_string(device);
}

json Json(const RunResult& result) {
  json value = json::parse(result.out, nullptr, false);
  return value.is_discarded() ? json() : value;
}

// The row index of a row of the maker's component: its integer keys; "0" for a group without.
std::string IndexOf(const json& row) {
  std::string index;
  for (const json& part : row["key"]) {
    index.append(index.empty() ? "" : ".").append(std::to_string(part.get<long long>()));
  }
  return index.empty() ? "0" : index;
}

// smilint's findings up to its highest level on `mib` ("" when clean); nullopt without smilint.
std::optional<std::string> Lint(const std::filesystem::path& mib) {
  if (RunProgram({"/usr/bin/smilint", "-V"}, 5).exit_status != 0) return std::nullopt;
  // Our own copies of the base modules: Debian ships none.
  ::setenv("SMIPATH", SMI_BASE_MODULES, 1);
  RunResult lint = RunProgram({"/usr/bin/smilint", "-l", "6", "-s", mib.string()}, 30);
  return lint.out + lint.err + (lint.exit_status == 0 ? "" : "exit status not 0");
}

// Attribute ids of the default component's MIF.
constexpr int kOperationalStateIndex = 16;  // of a storage device (group 5)
constexpr int kSerialNumber = 7;            // of a storage unit (group 4)
constexpr int kProduct = 5;                 // of a storage unit

class World : public ::testing::Test {
 protected:
  // For what the service's polls make, which may take longer than e2e::WaitFor waits.
  static bool WaitUpTo(std::chrono::seconds limit, const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
  }

  static std::unique_ptr<SnmpWorld> MakeWorld(SnmpWorld::Options options, std::string* failure) {
    auto world = std::make_unique<SnmpWorld>(options);
    std::string why;
    if (!world->Start(&why)) *failure = why;
    return world;
  }
};

class DmisnmpTest : public World {
 protected:
  static void SetUpTestSuite() {
    skip_ = SkipReason();
    if (!skip_.empty()) return;
    world_ = MakeWorld({.allow_sets = true, .dmisnmp_arguments = {}}, &failure_).release();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
  }

  // The device the default machine has predict its failure, and its state row.
  static int PredictingStateRow() {
    json device = Json(world_->system().Dmictl({"row", "1", "5", "1"}));
    for (const json& value : device["values"]) {
      if (value["id"] == kOperationalStateIndex) return value["value"].get<int>();
    }
    return 0;
  }

  // Until the disk has predicted its failure: its 3rd poll, 90 ticks of 60 ms after the
  // inventory, at most 30 s on a busy machine.
  static bool WaitForPrediction() {
    int state_row = PredictingStateRow();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      json value = world_->system().Get(14, state_row, 11);
      if (value.is_object() && value["value"] == 5) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  static inline SnmpWorld* world_ = nullptr;
  static inline std::string skip_;
  static inline std::string failure_;
};

TEST_F(DmisnmpTest, BulkWalkGivesTheValuesOfDmictlShow) {
  // After the prediction no value changes: the two views can be compared.
  ASSERT_TRUE(WaitForPrediction()) << world_->Logs();
  json groups = Json(world_->system().Dmictl({"groups", "1"}))["groups"];
  json shown = Json(world_->system().Dmictl({"show", "1"}))["groups"];
  RunResult walked = world_->BulkWalk(kRoot);
  ASSERT_EQ(walked.exit_status, 0) << walked.err << world_->Logs();
  Walk walk;
  ASSERT_TRUE(ParseBindings(walked.out, &walk)) << walked.out;
  ASSERT_TRUE(groups.is_array() && shown.is_array());

  std::map<int, std::set<int>> keys;
  for (const json& group : groups) {
    for (const json& id : group["key"]) keys[group["id"].get<int>()].insert(id.get<int>());
  }
  std::size_t expected = 0;
  for (const json& group : shown) {
    int group_id = group["group"].get<int>();
    ASSERT_EQ(group["status"], 0) << "group " << group_id;
    for (const json& row : group["rows"]) {
      for (const json& value : row["values"]) {
        int attribute = value["id"].get<int>();
        // Keys are in the index; an unknown value has no instance.
        if (keys[group_id].count(attribute) != 0 || value.value("status", 0) != 0 ||
            value["value"].is_null()) {
          continue;
        }
        ++expected;
        std::string oid = GroupOid(group_id, attribute, IndexOf(row));
        auto found = walk.find(oid);
        if (found == walk.end()) {
          ADD_FAILURE() << "group " << group_id << " attribute " << attribute << ": " << oid
                        << " missing from the walk";
          continue;
        }
        std::string want =
            value["value"].is_string() ? value["value"].get<std::string>() : value["value"].dump();
        EXPECT_EQ(found->second.value, want) << "group " << group_id << " attribute " << attribute
                                             << " at " << oid << " is " << found->second.type;
        bool text = value["value"].is_string();
        EXPECT_EQ(found->second.type == "STRING", text) << oid << " is " << found->second.type;
      }
    }
  }
  // Exactly those: nothing more below the component's tables, and nothing by its id.
  std::size_t served = 0;
  for (const auto& [oid, value] : walk) {
    if (oid.rfind(std::string(kMassStorage) + ".", 0) == 0) ++served;
    EXPECT_NE(oid.rfind(std::string(kRoot) + ".2.", 0), 0u) << oid;
  }
  EXPECT_EQ(served, expected);
  // The component table's row.
  auto name = walk.find(std::string(kRoot) + ".1.1.2.1");
  ASSERT_NE(name, walk.end());
  EXPECT_EQ(name->second.value,
            Json(world_->system().Dmictl({"components"}))["components"][0]["name"]);
  EXPECT_EQ(walk[std::string(kRoot) + ".1.1.5.1"].value, "1-15");
}

TEST_F(DmisnmpTest, GetAnswersThePredictingDisksFailureStatus) {
  int state_row = PredictingStateRow();
  ASSERT_GT(state_row, 0);
  ASSERT_TRUE(WaitForPrediction()) << world_->Logs();
  ASSERT_TRUE(e2e::WaitFor([&] {
    Walk got;
    RunResult result = world_->Get({GroupOid(14, 11, std::to_string(state_row))});
    return ParseBindings(result.out, &got) && !got.empty() && got.begin()->second.value == "5";
  })) << world_->Logs();
  // The device table has it by the device's own key, with its serial number and product.
  json unit = Json(world_->system().Dmictl({"row", "1", "4", "2"}));
  Walk device;
  ASSERT_TRUE(
      ParseBindings(world_->Get({DeviceOid(9, 1), DeviceOid(6, 1), DeviceOid(5, 1)}).out, &device));
  EXPECT_EQ(device[DeviceOid(9, 1)].value, "5");
  for (const json& value : unit["values"]) {
    if (value["id"] == kSerialNumber) {
      EXPECT_EQ(device[DeviceOid(6, 1)].value, value["value"]);
    }
    if (value["id"] == kProduct) {
      EXPECT_EQ(device[DeviceOid(5, 1)].value, value["value"]);
    }
  }
  // An instance that does not exist, and an attribute id the group does not have.
  RunResult missing = world_->Get({GroupOid(14, 11, "999"), GroupOid(14, 99, "1")});
  EXPECT_NE(missing.out.find("No Such Instance"), std::string::npos) << missing.out;
  EXPECT_NE(missing.out.find("No Such Object"), std::string::npos) << missing.out;
}

TEST_F(DmisnmpTest, NotificationReachesTheTrapSink) {
  // Once it has predicted, the disk does so again at every poll of it (each 30 ticks).
  ASSERT_TRUE(WaitForPrediction()) << world_->Logs();
  std::string serial;
  json unit = Json(world_->system().Dmictl({"row", "1", "4", "2"}));
  for (const json& value : unit["values"]) {
    if (value["id"] == kSerialNumber) serial = value["value"].get<std::string>();
  }
  ASSERT_FALSE(serial.empty());
  std::string notification = std::string(kRoot) + ".4.0.1";
  EXPECT_TRUE(e2e::WaitFor([&] {
    std::string log = world_->TrapLog();
    return log.find(notification) != std::string::npos && log.find(serial) != std::string::npos;
  })) << world_->Logs();
  std::string log = world_->TrapLog();
  EXPECT_NE(log.find(std::string(kRoot) + ".3.6.0 = INTEGER: 32"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(kRoot) + ".3.5.0 = INTEGER: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("VARNELL|Storage Devices|001"), std::string::npos) << log;
  // The event row itself, as its event group's columns (group 6, keyed by the event type 4).
  EXPECT_NE(log.find(GroupOid(6, 2, "4") + " = INTEGER: 32"), std::string::npos) << log;
  EXPECT_NE(log.find(GroupOid(6, 7, "4") + " = INTEGER: 2"), std::string::npos) << log;
}

TEST_F(DmisnmpTest, SetsNeedAnSnmpv3WriterAndAWritableAttribute) {
  std::string interval = GroupOid(15, 4, "1");
  RunResult done = world_->SetAsWriter(interval, "i", "7");
  ASSERT_EQ(done.exit_status, 0) << done.out << done.err << world_->Logs();
  EXPECT_EQ(world_->system().Get(15, 1, 4)["value"], 7);
  // Served at once, not once the kept tables have aged.
  Walk got;
  ASSERT_TRUE(ParseBindings(world_->Get({interval}).out, &got));
  EXPECT_EQ(got[interval].value, "7");

  enum Who { kWriter, kReader, kCommunity };
  const struct {
    const char* what;
    Who who;
    std::string oid;
    const char* type;
    const char* value;
    const char* error;  // as snmpset reports it
  } kRefused[] = {
      {"a community", kCommunity, interval, "i", "9", "noAccess"},
      {"a user without write access", kReader, interval, "i", "9", "noAccess"},
      {"a read-only attribute", kWriter, GroupOid(5, 2, "1"), "i", "9", "notWritable"},
      {"the device table", kWriter, DeviceOid(10, 1), "i", "0", "notWritable"},
      {"a value the instrumentation refuses", kWriter, interval, "i", "0", "wrongValue"},
      {"an interval that would stop the polls", kWriter, interval, "i", "-5", "wrongValue"},
      {"a string for an integer", kWriter, interval, "s", "9", "wrongType"},
      {"a row that does not exist", kWriter, GroupOid(15, 4, "999"), "i", "9", "noCreation"},
  };
  for (const auto& refused : kRefused) {
    RunResult result = refused.who == kWriter
                           ? world_->SetAsWriter(refused.oid, refused.type, refused.value)
                       : refused.who == kReader
                           ? world_->SetAsReader(refused.oid, refused.type, refused.value)
                           : world_->SetWithCommunity(refused.oid, refused.type, refused.value);
    EXPECT_NE(result.exit_status, 0) << refused.what;
    EXPECT_NE((result.out + result.err).find(refused.error), std::string::npos)
        << refused.what << ": " << result.out << result.err;
  }
  EXPECT_EQ(world_->system().Get(15, 1, 4)["value"], 7);
  ASSERT_EQ(world_->SetAsWriter(interval, "i", "30").exit_status, 0);
}

TEST_F(DmisnmpTest, MibPassesSmilintAndIsTheSameEachTime) {
  std::filesystem::path mib = world_->directory() / "VARNELL-NTORSA-DMI-MIB";
  std::string text = world_->WriteMib(mib);
  ASSERT_FALSE(text.empty());
  auto lint = Lint(mib);
  if (!lint) GTEST_SKIP() << "smilint is not installed";
  EXPECT_EQ(*lint, "");
  // Names without the component's id, e.g. the storage devices at their class's place.
  EXPECT_NE(text.find("ntorsaStorageDevicesTable OBJECT-TYPE"), std::string::npos);
  EXPECT_NE(text.find("::= { ntorsaMassStorage 5 }"), std::string::npos);
  EXPECT_NE(text.find("ntorsaDeviceFailurePredictionStatus OBJECT-TYPE"), std::string::npos);
  EXPECT_EQ(text.find("ntorsaC1"), std::string::npos);
  EXPECT_EQ(world_->WriteMib(world_->directory() / "again"), text);
}

// Each test here changes the world (restarts, installs, stops), so each gets its own.
class DmisnmpSurvivalTest : public World {
 protected:
  virtual std::vector<std::string> DmisnmpArguments() const { return {}; }
  void SetUp() override {
    std::string skip = SkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    std::string failure;
    world_ = MakeWorld({.allow_sets = false, .dmisnmp_arguments = DmisnmpArguments()}, &failure);
    ASSERT_TRUE(failure.empty()) << failure;
  }

  bool Answers(const std::string& oid, const std::string& text) {
    RunResult result = world_->Get({oid});
    return result.exit_status == 0 && result.out.find(text) != std::string::npos;
  }

  // The newest event dmisl has stored; 0 for none.
  std::int64_t LastEventSequence() {
    std::istringstream lines(world_->system().Dmictl({"events", "--all"}).out);
    std::int64_t last = 0;
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event["sequence"].is_number()) {
        last = std::max(last, event["sequence"].get<std::int64_t>());
      }
    }
    return last;
  }
  // Where snmptrapd has logged the notification of event `sequence`; npos: not (yet).
  std::size_t Notification(std::int64_t sequence) {
    std::string log = world_->TrapLog();
    std::string text = std::string(kRoot) + ".3.1.0 = Gauge32: " + std::to_string(sequence);
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      std::size_t end = at + text.size();
      if (end == log.size() || !std::isdigit(static_cast<unsigned char>(log[end]))) return at;
    }
    return std::string::npos;
  }
  bool Notified(std::int64_t sequence) {
    return sequence > 0 && Notification(sequence) != std::string::npos;
  }

  std::unique_ptr<SnmpWorld> world_;
};

TEST_F(DmisnmpSurvivalTest, SetsAreRefusedUnlessAllowed) {
  RunResult refused = world_->SetAsWriter(GroupOid(15, 4, "1"), "i", "7");
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE((refused.out + refused.err).find("notWritable"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(world_->system().Get(15, 1, 4)["value"], 30);
}

TEST_F(DmisnmpSurvivalTest, SnmpdRestartingIsSurvivedWithTheNotificationsMadeMeanwhile) {
  // The predicting disk makes an event at every poll of it (each 30 ticks of 60 ms) once it
  // has predicted: wait for the first one at the sink.
  ASSERT_TRUE(WaitUpTo(std::chrono::seconds(30), [&] { return Notified(LastEventSequence()); }))
      << world_->Logs();
  world_->StopSnmpd();
  std::int64_t before = LastEventSequence();
  std::int64_t meanwhile = 0;
  ASSERT_TRUE(WaitUpTo(std::chrono::seconds(30),
                       [&] { return (meanwhile = LastEventSequence()) > before; }));
  ASSERT_TRUE(world_->StartSnmpd()) << world_->Logs();
  // The sub-agent finds snmpd gone at its next ping (each second) and registers anew.
  std::string name = std::string(kRoot) + ".1.1.2.1";
  EXPECT_TRUE(e2e::WaitFor([&] { return Answers(name, "Varnell Mass Storage System"); }))
      << world_->Logs();
  // Held while snmpd was away, then sent, oldest first.
  EXPECT_TRUE(e2e::WaitFor([&] { return Notified(meanwhile); })) << world_->Logs();
  ASSERT_TRUE(Notified(before + 1)) << world_->TrapLog();
  EXPECT_LE(Notification(before + 1), Notification(meanwhile)) << world_->TrapLog();
}

TEST_F(DmisnmpSurvivalTest, ComponentsAppearAndVanish) {
  std::filesystem::path mif = world_->directory() / "fixture.mif";
  {
    std::ofstream out(mif);
    out << "start component\n"
           "  name = \"Varnell Fixture\"\n"
           "  start group\n"
           "    name = \"Identity\" class = \"Varnell|Fixture Identity|001\" id = 1\n"
           "    start attribute name = \"Maker\" id = 1 type = string(16) value = \"Varnell\"\n"
           "    end attribute\n"
           "    start attribute name = \"Count\" id = 2 type = integer value = 42 end attribute\n"
           "  end group\n"
           "end component\n";
  }
  json installed = Json(world_->system().Dmictl({"install", mif.string()}));
  int id = installed.value("component", 0);
  ASSERT_GT(id, 1) << installed;
  std::string self = std::to_string(id);
  std::string count = ByIdOid(id, 1, 2);
  EXPECT_TRUE(e2e::WaitFor([&] { return Answers(count, "INTEGER: 42"); })) << world_->Logs();
  RunResult walked = world_->BulkWalk(std::string(kRoot) + ".2");
  Walk walk;
  ASSERT_TRUE(ParseBindings(walked.out, &walk));
  EXPECT_EQ(walk[ByIdOid(id, 1, 1)].value, "Varnell");
  EXPECT_EQ(walk.size(), 2u) << walked.out;
  // The module names it by its id, and still lints clean.
  std::filesystem::path mib = world_->directory() / "with-fixture";
  std::string text = world_->WriteMib(mib);
  EXPECT_NE(text.find("ntorsaC" + self + "IdentityCount OBJECT-TYPE"), std::string::npos);
  if (auto lint = Lint(mib)) {
    EXPECT_EQ(*lint, "");
  }

  ASSERT_EQ(world_->system().Dmictl({"uninstall", self}).exit_status, 0);
  EXPECT_TRUE(e2e::WaitFor([&] { return Answers(count, "No Such Object"); })) << world_->Logs();
  EXPECT_TRUE(Answers(std::string(kRoot) + ".1.1.2." + self, "No Such Instance"));
}

TEST_F(DmisnmpSurvivalTest, WalksEndWhileTheServiceStopsAndTheServiceLayerRestarts) {
  // A walk running while the service is stopped ends (with or without its values), never
  // waiting for the test's time limit.
  RunResult during;
  std::thread walker([&] { during = world_->BulkWalk(kRoot); });
  world_->system().StopService(SIGINT);
  walker.join();
  EXPECT_NE(during.exit_status, -1) << "the walk did not end";

  // Nobody instruments the groups now: once the tables of the walk above have gone stale,
  // they are empty, and the component is still there.
  const std::string devices = std::string(kRoot) + ".2.1.5.";
  RunResult after;
  Walk walk;
  EXPECT_TRUE(e2e::WaitFor([&] {
    after = world_->BulkWalk(kRoot);
    walk.clear();
    if (after.exit_status != 0 || !ParseBindings(after.out, &walk)) return false;
    for (const auto& [oid, value] : walk) {
      if (oid.rfind(devices, 0) == 0) return false;
    }
    return true;
  })) << "the devices group is still served: "
      << after.out << after.err;
  EXPECT_EQ(walk[std::string(kRoot) + ".1.1.2.1"].value, "Varnell Mass Storage System");

  // dmisl away: an error once the component list is no longer fresh.
  std::string name = std::string(kRoot) + ".1.1.2.1";
  world_->system().StopServiceLayer();
  RunResult failed;
  EXPECT_TRUE(e2e::WaitFor([&] {
    failed = world_->Get({name});
    return failed.exit_status != 0 && (failed.out + failed.err).find("genErr") != std::string::npos;
  })) << failed.out
      << failed.err;
  ASSERT_TRUE(world_->system().StartServiceLayer()) << world_->Logs();
  EXPECT_TRUE(e2e::WaitFor([&] { return Answers(name, "Varnell Mass Storage System"); }))
      << world_->Logs();
}

TEST_F(DmisnmpSurvivalTest, TheMakersComponentKeepsItsOidsAndNamesWhenInstalledAnew) {
  std::string text = world_->WriteMib(world_->directory() / "before");
  ASSERT_FALSE(text.empty());
  std::string device_type = GroupOid(5, 2, "1");
  std::string prediction = DeviceOid(9, 1);
  ASSERT_TRUE(Answers(device_type, "INTEGER: "));
  // Installed anew, the component gets another id.
  world_->system().StopService(SIGINT);
  ASSERT_EQ(world_->system().Dmictl({"uninstall", "1"}).exit_status, 0);
  ASSERT_TRUE(world_->system().StartService(2)) << world_->Logs();
  json components = Json(world_->system().Dmictl({"components"}))["components"];
  ASSERT_EQ(components.size(), 1u) << components;
  int id = components[0]["id"].get<int>();
  // Once dmisnmp has seen it, at the same OIDs.
  EXPECT_TRUE(e2e::WaitFor([&] {
    return Answers(std::string(kRoot) + ".1.1.2." + std::to_string(id),
                   "Varnell Mass Storage System");
  })) << world_->Logs();
  EXPECT_TRUE(Answers(device_type, "INTEGER: ")) << world_->Logs();
  EXPECT_TRUE(Answers(prediction, "INTEGER: ")) << world_->Logs();
  EXPECT_EQ(world_->WriteMib(world_->directory() / "after"), text);
}

// Damped to once per change of state, the disk that predicts at every poll is notified once.
class DmisnmpDampedTest : public DmisnmpSurvivalTest {
 protected:
  std::vector<std::string> DmisnmpArguments() const override { return {"--notify-repeat", "once"}; }
  std::size_t Count(const std::string& text) {
    std::string log = world_->TrapLog();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

TEST_F(DmisnmpDampedTest, APredictingDiskIsNotifiedOnceNotAtEveryPoll) {
  const std::string first = std::string(kRoot) + ".3.10.0 = STRING: \"VN9A00123\"";
  const std::string other = "VW7700412\"";  // its serial number, as the disk pads it
  ASSERT_TRUE(WaitUpTo(std::chrono::seconds(30), [&] { return Count(first) > 0; }))
      << world_->Logs();
  // Two more polls of it make two more events, not notified.
  std::int64_t notified = LastEventSequence();
  ASSERT_TRUE(
      WaitUpTo(std::chrono::seconds(30), [&] { return LastEventSequence() >= notified + 2; }));
  // Another disk's first prediction comes after them, so once it is at the sink, they have
  // been seen.
  ASSERT_EQ(world_->system().Dmictl({"set", "1", "15", "4", "2", "2"}).exit_status, 0)
      << world_->Logs();
  ASSERT_TRUE(WaitUpTo(std::chrono::seconds(30), [&] { return Count(other) > 0; }))
      << world_->Logs();
  EXPECT_EQ(Count(first), 1u) << world_->TrapLog();
}

}  // namespace
}  // namespace snmp_testing
