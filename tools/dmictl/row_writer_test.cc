/*
 * Holds the hand-written JSON to the library's own output: each case is written both ways and the
 * two strings must be equal. The expected text is computed, not spelled out, so a change to
 * RowJson or ValueJson that is not mirrored in the row writer fails here when these rows exercise
 * it.
 */
#include "tools/dmictl/row_writer.h"

#include <gtest/gtest.h>

#include "tools/dmictl/output.h"

namespace dmictl {
namespace {

namespace mgr = ntorsa::manager;
using nlohmann::json;

// Uses the same dump arguments as WriteLine, so the comparison is with what dmictl really prints.
std::string Dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(RowWriterTest, StringsAsTheJsonLibraryWritesThem) {
  // Covers the empty string, each short escape, control characters, multi-byte UTF-8 and broken
  // UTF-8. The explicit length of 4 keeps the leading zero byte, which would otherwise end the
  // string at once.
  const std::string texts[] = {
      "",  "plain", "quote \" and \\ backslash", "\b\f\n\r\t", std::string("\0\x01\x1f\x7f", 4),
      "caf\xc3\xa9 \xe2\x82\xac", "\xff\xfe bytes that are no UTF-8", "cut \xc3",
  };
  for (const std::string& text : texts) {
    std::string out;
    AppendJsonString(text, &out);
    EXPECT_EQ(out, Dumped(json(text))) << Dumped(json(text));
  }
}

TEST(RowWriterTest, RowsAsTheirDocumentWouldBeWritten) {
  mgr::GroupInfo group;
  group.id = 5;
  mgr::AttributeInfo state;
  state.id = 2;
  state.enumeration = {{3, "Ready \"now\""}};
  group.attributes = {mgr::AttributeInfo{}, state};
  // Attribute 1 is in the group but has no enumeration, unlike attribute 2.
  group.attributes[0].id = 1;

  auto integer = [](std::int32_t id, std::int64_t number, mgr::DataType type) {
    mgr::Value value;
    value.attribute = id;
    value.type = type;
    value.kind = mgr::Value::Kind::kInteger;
    value.integer = number;
    value.raw = {1, 2};
    return value;
  };
  mgr::Value text;
  text.attribute = 9;  // not in the model
  text.type = mgr::DataType::kDisplayString;
  text.kind = mgr::Value::Kind::kText;
  text.text = "line\nnext";
  // Has no error text, so both writers must fall back to the status name; the copy below brings
  // its own text.
  mgr::Value refused;
  refused.attribute = 1;
  refused.status = mgr::kRowNotFound;
  mgr::Value unsupported = refused;
  unsupported.status = mgr::kAttributeNotFound;
  unsupported.error = "unsupported";
  mgr::Row row;
  row.key = {std::int64_t{7}, std::string("k\"ey")};
  row.values = {integer(2, 3, mgr::DataType::kInteger),          // with its enumeration text
                integer(2, 4, mgr::DataType::kInteger),          // a number without one
                integer(2, -2147483647 - 1, mgr::DataType::kInteger),  // unknown
                integer(1, std::int64_t{-1}, mgr::DataType::kCounter64),
                text, refused, unsupported};
  for (bool raw : {false, true}) {
    std::string out;
    AppendRowJson(row, &group, raw, &out);
    EXPECT_EQ(out, Dumped(RowJson(row, &group, raw)));
    // AppendRowJson never clears its output, so the first row has to go before the next
    // comparison.
    out.clear();
    // An empty row without a group checks that both lists come out as [].
    AppendRowJson(mgr::Row{}, nullptr, raw, &out);
    EXPECT_EQ(out, Dumped(RowJson(mgr::Row{}, nullptr, raw)));
  }
}

}  // namespace
}  // namespace dmictl
