/*
 * Exercises, without a live instrumentation, the planning of manager requests and the conversion
 * of values between raw bytes and JSON. A small MIF is parsed for each routing test; PlanRequest
 * turns a JSON request into a plan, and the tests read either its ready reply or the exchange it
 * would send. For the latter they play the instrumentation: they fill a CiAnswer by hand, pass it
 * to the plan's `finish` and inspect what the manager would get. The codec tests at the end call
 * DecodeValue, EncodeValue and CheckValue directly and need no component.
 */
#include "servicelayer/dmisl/routing.h"

#include <gtest/gtest.h>

#include "servicelayer/dmisl/value_codec.h"
#include "servicelayer/store/mif_parser.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// A small component: a scalar group with literals, a table the instrumentation answers.
constexpr const char* kMif = R"(
start component
  name = "Test"
  start path name = "ci" unix = direct-interface end path
  start group
    name = "Identity" class = "T|Identity|001" id = 1
    start attribute name = "Maker" id = 1 type = string(16) value = "Varnell" end attribute
    start attribute name = "Count" id = 2 type = integer value = 42 end attribute
    start attribute name = "Gone" id = 3 type = integer value = unsupported end attribute
  end group
  start group
    name = "Devices" class = "T|Devices|001" id = 5 key = 1
    start attribute name = "Index" id = 1 type = integer value = * "ci" end attribute
    start attribute name = "Size" id = 2 type = integer64 value = * "ci" end attribute
    start attribute name = "Label" id = 3 type = string(8) value = "disk" end attribute
    start attribute name = "Mode" id = 4 type = integer access = read-write value = * "ci"
    end attribute
    start attribute name = "Secret" id = 5 type = integer access = write-only value = * "ci"
    end attribute
  end group
  start group
    name = "Slot" class = "T|Slot|001" key = 1
    start attribute name = "Number" id = 1 type = integer value = 0 end attribute
    start attribute name = "Label" id = 2 type = string(8) value = "none" end attribute
  end group
  start table name = "Slots" id = 7 class = "T|Slot|001"
    {1, "top"}
    {2}
  end table
end component
)";

// Every test starts from its own parse of kMif. The ASSERT in SetUp is fatal, and gtest then skips
// the test body, so no test meets a null `component_`.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = ParseMif(kMif, "test.mif");
    ASSERT_TRUE(parsed) << parsed.error().ToString();
    // Held by shared_ptr because PlanRequest takes shared ownership: a plan's `finish` may run
    // long after the request was planned.
    component_ = std::make_shared<const Component>(std::move(*parsed));
  }
  std::shared_ptr<const Component> component_;
};

// Walks the choice between answering from the MIF and asking the instrumentation. Group 5 has one
// integer key, so a key of two values or one holding "x" is refused before anything is sent, and
// so is a set of "many" on an integer. Within that same group the literal Label is still answered
// here, while Size goes out.
TEST_F(RoutingTest, AnsweredHereOrSentToTheInstrumentation) {
  struct Case {
    json request;
    bool to_ci;
    // The 0 beside a `to_ci` of true is a filler that is not compared.
    std::uint32_t status;  // when answered here
  } cases[] = {
      {{{"op", "get"}, {"group", 1}, {"attribute", 1}}, false, 0},
      {{{"op", "get"}, {"group", 1}, {"attribute", 3}}, false, kStatusAttributeNotFound},
      {{{"op", "get"}, {"group", 1}, {"attribute", 9}}, false, kStatusAttributeNotFound},
      {{{"op", "get"}, {"group", 4}, {"attribute", 1}}, false, kStatusGroupNotFound},
      {{{"op", "get"}, {"group", 5}, {"key", {2}}, {"attribute", 2}}, true, 0},
      {{{"op", "get"}, {"group", 5}, {"key", {1, 2}}, {"attribute", 2}}, false, kStatusIllegalKeys},
      {{{"op", "get"}, {"group", 5}, {"key", {"x"}}, {"attribute", 2}}, false, kStatusIllegalKeys},
      {{{"op", "get"}, {"group", 5}, {"key", {1}}, {"attribute", 3}}, false, 0},
      // A write-only value is never asked for: nobody may read it.
      {{{"op", "get"}, {"group", 5}, {"key", {1}}, {"attribute", 5}},
       false,
       kStatusAttributeNotFound},
      {{{"op", "row"}, {"group", 1}, {"mode", "first"}}, false, 0},
      {{{"op", "row"}, {"group", 1}, {"mode", "next"}, {"key", json::array()}},
       false,
       kStatusRowNotFound},
      {{{"op", "row"}, {"group", 5}, {"mode", "first"}}, true, 0},
      {{{"op", "row"}, {"group", 5}, {"mode", "key"}}, false, kStatusIllegalKeys},
      {{{"op", "row"}, {"group", 5}, {"mode", "sideways"}, {"key", {1}}}, false, kStatusIllFormed},
      {{{"op", "table"}, {"group", 1}}, false, 0},
      {{{"op", "table"}, {"group", 5}}, true, 0},
      {{{"op", "set"}, {"group", 5}, {"key", {1}}, {"attribute", 4}, {"value", "3"}}, true, 0},
      {{{"op", "reserve"}, {"group", 5}, {"key", {1}}, {"attribute", 2}, {"value", 3}},
       false,
       kStatusIllegalToSet},
      {{{"op", "set"}, {"group", 1}, {"attribute", 1}, {"value", "x"}}, false, kStatusIllegalToSet},
      {{{"op", "set"}, {"group", 5}, {"key", {1}}, {"attribute", 4}, {"value", "many"}},
       false,
       kStatusIllFormed},
  };
  for (const Case& c : cases) {
    Plan plan = PlanRequest(component_, c.request);
    EXPECT_EQ(plan.to_ci, c.to_ci) << c.request.dump();
    if (!plan.to_ci) {
      // The default 999 makes a reply lacking "status" fail the comparison instead of passing for
      // success.
      EXPECT_EQ(plan.reply.value("status", 999u), c.status) << c.request.dump();
    }
  }
}

TEST_F(RoutingTest, RowExchangeCarriesKeysFirstAndMergesLiterals) {
  Plan plan = PlanRequest(component_, {{"op", "row"}, {"group", 5}, {"mode", "key"}, {"key", {2}}});
  ASSERT_TRUE(plan.to_ci);
  EXPECT_EQ(plan.exchange.kind, wire::ExchangeKind::kRow);
  EXPECT_EQ(plan.exchange.command, 772u);
  EXPECT_EQ(plan.exchange.group, 5u);
  ASSERT_EQ(plan.exchange.keys.size(), 1u);
  EXPECT_EQ(plan.exchange.keys[0].id, 1u);
  // The manager's JSON 2 travels as a 32-bit integer, low byte first.
  EXPECT_EQ(plan.exchange.keys[0].raw, (Bytes{2, 0, 0, 0}));
  // The literal Label is the Service Layer's own; only instrumented attributes are asked, and
  // never the write-only Secret.
  ASSERT_EQ(plan.exchange.attributes.size(), 2u);
  // Index, attribute 1, is missing here because it already goes out in `keys`.
  EXPECT_EQ(plan.exchange.attributes[0].id, 2u);
  EXPECT_EQ(plan.exchange.attributes[1].id, 4u);

  // The answer does bring Index back, beside a Size and a Mode that failed with status 266 and so
  // has no bytes.
  CiAnswer answer;
  answer.rows.push_back(
      {0, {{1, 5, 0, {2, 0, 0, 0}}, {2, 6, 0, {0, 0, 0, 0, 1, 0, 0, 0}}, {4, 5, 266, {}}}});
  json reply = plan.finish(answer, json(), false).reply;
  ASSERT_EQ(reply["status"], 0);
  const json& values = reply["row"]["values"];
  // Three values came in and five go out: the literal and the write-only attribute take their
  // places in MIF order, so index i holds attribute i + 1.
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0]["value"], 2);
  EXPECT_EQ(values[1]["value"], std::int64_t{1} << 32);  // low word first
  EXPECT_EQ(values[2]["value"], "disk");
  // One value's failure stays with that value; the row's reply still has status 0.
  EXPECT_EQ(values[3]["status"], 266);
  EXPECT_EQ(values[4]["status"], kStatusAttributeNotFound);
  EXPECT_EQ(values[4]["error"], "write-only");
  EXPECT_EQ(reply["row"]["key"], json::array({2}));
}

// A value the instrumentation got wrong is never shown as a known value or as success with
// no value: the manager is told it is malformed.
TEST_F(RoutingTest, MalformedValuesFromTheInstrumentationAreAnsweredAsSuch) {
  Plan get = PlanRequest(component_, {{"op", "get"}, {"group", 5}, {"key", {2}}, {"attribute", 2}});
  ASSERT_TRUE(get.to_ci);
  // Low word 1 and high word 2: 2 * 4294967296 + 1 = 8589934593, the number expected in the reply
  // below.
  const Bytes kEight = {1, 0, 0, 0, 2, 0, 0, 0};
  struct Case {
    CiValue value;  // the get's answered value
    std::uint32_t status;
  } cases[] = {
      {{2, 6, 0, kEight}, 0},
      {{2, 6, 0, {1, 0, 0, 0, 2, 0, 0}}, kStatusCiBadValue},
      {{2, 5, 0, {1, 0, 0, 0}}, kStatusCiBadValue},
      {{2, 0xffffffff, 0, kEight}, kStatusCiBadValue},
      {{2, 6, 266, {}}, 266},
      // Another attribute's value is no answer to this get, whatever its type.
      {{1, 6, 0, kEight}, kStatusCiBadValue},
  };
  for (const Case& c : cases) {
    std::string what = "attribute " + std::to_string(c.value.id) + " type " +
                       std::to_string(c.value.type) + " status " + std::to_string(c.value.status);
    // Builds a new answer for each call, since `finish` may move the values out of the one it is
    // given. The plan itself can be finished repeatedly.
    auto answer_of = [&c] {
      CiAnswer answer;
      answer.rows.push_back({0, {c.value}});
      return answer;
    };
    // Only a sound value is written straight as the reply's line, as the document would be.
    CiAnswer answer = answer_of();
    Finished done = get.finish(answer, json(7), true);
    // Exactly one of the two forms is filled: `line` for a sound value, `reply` for everything
    // else, including the instrumentation's own status 266.
    EXPECT_EQ(!done.line.empty(), c.status == 0) << what;
    if (c.status == 0) {
      // Comparing parsed documents leaves member order and spacing free. The hexadecimal keeps the
      // bytes in the order they arrived, low word first.
      EXPECT_EQ(json::parse(done.line), json::parse(R"({"id": 7, "status": 0, "value": {"id": 2,
                                      "type": 6, "value": 8589934593, "raw": "0100000002000000"}})"));
      // With a null request id and `raw` false, the line must carry neither "id" nor "raw".
      answer = answer_of();
      done = get.finish(answer, json(), false);
      EXPECT_EQ(
          json::parse(done.line),
          json::parse(R"({"status": 0, "value": {"id": 2, "type": 6, "value": 8589934593}})"));
      continue;
    }
    EXPECT_EQ(done.reply["status"], c.status) << what;
    if (c.status == kStatusCiBadValue) {
      EXPECT_TRUE(done.reply["value"]["value"].is_null());
      EXPECT_NE(done.reply["error"].get<std::string>().find("malformed"), std::string::npos);
    }
  }
  // A get answered without its value is no success either.
  CiAnswer none;
  // The answer's own status is 0 here, so success has to be judged by the value being present, not
  // by that status alone.
  EXPECT_EQ(get.finish(none, json(), false).reply["status"], kStatusCiBadValue);

  // In a row the value says so and the row's other values stand.
  Plan row = PlanRequest(component_, {{"op", "row"}, {"group", 5}, {"mode", "key"}, {"key", {2}}});
  CiAnswer answer;
  answer.rows.push_back({0,
                         {{1, 5, 0, {2, 0, 0, 0}},
                          {2, 6, 0, {1, 0, 0}},
                          {4, 5, 0, {3, 0, 0, 0}},
                          // Not asked for: a literal of the MIF and an attribute it lacks.
                          {3, 8, 0, {4, 0, 0, 0, 'e', 'v', 'i', 'l'}},
                          {9, 5, 0, {1, 0, 0, 0}},
                          // Nor a write-only value, given all the same.
                          {5, 5, 0, {7, 0, 0, 0}}}});
  // Six values are offered for a row of five attributes. Each is matched by attribute id and only
  // the requested ones count, so the extra three neither add entries nor replace any.
  json reply = row.finish(answer, json(), false).reply;
  ASSERT_EQ(reply["status"], 0);
  ASSERT_EQ(reply["row"]["values"].size(), 5u);
  // Indexing a non-const json object with an absent name yields null, so this holds whether
  // "value" is null or left out; what matters is that the 7 does not appear.
  EXPECT_EQ(reply["row"]["values"][4]["value"], nullptr) << reply;
  EXPECT_EQ(reply["row"]["values"][4]["status"], kStatusAttributeNotFound) << reply;
  // Three bytes cannot fill an eight-byte integer.
  EXPECT_EQ(reply["row"]["values"][1]["status"], kStatusCiBadValue);
  EXPECT_EQ(reply["row"]["values"][2]["value"], "disk");
  EXPECT_EQ(reply["row"]["values"][3]["value"], 3);
}

// Group 7 is a table whose rows stand in the MIF, shaped by the class of the group "Slot". Its
// second row, {2}, gives no Label and takes that group's default "none". A get without a key reads
// the first row, and "next" after key 2 finds no further row.
TEST_F(RoutingTest, TableBlocksAreAnsweredFromTheMif) {
  struct Case {
    json request;
    std::uint32_t status;
    json value;  // of the get, or the first value of the row
  } cases[] = {
      {{{"op", "get"}, {"group", 7}, {"key", {1}}, {"attribute", 2}}, 0, "top"},
      {{{"op", "get"}, {"group", 7}, {"key", {2}}, {"attribute", 2}}, 0, "none"},  // default
      {{{"op", "get"}, {"group", 7}, {"attribute", 2}}, 0, "top"},
      {{{"op", "get"}, {"group", 7}, {"key", {3}}, {"attribute", 2}}, kStatusRowNotFound, nullptr},
      {{{"op", "get"}, {"group", 7}, {"key", {1}}, {"attribute", 5}},
       kStatusAttributeNotFound,
       nullptr},
      {{{"op", "row"}, {"group", 7}, {"mode", "first"}}, 0, 1},
      {{{"op", "row"}, {"group", 7}, {"mode", "next"}, {"key", {1}}}, 0, 2},
      {{{"op", "row"}, {"group", 7}, {"mode", "next"}, {"key", {2}}}, kStatusRowNotFound, nullptr},
      {{{"op", "set"}, {"group", 7}, {"key", {1}}, {"attribute", 2}, {"value", "x"}},
       kStatusIllegalToSet,
       nullptr},
  };
  for (const Case& c : cases) {
    Plan plan = PlanRequest(component_, c.request);
    ASSERT_FALSE(plan.to_ci) << c.request.dump();
    EXPECT_EQ(plan.reply.value("status", 999u), c.status) << c.request.dump();
    if (c.status != 0) continue;
    // A row request is judged by its first value, the key Number; a get by its single value.
    const json& value =
        plan.reply.contains("row") ? plan.reply["row"]["values"][0] : plan.reply["value"];
    EXPECT_EQ(value["value"], c.value) << c.request.dump();
  }
  Plan table = PlanRequest(component_, {{"op", "table"}, {"group", 7}});
  ASSERT_EQ(table.reply["rows"].size(), 2u);
  EXPECT_EQ(table.reply["rows"][1]["key"], json::array({2}));
  json model = ComponentJson(*component_);
  // The table appears among the groups under its own id, with the two attributes its class
  // defines.
  EXPECT_EQ(model["groups"].back()["id"], 7);
  EXPECT_EQ(model["groups"].back()["attributes"].size(), 2u);
}

// DecodeValue gives null for bytes that do not fit their type, such as two bytes for a 32-bit
// integer. A string starts with a four-byte count, which must equal the number of bytes after it:
// 3 with only "ok" behind it is refused.
TEST(ValueCodecTest, RawValuesAsManagersSeeThem) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> raw;
    json value;
  } cases[] = {
      {5, {0xff, 0xff, 0xff, 0xff}, -1},
      {6, {1, 0, 0, 0, 2, 0, 0, 0}, (std::int64_t{2} << 32) + 1},
      {8, {2, 0, 0, 0, 'o', 'k'}, "ok"},
      {8, {3, 0, 0, 0, 'o', 'k'}, nullptr},  // count and size disagree
      {5, {1, 0}, nullptr},
      {8, {1, 0, 0, 0, 0xe9}, "\xc3\xa9"},  // ISO 8859-1 shown as UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeValue(c.type, c.raw), c.value) << c.value.dump();
}

// EncodeValue takes numbers as text, decimal or hexadecimal with a sign, and returns the bytes to
// send, or nothing with the reason in `why`.
TEST(ValueCodecTest, ManagersValuesFitTheAttribute) {
  Attribute integer;
  integer.type = DataType::kInteger;
  Attribute text;
  text.type = DataType::kDisplayString;
  text.max_size = 3;
  std::string why;
  EXPECT_EQ(*EncodeValue(integer, "10", &why), (std::vector<std::uint8_t>{10, 0, 0, 0}));
  // -2 in two's complement is 0xfffffffe, stored low byte first.
  EXPECT_EQ(*EncodeValue(integer, "-0x2", &why),
            (std::vector<std::uint8_t>{0xfe, 0xff, 0xff, 0xff}));
  // 4294967296 is 2 to the power 32, one more than 32 bits can hold.
  EXPECT_FALSE(EncodeValue(integer, "4294967296", &why));
  // The whole text must be a number; a valid beginning is not enough.
  EXPECT_FALSE(EncodeValue(integer, "12abc", &why));
  // The size limit of 3 applies to the text alone: the four count bytes in front are not charged
  // against it, so "abc" just fits.
  EXPECT_EQ(*EncodeValue(text, "abc", &why),
            (std::vector<std::uint8_t>{3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_FALSE(EncodeValue(text, "abcd", &why));
  EXPECT_FALSE(why.empty());
}

// CheckValue returns an empty string when a value fits, otherwise a description of the mismatch.
// Both the type sent along and the bytes themselves have to agree with the MIF's attribute.
TEST(ValueCodecTest, InstrumentationValuesMustFitTheMifType) {
  Attribute text;
  text.type = DataType::kDisplayString;
  EXPECT_EQ(CheckValue(text, 8, {2, 0, 0, 0, 'o', 'k'}), "");
  EXPECT_NE(CheckValue(text, 8, {9, 0, 0, 0, 'o', 'k'}), "");  // its count lies
  EXPECT_NE(CheckValue(text, 5, {2, 0, 0, 0}), "");            // another type
}

}  // namespace
}  // namespace sl::dmisl
