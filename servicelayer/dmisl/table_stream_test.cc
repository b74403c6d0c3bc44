/*
 * Feeds the same instrumentation rows down two paths and checks that a manager learns the same
 * from both. One path is PlanRequest, whose finish turns the answer into a JSON reply; the other
 * is TableStream, whose part TableRowsReader decodes. The JSON serves as the reference, read in
 * step with the binary rows and compared value by value. The rows mix good cells with ill-formed,
 * refused and absent ones, so both paths must agree on failures too.
 */
#include "servicelayer/dmisl/table_stream.h"

#include <gtest/gtest.h>

#include "servicelayer/dmisl/manager_reply.h"
#include "servicelayer/store/mif_parser.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// Attribute 6 is a literal and 7 is unsupported, so the test rows carry no cell for either.
constexpr const char* kMif = R"(
start component
  name = "Test"
  start path name = "ci" unix = direct-interface end path
  start group
    name = "Disks" class = "T|Disks|001" id = 5 key = 1
    start attribute name = "Index" id = 1 type = integer value = * "ci" end attribute
    start attribute name = "Model" id = 2 type = displaystring(16) value = * "ci" end attribute
    start attribute name = "Reads" id = 3 type = counter64 value = * "ci" end attribute
    start attribute name = "Made" id = 4 type = date value = * "ci" end attribute
    start attribute name = "Serial" id = 5 type = octetstring(8) value = * "ci" end attribute
    start attribute name = "Label" id = 6 type = string(8) value = "disk" end attribute
    start attribute name = "Gone" id = 7 type = integer value = unsupported end attribute
    start attribute name = "Mode" id = 8 type = integer value = * "ci" end attribute
  end group
end component
)";

// Only the low byte of the count is filled in, so the text must stay under 256 bytes. "\x01\xab"
// becomes 02 00 00 00 01 ab.
Bytes Counted(const std::string& text) {
  Bytes out(4 + text.size(), 0);
  out[0] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 4);
  return out;
}

// Pads with zeros to 32 bytes, and would cut a longer text: six bytes get 26 zeros.
Bytes Date(const std::string& text) {
  Bytes out(text.begin(), text.end());
  out.resize(32, 0);
  return out;
}

// The binary rows tell a manager exactly what the JSON reply tells it, value by value.
TEST(TableStreamTest, BinaryRowsSayWhatTheJsonRowsSay) {
  auto parsed = ParseMif(kMif, "test.mif");
  ASSERT_TRUE(parsed) << parsed.error().ToString();
  auto component = std::make_shared<const Component>(std::move(*parsed));
  // Points into the component, so it is valid only while the component lives.
  const Group* group = component->FindGroup(5);
  ASSERT_NE(group, nullptr);

  // A cell is attribute id, data type, status and raw bytes, integers low byte first. In the first
  // row 0, 0, 0, 0x80 is 0x80000000, DMI's "unknown". The second row omits attributes 4 and 5, and
  // its count of 9 is followed by one byte.
  std::vector<CiRow> rows = {
      {0,
       {{1, 5, 0, {2, 0, 0, 0}},
        {2, 8, 0, Counted("Caf\xe9 \"Q\"\n")},  // ISO 8859-1, quotes, a control
        {3, 2, 0, Bytes(8, 0xff)},              // above what a signed word holds
        {4, 11, 0, Date("2026\xff\xfe")},       // bytes that are no UTF-8
        {5, 7, 0, Counted("\x01\xab")},
        {8, 5, 0, {0, 0, 0, 0x80}}}},
      {0,
       {{1, 5, 0, {3, 0, 0, 0}},
        {2, 8, 0, {9, 0, 0, 0, 'x'}},  // a count that lies
        {3, 2, 266, {}},               // refused
        {8, 5, 0, {1, 2, 3}}}},        // three bytes of an integer
  };
  for (bool raw : {false}) {
    Plan plan = PlanRequest(component, {{"op", "table"}, {"group", 5}});
    ASSERT_TRUE(plan.to_ci);
    CiAnswer answer;
    answer.rows = rows;
    answer.instrumentation = "test instrumentation";
    json reply = plan.finish(answer, json(), raw).reply;
    CompactValues(&reply, raw);
    ASSERT_EQ(reply["rows"].size(), rows.size());

    TableStream stream(component, group, raw);
    // Add takes an rvalue, so each row is copied first and `rows` stays whole.
    for (CiRow row : rows) stream.Add(std::move(row), answer.instrumentation);
    EXPECT_EQ(stream.rows(), rows.size());
    std::string part = stream.TakePart();
    EXPECT_EQ(stream.rows(), 0u);
    wire::TableRowsReader reader(part);
    wire::TableRow row;
    for (const json& expected : reply["rows"]) {
      ASSERT_TRUE(reader.Next(&row)) << reader.why();
      ASSERT_EQ(row.key.size(), expected["key"].size());
      EXPECT_EQ(row.key[0].integer, expected["key"][0].get<std::int64_t>());
      ASSERT_EQ(row.values.size(), expected["values"].size());
      for (std::size_t i = 0; i < row.values.size(); ++i) {
        const json& want = expected["values"][i];
        const wire::TableValue& got = row.values[i];
        // Plain dump throws on bytes that are no UTF-8, which the date holds; the replace handler
        // avoids that.
        SCOPED_TRACE(want.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(got.attribute, want["id"].get<std::uint32_t>());
        EXPECT_EQ(got.type, want["type"].get<std::uint32_t>());
        EXPECT_EQ(got.status, want.value("status", 0u));
        EXPECT_EQ(got.error, want.value("error", std::string()));
        const json& value = want["value"];
        if (value.is_null()) {
          EXPECT_EQ(got.datum.kind, wire::DatumKind::kNone);
        } else if (value.is_string()) {
          ASSERT_EQ(got.datum.kind, wire::DatumKind::kText);
          // As the JSON reply reaches a manager: through its writer and reader.
          json carried = json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
          // 0xff and 0xfe come back from the round trip as U+FFFD, so the binary text must hold
          // the replacements too.
          EXPECT_EQ(got.datum.text, carried.get<std::string>());
        } else {
          ASSERT_EQ(got.datum.kind, wire::DatumKind::kInteger);
          // The datum has one signed field, so a counter of 2^64-1 is expected as -1, the same 64
          // bits.
          EXPECT_EQ(got.datum.integer, value.is_number_unsigned()
                                           ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                           : value.get<std::int64_t>());
        }
        EXPECT_EQ(got.has_raw, want.contains("raw"));
        if (got.has_raw) {
          EXPECT_EQ(
              wire::ToHex({reinterpret_cast<const std::uint8_t*>(got.raw.data()), got.raw.size()}),
              want["raw"]);
        }
      }
    }
    // Next answers false at the end and on malformed input alike; failed() tells them apart.
    EXPECT_FALSE(reader.Next(&row));
    EXPECT_FALSE(reader.failed()) << reader.why();
  }
}

}  // namespace
}  // namespace sl::dmisl
