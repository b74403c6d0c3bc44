// The manager library against a real dmisl and a real instrumentation (trivial_ci, which
// answers from the fixed sample table through dmiapi).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "servicelayer/manager/manager.h"
#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/client.h"
#include "servicelayer/wire/socket.h"
#include "tests/support/state_directory_environment.h"

// Declared by hand with C linkage. The linker does not compare parameter types, so these lines
// must be kept equal to the definitions.
extern "C" int dmimgr_c_walk_count(const char* state_directory, int component, int group,
                                   char* first_text, unsigned long size);
extern "C" unsigned dmimgr_c_missing_group(const char* state_directory);

namespace ntorsa::manager {
namespace {

namespace fs = std::filesystem;
using namespace sl::testing;

// Registered while statics are initialised, so its set-up runs before the first suite asks for the
// directory. googletest owns and deletes the object.
auto* const environment = static_cast<ntorsa_testing::StateDirectoryEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment(
        "manager", {{"NTORSA_DMISL_AUTOSTART", "0"}})));

// Runs one daemon and one instrumentation for a whole suite. Values set and events stored by one
// test are still there for the next, so tests take sequence numbers from Indicate and do not
// assume where they start.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartSystem({"trivial_ci"}); }

  static void StartSystem(const std::vector<std::string>& instrumentation) {
    state_ = new fs::path(environment->directory());
    daemon_ = new Child(Spawn({"dmisl"}));
    // The daemon needs a moment until its socket accepts connections. Up to 2000 tries, 5 ms
    // apart, allow it roughly ten seconds, and the instrumentation is started only after that.
    for (int i = 0; i < 2000; ++i) {
      int error = 0;
      if (sl::wire::ConnectUnix(sl::wire::SocketPath(*state_), &error).valid()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ci_ = new Child(Spawn(instrumentation));
    // Reading both lines holds the tests back until the instrumentation has registered; without
    // that the first requests could come too early.
    ReadLine(*ci_);  // installed 1
    ReadLine(*ci_);  // registered H
  }

  static void TearDownTestSuite() {
    // The instrumentation goes first, then the daemon it is connected to. Each is waited for
    // before its Child is deleted.
    for (Child* child : {ci_, daemon_}) {
      ::kill(child->pid, SIGKILL);
      Wait(*child);
      delete child;
    }
    // LargeTableTest inherits this method and these statics, and its own StartSystem assigns them
    // anew.
    delete state_;
  }

  // Gives null if the connection fails, which is why the tests check the pointer first. ASSERT
  // macros cannot be used here, as they need a function returning void.
  std::unique_ptr<Session> Open(bool raw = false) {
    Session::Options options;
    options.state_directory = *state_;
    options.raw = raw;
    options.timeout = std::chrono::milliseconds(20000);
    auto session = Session::Connect(options);
    EXPECT_TRUE(session.ok()) << session.error().Text();
    return session ? std::move(*session) : nullptr;
  }

  // An indication stored through a connection of its own, as an instrumentation sends it.
  static std::int64_t Indicate(std::uint32_t device) {
    // A separate client makes the event reach the session under test from outside, as a push or
    // through the history. `device` is the row the event belongs to, and the returned sequence is
    // 0 if the reply has none.
    std::string why;
    auto client = sl::wire::Client::Connect(*state_, {}, &why);
    EXPECT_TRUE(client) << why;
    nlohmann::json reply;
    EXPECT_TRUE(client->Call(
        {{"op", "indicate"}, {"raw", sl::wire::ToHex(SampleIndication(1, device, 32, 0))}}, &reply,
        &why))
        << why;
    return reply.value("sequence", std::int64_t{0});
  }

  static fs::path* state_;
  static Child* daemon_;
  static Child* ci_;
};

fs::path* SessionTest::state_ = nullptr;
Child* SessionTest::daemon_ = nullptr;
Child* SessionTest::ci_ = nullptr;

TEST_F(SessionTest, ComponentModelHasGroupsTypesAndEnumerations) {
  auto session = Open();
  ASSERT_TRUE(session);
  auto components = session->Components();
  ASSERT_TRUE(components.ok()) << components.error().Text();
  ASSERT_EQ(components->size(), 1u);
  EXPECT_EQ((*components)[0].id, 1);
  // The component list comes without groups but does tell which are instrumented; the groups come
  // with Component below.
  EXPECT_TRUE((*components)[0].groups.empty());
  EXPECT_TRUE((*components)[0].Instrumented(5));

  auto model = session->Component(1);
  ASSERT_TRUE(model.ok()) << model.error().Text();
  const GroupInfo* devices = (*model)->FindGroup(5);
  ASSERT_NE(devices, nullptr);
  EXPECT_EQ(devices->class_name, "VARNELL|Storage Devices|001");
  EXPECT_EQ(devices->key, std::vector<std::int32_t>{1});
  const AttributeInfo* capacity = devices->FindAttribute(8);
  ASSERT_NE(capacity, nullptr);
  EXPECT_EQ(capacity->type, DataType::kInteger64);
  EXPECT_EQ(capacity->type_name, "integer64");
  EXPECT_EQ(capacity->access, Access::kReadOnly);
  EXPECT_TRUE(capacity->instrumented);
  EXPECT_TRUE(devices->FindAttribute(1)->key);

  // Guards against an empty pass: if no attribute had an enumeration, the checks inside the loop
  // would never run.
  bool any_enumeration = false;
  for (const GroupInfo& group : (*model)->groups) {
    for (const AttributeInfo& attribute : group.attributes) {
      if (attribute.enumeration.empty()) continue;
      any_enumeration = true;
      const EnumerationItem& item = attribute.enumeration.front();
      ASSERT_NE(attribute.EnumerationText(item.value), nullptr);
      EXPECT_EQ(*attribute.EnumerationText(item.value), item.text);
    }
  }
  EXPECT_TRUE(any_enumeration);
  // Kept for the session: the same model again without asking.
  EXPECT_EQ(session->Component(1)->get(), model->get());
}

TEST_F(SessionTest, GetRowAndWalkAgree) {
  auto session = Open(/*raw=*/true);
  ASSERT_TRUE(session);
  auto capacity = session->Get(1, 5, {std::int64_t{2}}, 8);
  ASSERT_TRUE(capacity.ok()) << capacity.error().Text();
  EXPECT_EQ(capacity->kind, Value::Kind::kInteger);
  EXPECT_EQ(capacity->integer, 17179869184);
  // The session was opened with raw bytes on, and an integer64 takes eight of them.
  EXPECT_EQ(capacity->raw.size(), 8u);

  // first, then next from each row's own key, meets the walk row for row.
  std::vector<Key> walked;
  auto walk = session->Walk(1, 5, [&](const Row& row) {
    walked.push_back(row.key);
    return true;
  });
  ASSERT_TRUE(walk.ok()) << walk.error().Text();
  ASSERT_EQ(walked.size(), 3u);
  auto row = session->GetRow(1, 5, RowMode::kFirst, {});
  // Each turn checks the row fetched by the turn before and then asks for the next. Three keys
  // therefore mean four requests, and the last, asked from the final row, must find nothing.
  for (const Key& key : walked) {
    ASSERT_TRUE(row.ok()) << row.error().Text();
    EXPECT_EQ(row->key, key);
    EXPECT_EQ(row->values.size(), 16u);
    row = session->GetRow(1, 5, RowMode::kNext, row->key);
  }
  EXPECT_EQ(row.status(), kRowNotFound);

  // The key is given as text although the attribute is an integer, and it still finds row 3.
  auto by_key = session->GetRow(1, 5, RowMode::kKey, {std::string("3")});
  ASSERT_TRUE(by_key.ok()) << by_key.error().Text();
  EXPECT_EQ(by_key->Find(1)->integer, 3);

  // The callback gives false at the second row, which ends the walk after two of three rows.
  // Stopping early still counts as success.
  int seen = 0;
  ASSERT_TRUE(session->Walk(1, 5, [&](const Row&) { return ++seen < 2; }).ok());
  EXPECT_EQ(seen, 2);
}

TEST_F(SessionTest, RefusalsCarryTheirStatus) {
  auto session = Open();
  ASSERT_TRUE(session);
  // The requests run while the array is being filled, one after another on the same session, so
  // each also shows that the refusals before it did no harm.
  struct {
    Result<Value> got;
    Status status;
  } cases[] = {
      {session->Get(1, 99, {}, 1), kGroupNotFound},
      {session->Get(1, 5, {std::int64_t{1}}, 99), kAttributeNotFound},
      {session->Get(7, 5, {std::int64_t{1}}, 1), kComponentNotFound},
      {session->Get(1, 5, {std::int64_t{9}}, 1), kRowNotFound},
      // A text key (with what JSON must escape) reaches dmisl whole, to be refused as a key.
      {session->Get(1, 5, {std::string("a\"b\\\n")}, 1), kIllegalKeys},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok());
    EXPECT_EQ(c.got.error().status, c.status) << c.got.error().Text();
    // rfind with position 0 tests for a prefix: the text must begin with the formatted status,
    // whatever message follows.
    EXPECT_EQ(c.got.error().Text().rfind(FormatStatus(c.status), 0), 0u);
  }
  EXPECT_EQ(session->Reserve(1, 15, {std::int64_t{2}}, 1, std::int64_t{5}).status(), kIllegalToSet);
  // The session goes on after a refusal.
  ASSERT_TRUE(session->Set(1, 15, {std::int64_t{2}}, 4, std::int64_t{10}).ok());
  // Reads the value back through dmisl, so the set must have reached the instrumentation's table.
  EXPECT_EQ(session->Get(1, 15, {std::int64_t{2}}, 4)->integer, 10);
}

TEST_F(SessionTest, FollowMeetsHistoryAndPushedEventsWithoutGapOrRepeat) {
  auto session = Open();
  ASSERT_TRUE(session);
  // The start is taken from the reply, as other tests may already have stored events in this
  // daemon.
  std::int64_t first = Indicate(1);
  Indicate(2);
  std::vector<std::int64_t> seen;
  bool pushed_one = false;
  auto followed = session->Follow(first, [&](const Event& event) {
    seen.push_back(event.sequence);
    EXPECT_EQ(event.component, 1);
    EXPECT_EQ(event.associated_group, "VARNELL|Storage Devices|001");
    // At the second event Follow is still in the history it listed. An event stored now lies past
    // the subscription's last sequence, so it can arrive only as a push. The third call then gives
    // false and ends Follow.
    if (!pushed_one && seen.size() == 2) {
      pushed_one = true;
      Indicate(3);  // comes after the subscription: pushed, not listed
    }
    return seen.size() < 3;
  });
  ASSERT_TRUE(followed.ok()) << followed.error().Text();
  EXPECT_EQ(seen, (std::vector<std::int64_t>{first, first + 1, first + 2}));

  // A pushed event waits in the session until asked for, also behind other calls.
  std::int64_t later = Indicate(2);
  ASSERT_TRUE(session->Get(1, 5, {std::int64_t{1}}, 8).ok());
  auto next = session->NextEvent(std::chrono::milliseconds(5000));
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ((*next)->sequence, later);
  EXPECT_EQ((*next)->row_key, 2);
  // With timeout 0 this does not wait. Nothing may be left, which shows that the event was
  // delivered once.
  auto none = session->NextEvent(std::chrono::milliseconds(0));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(SessionTest, CApiWalksAndReportsFailures) {
  char text[64] = {};
  // The same group has three rows in the C++ walk above, so the C interface must count three as
  // well.
  EXPECT_EQ(dmimgr_c_walk_count(state_->c_str(), 1, 5, text, sizeof text), 3);
  EXPECT_EQ(dmimgr_c_missing_group(state_->c_str()), kGroupNotFound);
}

// A table of more rows than one part of a walk carries.
class LargeTableTest : public SessionTest {
 protected:
  // Hides the base class's set-up, so googletest starts this suite with 150 devices; the tear-down
  // is inherited.
  static void SetUpTestSuite() { StartSystem({"trivial_ci", "--devices", "150"}); }
};

TEST_F(LargeTableTest, WalkTakesEveryPartInOrderAndMayStopEarly) {
  auto session = Open(/*raw=*/true);
  ASSERT_TRUE(session);
  std::int64_t expected = 1;
  auto walked = session->Walk(1, 5, [&](const Row& row) {
    EXPECT_EQ(row.Find(1)->integer, expected);
    EXPECT_EQ(row.Find(8)->raw.size(), 8u);
    ++expected;
    return true;
  });
  ASSERT_TRUE(walked.ok()) << walked.error().Text();
  // The counter starts at 1 and goes up after each row, so it ends one past the last of 150 rows.
  EXPECT_EQ(expected, 151);

  // Stopped in its first part: the parts still on their way are no answer to what comes next.
  int seen = 0;
  ASSERT_TRUE(session->Walk(1, 5, [&](const Row&) { return ++seen < 10; }).ok());
  EXPECT_EQ(seen, 10);
  // Asks for a row far beyond the ten seen, right after the stop: a leftover part of the walk
  // taken for this reply would show here.
  auto value = session->Get(1, 5, {std::int64_t{150}}, 1);
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(value->integer, 150);
  int rows = 0;
  // The count is above 0 from the first row on, so this callback never stops the walk and all 150
  // rows come.
  ASSERT_TRUE(session->Walk(1, 15, [&](const Row&) { return ++rows > 0; }).ok());
  EXPECT_EQ(rows, 150);
}

// Several groups in one pipeline: the refusal of a group asked ahead comes while the walk
// before it is still streaming, and waits for its turn.
TEST_F(LargeTableTest, WalkGroupsAnswersEachGroupInOrder) {
  auto session = Open();
  ASSERT_TRUE(session);
  // An unknown group stands between known ones, and group 5 comes twice, so an answer given to the
  // wrong request would break the order.
  const std::vector<std::int32_t> groups = {5, 99, 15, 5};
  std::vector<std::pair<std::int32_t, std::int64_t>> rows;  // group and first key, per row
  std::vector<std::pair<std::int32_t, Status>> ended;
  auto walked = session->WalkGroups(
      1, groups,
      [&](std::int32_t group, const Row& row) {
        // `done` adds one entry per group, so ended.size() is the index of the group now being
        // walked. Rows that came before their turn or after their group's end would fail here.
        EXPECT_TRUE(ended.size() < groups.size() && groups[ended.size()] == group);
        rows.emplace_back(group, row.Find(1)->integer);
        return true;
      },
      [&](std::int32_t group, const Result<Done>& result) {
        ended.emplace_back(group, result.status());
      });
  ASSERT_TRUE(walked.ok()) << walked.error().Text();
  EXPECT_EQ(ended, (std::vector<std::pair<std::int32_t, Status>>{
                       {5, kOk}, {99, kGroupNotFound}, {15, kOk}, {5, kOk}}));
  // Three known groups of 150 rows each; the refused one adds none.
  ASSERT_EQ(rows.size(), 450u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Keys start again at 1 with each group: i = 149 gives 150, i = 150 gives 1.
    EXPECT_EQ(rows[i].second, static_cast<std::int64_t>(i % 150 + 1)) << i;
  }

  // Stopped inside the first group: neither its rest nor the group asked ahead answers what
  // the session is asked next.
  int seen = 0;
  ended.clear();
  ASSERT_TRUE(session
                  ->WalkGroups(
                      1, {5, 15}, [&](std::int32_t, const Row&) { return ++seen < 5; },
                      [&](std::int32_t group, const Result<Done>& result) {
                        ended.emplace_back(group, result.status());
                      })
                  .ok());
  EXPECT_EQ(seen, 5);
  // `done` is not called for a group that the callback stopped, nor for the one asked ahead.
  EXPECT_TRUE(ended.empty());
  auto value = session->Get(1, 5, {std::int64_t{150}}, 1);
  ASSERT_TRUE(value.ok()) << value.error().Text();
  EXPECT_EQ(value->integer, 150);
  std::int64_t first = 0;
  // Group 15 was the walk asked ahead and forgotten. Walking it now must begin at its first row.
  ASSERT_TRUE(session->Walk(1, 15, [&](const Row& row) {
    first = row.Find(1)->integer;
    return false;
  }).ok());
  EXPECT_EQ(first, 1);
}

// Needs no daemon and so uses no fixture, only a subfolder of the test directory in which nothing
// listens. For kUnreachable, Text gives the message alone, so the socket path must be in that
// message.
TEST(SessionConnectTest, NoDaemonIsUnreachableAndNamesTheSocket) {
  fs::path empty = fs::path(environment->directory()) / "empty";
  fs::create_directories(empty);
  Session::Options options;
  options.state_directory = empty;
  auto session = Session::Connect(options);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error().status, kUnreachable);
  EXPECT_NE(session.error().Text().find((empty / "dmisl.sock").string()), std::string::npos);
}

}  // namespace
}  // namespace ntorsa::manager
