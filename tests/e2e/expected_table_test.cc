/*
 * Tests the table parser and the comparison together on one sample. kSample and SampleShow
 * describe the same component, once as text and once as JSON, and the comparison must find no
 * difference between them. Each further case then changes one thing in a fresh copy of the JSON
 * and expects exactly one mismatch. The two must be kept in step, because the cases reach into the
 * JSON by index.
 */
#include "tests/e2e/expected_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds each form the parser knows: a comment alone and after a value, the four types, a group
// without rows and a group with columns. The text of attribute 2 is a single blank, which trimming
// would lose.
constexpr char kSample[] = R"(# a comment line
group 1   # a group with one row
row
  1 text "Varnell Inc."   # kept whole, the blank too
  2 text " "
  3 date zero
  4 int 0x80000000
  5 int -2
  6 int64 9139200000
group 6
group 13 columns 3
   4  20   8
  12  80  16
)";

// Covers the parsed structure itself, which the comparison test sees only through its results.
TEST(ExpectedTableTest, ReadsEveryForm) {
  ExpectedComponent component;
  std::string error;
  ASSERT_TRUE(ParseExpected(kSample, &component, &error)) << error;
  ASSERT_EQ(component.groups.size(), 3u);

  const ExpectedGroup& one = component.groups[0];
  EXPECT_EQ(one.group, 1);
  ASSERT_EQ(one.rows.size(), 1u);
  const std::vector<ExpectedValue>& v = one.rows[0].values;
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0].type, ValueType::kDisplayString);
  EXPECT_EQ(v[0].text, "Varnell Inc.");
  // The blank between the quotes must survive the splitting into words.
  EXPECT_EQ(v[1].text, " ");
  EXPECT_EQ(v[2].type, ValueType::kDate);
  EXPECT_EQ(v[3].type, ValueType::kInteger);
  EXPECT_EQ(v[3].number, INT32_MIN) << "a 32-bit pattern reads as DMI's signed integer";
  EXPECT_EQ(v[4].number, -2);
  EXPECT_EQ(v[5].type, ValueType::kInteger64);
  EXPECT_EQ(v[5].number, 9139200000);

  EXPECT_EQ(component.groups[1].group, 6);
  // A group line with no rows after it still makes a group, which lets the table demand that a
  // group is empty.
  EXPECT_THAT(component.groups[1].rows, IsEmpty());

  const ExpectedGroup& table = component.groups[2];
  ASSERT_EQ(table.rows.size(), 2u);
  std::vector<std::int64_t> second;
  for (const ExpectedValue& value : table.rows[1].values) {
    EXPECT_EQ(value.type, ValueType::kInteger);
    second.push_back(value.number);
  }
  EXPECT_THAT(second, ElementsAre(12, 80, 16));
  // Column groups carry no ids in the text, so the third column must have been numbered 3.
  EXPECT_EQ(table.rows[1].values[2].attribute, 3);
}

// Each text has one fault, and the number in front of the message shows that lines are counted
// from 1 and that the parser stopped at the right one. 0x100000000 is the first value past 32
// bits.
TEST(ExpectedTableTest, RefusesMalformedLinesNamingTheLine) {
  static const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"row\n", "1: a row before the first group"},
      {"group 1\n1 int 5\n", "2: an attribute before the first row"},
      {"group 1\nrow\n1 int 0x100000000\n", "3: not a 32-bit integer"},
      {"group 1\nrow\n1 text \"open\n", "3: unclosed quote"},
      {"group 1\nrow\n1 text bare\n", "3: a text goes in double quotes"},
      {"group 1\nrow\n1 float 2\n", "3: unknown type float"},
      {"group 1\nrow\n1 int 2\n1 int 3\n", "4: attribute given twice"},
      {"group 1\nrow\n1 date today\n", "3: the only date is"},
      {"group 2 columns 3\n1 2\n", "2: expected 3 integers"},
      {"group x\n", "1: expected: group N"},
  };
  for (const auto& c : cases) {
    ExpectedComponent component;
    std::string error;
    EXPECT_FALSE(ParseExpected(c.text, &component, &error)) << c.text;
    // A substring is enough, because some messages go on with the word that was refused.
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
  }
}

// Gives the bytes without the count, so SampleShow writes each count out itself and the layout is
// checked against literal values, not against a second copy of the same calculation.
std::string Hex(const std::string& characters) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : characters) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// What dmictl --raw show --json prints for the sample, as far as the comparison reads it: a
// display string's text trimmed, its characters in `raw`.
json SampleShow() {
  // Plain integers leave raw empty, as the comparison reads it for an integer only when the value
  // is null.
  auto value = [](int id, const char* name, int type, json v, std::string raw = "") {
    return json{{"id", id},   {"name", name}, {"type", type},
                {"value", v}, {"raw", raw},   {"status", 0}};
  };
  // The raw of a text starts with its count: 0c000000 is 12, the length of Varnell Inc., and
  // 0100000020 is one character, the blank 0x20. Its shown value is empty, so a comparison by
  // value would fail here. Attribute 4 has the null value that must match 0x80000000.
  json row1 = {
      {"key", json::array()},
      {"values",
       {value(1, "Manufacturer", 8, "Varnell Inc.", "0c000000" + Hex("Varnell Inc.")),
        value(2, "Blank", 8, "", "0100000020"), value(3, "Installed", 11, "", std::string(64, '0')),
        value(4, "Unknown", 5, nullptr, "00000080"), value(5, "Minus two", 5, -2),
        value(6, "Size", 6, 9139200000)}}};
  // The id serves as key and as first value, so mismatches in group 13 carry a key while those in
  // group 1 do not.
  auto connection = [&](int id, int rate, int width) {
    return json{{"key", {id}},
                {"values",
                 {value(1, "Id", 5, id), value(2, "Rate", 5, rate), value(3, "Width", 5, width)}}};
  };
  return json::array({
      {{"group", 1}, {"status", 0}, {"rows", {row1}}},
      {{"group", 6}, {"status", 0}, {"rows", json::array()}},
      {{"group", 13}, {"status", 0}, {"rows", {connection(4, 20, 8), connection(12, 80, 16)}}},
  });
}

// Wraps the groups in the object CompareShow expects; a bare array would give a single mismatch
// for the whole document.
json Document(json groups) { return {{"format_version", 1}, {"groups", std::move(groups)}}; }

std::vector<std::string> Described(const std::vector<Mismatch>& mismatches) {
  std::vector<std::string> texts;
  for (const Mismatch& mismatch : mismatches) texts.push_back(mismatch.Describe());
  return texts;
}

TEST(ExpectedTableTest, ComparisonNamesEachDifference) {
  ExpectedComponent expected;
  std::string error;
  ASSERT_TRUE(ParseExpected(kSample, &expected, &error)) << error;
  // The unchanged sample has to match first, otherwise the cases below could count a difference
  // that was there before.
  EXPECT_THAT(Described(CompareShow(expected, Document(SampleShow()))), IsEmpty());

  // The indexes count from 0 while the messages count from 1: s[2] is group 13, and its rows[1] is
  // row 2 with key 12. The lambdas capture nothing, which lets them convert to plain function
  // pointers.
  static const struct {
    const char* what;
    void (*change)(json& show);
    const char* mismatch;
  } cases[] = {
      {"a wrong integer", [](json& s) { s[2]["rows"][1]["values"][1]["value"] = 40; },
       "group 13 row 2 (key 12) attribute 2 (Rate): expected 80, got 40"},
      {"a text with a blank more",
       [](json& s) { s[0]["rows"][0]["values"][0]["raw"] = "0d000000" + Hex("Varnell Inc. "); },
       "group 1 row 1 attribute 1 (Manufacturer): expected \"Varnell Inc.\", got \"Varnell Inc. "
       "\""},
      {"a date not zero",
       [](json& s) { s[0]["rows"][0]["values"][2]["raw"] = std::string(63, '0') + "1"; },
       "group 1 row 1 attribute 3 (Installed): expected date zero, got raw"},
      {"a 32-bit integer for a 64-bit one",
       [](json& s) { s[0]["rows"][0]["values"][5]["type"] = 5; },
       "group 1 row 1 attribute 6 (Size): expected type 6, got type 5"},
      {"an attribute that failed", [](json& s) { s[0]["rows"][0]["values"][4]["status"] = 266; },
       "group 1 row 1 attribute 5 (Minus two): expected -2, got status 266"},
      {"an attribute missing", [](json& s) { s[0]["rows"][0]["values"].erase(4); },
       "group 1 row 1 attribute 5 (?): expected -2, got nothing"},
      {"an attribute more",
       [](json& s) {
         // Without type or status, since an attribute the table does not name is reported before
         // either would be looked at.
         s[2]["rows"][0]["values"].push_back({{"id", 4}, {"name", "Extra"}, {"value", 1}});
       },
       "group 13 row 1 (key 4) attribute 4 (Extra): expected no such attribute, got 1"},
      {"a row missing", [](json& s) { s[2]["rows"].erase(1); },
       "group 13: expected 2 rows, got 1 rows"},
      {"a row in a group without rows",
       [](json& s) {
         // The row has no values, and none is compared anyway because the table gives group 6 no
         // rows; only the count differs.
         s[1]["rows"].push_back({{"values", json::array()}});
       },
       "group 6: expected 0 rows, got 1 rows"},
      {"a group that failed", [](json& s) { s[2]["status"] = 267; },
       "group 13: expected status 0, got status 267"},
      {"a group missing", [](json& s) { s.erase(1); },
       "group 6: expected the group, got no such group"},
      {"a group more",
       [](json& s) {
         // Status is left out, as an extra group is reported by its id alone.
         s.push_back({{"group", 7}, {"rows", json::array()}});
       },
       "group 7: expected no such group, got the group"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from showing up in the next.
    json show = SampleShow();
    c.change(show);
    std::vector<std::string> found = Described(CompareShow(expected, Document(show)));
    // Exactly one: a failed group or a missing row must not bring further mismatches with it.
    // ASSERT also guards found[0] below.
    ASSERT_EQ(found.size(), 1u) << c.what << ": " << ::testing::PrintToString(found);
    EXPECT_THAT(found[0], HasSubstr(c.mismatch)) << c.what;
  }
}

}  // namespace
}  // namespace e2e
