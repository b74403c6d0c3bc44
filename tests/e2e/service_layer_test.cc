// The service and the Service Layer through their lives: the component installed once and
// found again, the instrumentation registered while the service runs and dropped when it dies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/system_under_test.h"

namespace e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Groups 1 to 15 in rising order; the tests compare element by element, so the order in the
// replies counts too.
std::vector<int> AllGroups() {
  std::vector<int> groups;
  for (int group = 1; group <= 15; ++group) groups.push_back(group);
  return groups;
}

// Each test gets its own state directory with both programs running, and may stop or restart them
// itself. TearDown ends what is left and checks that it ended with status 0.
class ServiceLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.ok());
    // The Service Layer comes first: StartService is ready only when dmictl can read a table
    // through it.
    ASSERT_TRUE(system_.StartServiceLayer()) << system_.Logs();
    ASSERT_TRUE(system_.StartService()) << system_.Logs();
  }

  void TearDown() override {
    // A test that has stopped the service itself leaves none here, and a second stop would return
    // -1 and fail the check.
    if (system_.has_service()) {
      EXPECT_EQ(system_.StopService(SIGINT), 0) << system_.Logs();
    }
    EXPECT_EQ(system_.StopServiceLayer(), 0) << system_.Logs();
  }

  // Gives an empty array for any reply that is not in the expected form, so callers can check
  // size() without testing the type. A failed dmictl run still fails the test, also when called
  // inside WaitFor.
  json Components() {
    RunResult result = system_.Dmictl({"components"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // With exceptions off, bad JSON yields a discarded value, which is not an object and so falls
    // through to the empty array.
    json listed = json::parse(result.out, nullptr, false);
    json components = listed.is_object() ? listed.value("components", json()) : json();
    return components.is_array() ? components : json::array();
  }

  // A component without the field counts as having no instrumented groups.
  static std::vector<int> Groups(const json& component) {
    return component.value("instrumented_groups", std::vector<int>());
  }

  SystemUnderTest system_;
};

TEST_F(ServiceLayerTest, ComponentAndItsFifteenGroupsAreListed) {
  json components = Components();
  ASSERT_EQ(components.size(), 1u) << components.dump(2);
  EXPECT_EQ(components[0]["id"], 1);
  EXPECT_THAT(Groups(components[0]), ElementsAreArray(AllGroups()));

  RunResult listed = system_.Dmictl({"groups", "1"});
  ASSERT_EQ(listed.exit_status, 0) << listed.err;
  json groups = json::parse(listed.out, nullptr, false).value("groups", json());
  ASSERT_TRUE(groups.is_array()) << listed.out;
  std::vector<int> ids;
  for (const json& group : groups) {
    ids.push_back(group.value("id", 0));
    EXPECT_EQ(group["registered"], true) << group.dump();
    if (group.value("id", 0) == 5) {
      EXPECT_EQ(group["class"], "VARNELL|Storage Devices|001");
    }
  }
  EXPECT_THAT(ids, ElementsAreArray(AllGroups()));

  // The row keys a manager addresses rows by: the driver's id is attribute 7 of group 3, every
  // other table's is attribute 1; the two single-row groups have none.
  static const struct {
    int group;
    std::vector<int> key;
  } keys[] = {{1, {}},  {2, {}},   {3, {7}},  {4, {1}},  {5, {1}}, {7, {1}},
              {9, {1}}, {11, {1}}, {13, {1}}, {14, {1}}, {15, {1}}};
  // A group absent from the reply would pass unnoticed here; the check of ids above has already
  // ruled that out.
  for (const auto& want : keys) {
    for (const json& group : groups) {
      if (group.value("id", 0) == want.group) {
        // A missing key reads as an empty list, which is what the single-row groups expect.
        EXPECT_EQ(group.value("key", std::vector<int>()), want.key) << group.dump();
      }
    }
  }

  // And for a person: every group marked registered.
  RunResult text = system_.DmictlText({"groups", "1"});
  ASSERT_EQ(text.exit_status, 0) << text.err;
  EXPECT_THAT(text.out, ::testing::Not(HasSubstr("not registered")));
}

// Stops both programs and brings them back one at a time, so that what the Service Layer kept by
// itself can be told from what the service adds when it registers.
TEST_F(ServiceLayerTest, RestartedServiceLayerFindsTheComponentAgain) {
  json before = Components();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(system_.StopService(SIGINT), 0) << system_.Logs();
  ASSERT_EQ(system_.StopServiceLayer(), 0) << system_.Logs();

  ASSERT_TRUE(system_.StartServiceLayer()) << system_.Logs();
  json kept = Components();
  ASSERT_EQ(kept.size(), 1u) << kept.dump(2);
  // Read before the service runs again, so the same id and install time can only come from the
  // kept state.
  EXPECT_EQ(kept[0]["id"], before[0]["id"]);
  EXPECT_EQ(kept[0]["installed_at"], before[0]["installed_at"]);
  EXPECT_THAT(Groups(kept[0]), IsEmpty()) << "no instrumentation runs now";

  ASSERT_TRUE(system_.StartService()) << system_.Logs();
  json after = Components();
  ASSERT_EQ(after.size(), 1u) << after.dump(2) << system_.Logs();
  EXPECT_EQ(after[0]["id"], before[0]["id"]);
  EXPECT_EQ(after[0]["installed_at"], before[0]["installed_at"]) << "installed again";
  EXPECT_THAT(Groups(after[0]), ElementsAreArray(AllGroups()));
  // Being listed is not enough: a value has to be answered through the new registration.
  EXPECT_EQ(system_.Get(15, 1, 4)["value"], 30);
}

TEST_F(ServiceLayerTest, DebugRunEndsOnCtrlCAndUnregisters) {
  // Waits for the process to end, so the log read next holds its closing lines.
  ASSERT_EQ(system_.StopService(SIGINT), 0) << system_.Logs();
  std::ifstream in(system_.state() / "ntorsa.log");
  std::string console((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t debugging = console.find("Debugging Varnell Nt Orsa Service.\n");
  std::size_t stopping = console.find("Stopping Varnell Nt Orsa Service.\n");
  EXPECT_NE(debugging, std::string::npos) << console;
  EXPECT_NE(stopping, std::string::npos) << console;
  EXPECT_LT(debugging, stopping) << console;
  // Searches on from just past the first match, so a second stopping line would be found.
  EXPECT_EQ(console.find("Stopping", stopping + 1), std::string::npos) << "one Ctrl+C, one line";

  // Asked repeatedly, as the Service Layer may notice the change a little after the process has
  // ended.
  EXPECT_TRUE(WaitFor([&] {
    json components = Components();
    return components.size() == 1 && Groups(components[0]).empty();
  })) << "the teardown unregisters the instrumentation; the component stays";
}

// SIGKILL cannot be caught, so the service has no chance to unregister; the Service Layer has to
// drop it unaided.
TEST_F(ServiceLayerTest, KilledServiceIsUnregistered) {
  // Shows that the value was answered before the kill, so the later failure comes from the kill.
  ASSERT_EQ(system_.Get(15, 1, 4)["value"], 30);
  // The status is ignored, since a killed process has no normal exit to check.
  system_.StopService(SIGKILL);

  // Declared outside the lambda so that the last reply, the one that failed, can be examined
  // afterwards.
  RunResult get;
  EXPECT_TRUE(WaitFor([&] {
    get = system_.DmictlText({"get", "1", "15", "1", "4"});
    return get.exit_status != 0;
  })) << get.out;
  EXPECT_NE(get.exit_status, 0);
  EXPECT_THAT(get.err, HasSubstr("267 (0x10b)"));

  RunResult json_get = system_.Dmictl({"get", "1", "15", "1", "4"});
  EXPECT_NE(json_get.exit_status, 0);
  json reply = json::parse(json_get.out, nullptr, false);
  // A reply that is not an object becomes 0, which fails the comparison instead of throwing.
  EXPECT_EQ(reply.is_object() ? reply.value("status", 0u) : 0u, 267u) << json_get.out;

  // show prints what it can, but a component whose groups do not answer is a failure.
  RunResult show = system_.DmictlText({"show", "1"});
  EXPECT_NE(show.exit_status, 0);
  EXPECT_THAT(show.out, HasSubstr("267 (0x10b)"));

  json components = Components();
  ASSERT_EQ(components.size(), 1u) << "the component stays installed";
  EXPECT_THAT(Groups(components[0]), IsEmpty());
}

}  // namespace
}  // namespace e2e
