// The built-in default machine as a manager sees it, against values worked out by hand, and
// the settable attributes of group 15 through the whole chain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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
constexpr auto kEarliestPrediction = std::chrono::milliseconds(90 * 60);

class DefaultMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(system_.ok());
    ASSERT_TRUE(system_.StartServiceLayer()) << system_.Logs();
    ASSERT_TRUE(system_.StartService()) << system_.Logs();
  }

  void TearDown() override {
    EXPECT_EQ(system_.StopService(SIGINT), 0) << system_.Logs();
    system_.StopServiceLayer();
  }

  SystemUnderTest system_;
};

TEST_F(DefaultMachineTest, ShowMatchesTheValuesWorkedOutByHand) {
  std::ifstream in(E2E_EXPECTED_FILE);
  ASSERT_TRUE(in) << E2E_EXPECTED_FILE;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ExpectedComponent expected;
  std::string error;
  ASSERT_TRUE(ParseExpected(text, &expected, &error)) << E2E_EXPECTED_FILE << ":" << error;

  RunResult shown = system_.Dmictl({"show", "1"});
  auto elapsed = std::chrono::steady_clock::now() - system_.service_started();
  ASSERT_EQ(shown.exit_status, 0) << shown.err << system_.Logs();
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

// One set of group 15 and what a get shows right after it. Applied in order: each case starts
// from the state the cases before it left.
struct SetCase {
  const char* what;
  int key;
  int attribute;
  const char* value;
  std::uint32_t status;  // of the set
  int shown;             // the attribute's value read right after
};

constexpr SetCase kSetCases[] = {
    {"mode to test on a watched disk", 1, 2, "2", 0, 2},
    {"mode above 2", 1, 2, "3", 262, 2},
    {"interval of a watched disk", 1, 4, "10", 0, 10},
    {"interval 0", 1, 4, "0", 262, 10},
    {"prediction off on a watched disk", 1, 3, "0", 0, 0},
    {"prediction neither on nor off", 1, 3, "2", 262, 0},
    {"prediction on again", 1, 3, "1", 0, 1},
    {"mode back to 0", 1, 2, "0", 0, 0},
    {"the key attribute", 1, 1, "5", 262, 1},
    {"mode of a device without prediction", 2, 2, "1", 0, 1},
    {"prediction on a device without it", 2, 3, "1", 262, 3},
    {"interval of a device without prediction", 2, 4, "5", 262, 30},
};

TEST_F(DefaultMachineTest, SetsOfGroup15AreSeenAtOnce) {
  for (const SetCase& set : kSetCases) {
    SCOPED_TRACE(set.what);
    RunResult result = system_.Dmictl({"set", "1", "15", std::to_string(set.key),
                                       std::to_string(set.attribute), set.value});
    json reply = json::parse(result.out, nullptr, false);
    std::uint32_t status = reply.is_object() ? reply.value("status", 0u) : 0xFFFFFFFFu;
    EXPECT_EQ(status, set.status) << result.out << result.err;
    EXPECT_EQ(result.exit_status == 0, set.status == 0) << result.err;
    json value = system_.Get(15, set.key, set.attribute);
    ASSERT_TRUE(value.is_object()) << system_.Logs();
    EXPECT_EQ(value["value"], set.shown);
  }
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

}  // namespace
}  // namespace e2e
