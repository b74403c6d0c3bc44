// MibView (and its table keeper) against a real dmisl serving a component whose values are the
// MIF's own literals: the OID order of a whole walk, index encoding of text keys, the SNMP
// syntax of each MIF type, and what GETs of missing things answer.
#include "tools/dmisnmp/mib_view.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/socket.h"
#include "tests/support/state_directory_environment.h"

namespace dmisnmp {
namespace {

namespace fs = std::filesystem;
namespace mgr = ntorsa::manager;
using namespace sl::testing;

// GoogleTest takes ownership of the environment and deletes it, so the pointer kept here is only
// for reading the state directory. Registration happens during static initialisation, since an
// environment must be added before RUN_ALL_TESTS starts.
auto* const environment = static_cast<ntorsa_testing::StateDirectoryEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment(
        "dmisnmp", {{"NTORSA_DMISL_AUTOSTART", "0"}})));

// The values are chosen to tell encodings apart: 5000000000 does not fit 32 bits, and the rows of
// Shelves are listed as b, a, ab, which is neither text order nor OID order. A row's Slots value
// identifies it in the walk.
constexpr const char* kMif = R"(
start component
  name = "Varnell Walk Fixture"
  description = "Literals only."
  start group
    name = "Identity" class = "Varnell|Walk Identity|001" id = 1
    start attribute name = "Maker" id = 1 type = string(16) value = "Varnell" end attribute
    start attribute name = "Count" id = 2 type = integer value = 42 end attribute
    start attribute name = "Gone" id = 3 type = integer value = unsupported end attribute
    start attribute name = "Big" id = 4 type = integer64 value = 5000000000 end attribute
    start attribute name = "Ticks" id = 5 type = counter value = 7 end attribute
  end group
  start group
    name = "Shelf" class = "Varnell|Walk Shelf|001" key = 1
    start attribute name = "Label" id = 1 type = string(8) value = "" end attribute
    start attribute name = "Slots" id = 2 type = gauge value = 0 end attribute
  end group
  start table name = "Shelves" id = 3 class = "Varnell|Walk Shelf|001"
    {"b", 2}
    {"a", 1}
    {"ab", 3}
  end table
end component
)";

class MibViewTest : public ::testing::Test {
 protected:
  // One daemon and one installed component serve all the tests of the suite, so a test must leave
  // the component as it found it.
  static void SetUpTestSuite() {
    daemon_ = new Child(Spawn({"dmisl"}));
    // The daemon needs time before it listens on its socket. The loop polls every 5 ms for at
    // least 10 s in all; when it runs out, the Connect below fails and reports the error.
    for (int i = 0; i < 2000; ++i) {
      int error = 0;
      if (sl::wire::ConnectUnix(sl::wire::SocketPath(environment->directory()), &error).valid()) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto session = mgr::Session::Connect(Options());
    ASSERT_TRUE(session.ok()) << session.error().Text();
    auto installed = (*session)->InstallText(kMif, "walk.mif");
    ASSERT_TRUE(installed.ok()) << installed.error().Text();
    component_ = *installed;
  }
  static void TearDownTestSuite() {
    ::kill(daemon_->pid, SIGKILL);
    // The child is reaped before its record is freed, as Wait reads it.
    Wait(*daemon_);
    delete daemon_;
  }
  // Shared by the installing session, the connections and the keeper, so that all reach the same
  // daemon. The test of an absent daemon replaces only the directory.
  static mgr::Session::Options Options() {
    mgr::Session::Options options;
    options.state_directory = environment->directory();
    options.timeout = std::chrono::milliseconds(20000);
    return options;
  }

  // root . relative
  static Oid At(std::initializer_list<SubId> relative) {
    Oid oid = RootOid();
    oid.insert(oid.end(), relative);
    return oid;
  }
  // The id is assigned at installation, so expected OIDs are built from it at run time. It is 0
  // until SetUpTestSuite has finished.
  static SubId C() { return static_cast<SubId>(component_); }

  // Every binding from the root on, by GETNEXT.
  static std::vector<Binding> WalkAll(MibView& view) {
    std::vector<Binding> all;
    Oid at = RootOid();
    // The bound ends the test if Next ever stops advancing; the fixture has 11 bindings, far below
    // 1000.
    for (int guard = 0; guard < 1000; ++guard) {
      auto next = view.Next(at);
      EXPECT_FALSE(std::holds_alternative<Miss>(next));
      if (std::holds_alternative<Miss>(next)) break;
      auto& binding = std::get<std::optional<Binding>>(next);
      if (!binding) break;
      all.push_back(*binding);
      // Each request starts from the OID just returned, as a manager's GETNEXT walk does.
      at = binding->oid;
    }
    return all;
  }

  static inline Child* daemon_ = nullptr;
  static inline std::int32_t component_ = 0;
};

// Puts OID, syntax and value in one string, so that a single comparison of vectors checks all
// three. Both string syntaxes print alike, so the walk does not tell them apart.
std::string Describe(const Binding& binding) {
  const SnmpValue& value = binding.value;
  std::string text = ToString(binding.oid) + " = ";
  switch (value.syntax) {
    case Syntax::kInteger32:
      return text + "Integer32 " + std::to_string(value.integer);
    case Syntax::kCounter32:
      return text + "Counter32 " + std::to_string(value.unsigned_);
    case Syntax::kGauge32:
      return text + "Gauge32 " + std::to_string(value.unsigned_);
    case Syntax::kCounter64:
      return text + "Counter64 " + std::to_string(value.unsigned_);
    case Syntax::kOctetString:
    case Syntax::kDisplayString:
      return text + "\"" + value.octets + "\"";
  }
  return text;
}

TEST_F(MibViewTest, WalkGivesEveryKnownValueInOidOrderWithOrWithoutTheKeeper) {
  std::string root = ToString(RootOid());
  std::string c = std::to_string(component_);
  // The list is complete, so it also fails on extra bindings; it holds only while the fixture is
  // the sole component installed. In the Shelves rows, "b" (1.98) comes before "ab" (2.97.98)
  // because the length is compared first.
  std::vector<std::string> expected = {
      root + ".1.1.2." + c + " = \"Varnell Walk Fixture\"",
      root + ".1.1.3." + c + " = \"Literals only.\"",
      root + ".1.1.4." + c + " = \"walk.mif\"",
      root + ".1.1.5." + c + " = \"\"",  // no instrumentation
      root + ".2." + c + ".1.1.1." + c + " = \"Varnell\"",
      root + ".2." + c + ".1.1.2." + c + " = Integer32 42",
      // attribute 3 is unsupported: no instance
      root + ".2." + c + ".1.1.4." + c + " = Counter64 5000000000",
      root + ".2." + c + ".1.1.5." + c + " = Counter32 7",
      // the key (attribute 1) is the index; a text key is its length, then its octets
      root + ".2." + c + ".3.1.2." + c + ".1.97 = Gauge32 1",
      root + ".2." + c + ".3.1.2." + c + ".1.98 = Gauge32 2",
      root + ".2." + c + ".3.1.2." + c + ".2.97.98 = Gauge32 3",
  };
  Connection connection(Options());
  const struct {
    const char* what;
    bool keeper;
    std::chrono::milliseconds keep;
  } kCases[] = {
      {"without the keeper", false, {}},
      // The next tables fetched as the walk comes into each, once.
      {"with the keeper's read-ahead", true, std::chrono::milliseconds(0)},
      // Fetching again all the time: the walk meets tables replaced under it.
      {"with the tables kept current", true, std::chrono::milliseconds(60000)},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.what);
    // Declared before the view, which holds a plain pointer to it, so that it is destroyed after
    // the view. It is built in each case but handed over only where the case asks for it.
    TableKeeper keeper(Options(), std::chrono::milliseconds(1), test.keep);
    // A new view per case starts with no held tables, so one case cannot be answered from what
    // another fetched.
    MibView view(connection, {}, test.keeper ? &keeper : nullptr);
    std::vector<std::string> walked;
    for (const Binding& binding : WalkAll(view)) walked.push_back(Describe(binding));
    EXPECT_EQ(walked, expected);
    // Read ahead, every table is fetched once, and only once asked.
    if (test.keeper && test.keep.count() == 0) {
      EXPECT_LE(keeper.fetches(), 1u);  // the second table; the walk fetched the first
    }
  }
}

TEST_F(MibViewTest, GetAnswersValuesAndTellsWhatIsMissing) {
  Connection connection(Options());
  MibView view(connection, {});
  const struct {
    // Below the root, a group's value is 2, component, group, 1, attribute, then the index: the
    // component again and the key. So 2.C.3.1.2.C.2.97.98 is attribute 2 of group 3 in the row
    // "ab". A column that is not served gives kNoSuchObject; a served column without that row or
    // value gives kNoSuchInstance.
    const char* what;
    Oid oid;
    std::optional<Miss> miss;  // nullopt: a value
  } kCases[] = {
      {"a scalar group's value", At({2, C(), 1, 1, 2, C()}), std::nullopt},
      {"a row by its text key", At({2, C(), 3, 1, 2, C(), 2, 97, 98}), std::nullopt},
      {"the component's name", At({1, 1, 2, C()}), std::nullopt},
      {"an unsupported value", At({2, C(), 1, 1, 3, C()}), Miss::kNoSuchInstance},
      {"a key that has no row", At({2, C(), 3, 1, 2, C(), 1, 99}), Miss::kNoSuchInstance},
      {"an index of another component", At({2, C(), 1, 1, 2, C() + 1}), Miss::kNoSuchInstance},
      {"an index too long for the key", At({2, C(), 3, 1, 2, C(), 1, 97, 5}),
       Miss::kNoSuchInstance},
      {"the key column", At({2, C(), 3, 1, 1, C(), 1, 97}), Miss::kNoSuchObject},
      {"an attribute the group lacks", At({2, C(), 1, 1, 9, C()}), Miss::kNoSuchObject},
      {"a group the component lacks", At({2, C(), 7, 1, 1, C()}), Miss::kNoSuchObject},
      {"a component not installed", At({2, C() + 1, 1, 1, 1, C() + 1}), Miss::kNoSuchObject},
      {"another component's name", At({1, 1, 2, C() + 1}), Miss::kNoSuchInstance},
  };
  for (const auto& test : kCases) {
    auto answer = view.Get(test.oid);
    if (test.miss) {
      // Stops the test here on a value, since std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<Miss>(answer)) << test.what;
      EXPECT_EQ(std::get<Miss>(answer), *test.miss) << test.what;
    } else {
      EXPECT_TRUE(std::holds_alternative<SnmpValue>(answer)) << test.what;
    }
  }
  // The loop checks only that a value came back; this checks that the key "ab" picks its own row,
  // whose Slots is 3.
  EXPECT_EQ(std::get<SnmpValue>(view.Get(At({2, C(), 3, 1, 2, C(), 2, 97, 98}))).unsigned_, 3u);
  // Sets are off by default.
  EXPECT_EQ(
      view.CheckSet(At({2, C(), 1, 1, 2, C()}), {.is_integer = true, .integer = 1, .octets = ""}),
      SetError::kNotWritable);
}

TEST_F(MibViewTest, DmislGoneIsAnErrorNotAnEndOfTheWalk) {
  mgr::Session::Options options = Options();
  // Nothing listens under this directory, so the very first request has to fail.
  options.state_directory = fs::path(environment->directory()) / "nothing-here";
  Connection connection(options);
  MibView view(connection, {});
  auto next = view.Next(RootOid());
  ASSERT_TRUE(std::holds_alternative<Miss>(next));
  // An empty optional here would tell a manager that the walk had ended normally with no data.
  EXPECT_EQ(std::get<Miss>(next), Miss::kGeneral);
}

}  // namespace
}  // namespace dmisnmp
