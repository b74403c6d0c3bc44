// dmisl's replies as the library reads them, whatever their fields hold: records or an
// error, never an exception (a manager program would die of one).
#include "servicelayer/manager/reply_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "servicelayer/wire/table_rows.h"

namespace ntorsa::manager {
namespace {

using nlohmann::json;

// The optional in each case stands for what ReplyError should give: empty for success, which
// covers a reply without a status as well as status 0. The bounds show the accepted range:
// 4294967295 still fits an unsigned 32-bit status, while 4294967296 and -1 do not and become
// kIllFormed.
TEST(ReplyJsonTest, StatusesOfEveryKind) {
  const struct {
    const char* reply;
    std::optional<Status> error;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"status": 0})", std::nullopt},
      {R"({"status": 266, "error": "row not found"})", 266},
      {R"({"status": 266, "error": 5})", 266},
      {R"({"status": "266"})", kIllFormed},
      {R"({"status": -1})", kIllFormed},
      {R"({"status": 4294967296})", kIllFormed},
      {R"({"status": 0.5})", kIllFormed},
      {R"({"status": null})", kIllFormed},
      {R"({"status": 4294967295})", 4294967295u},
  };
  for (const auto& c : cases) {
    std::optional<Error> error;
    ASSERT_NO_THROW(error = ReplyError(json::parse(c.reply))) << c.reply;
    ASSERT_EQ(error.has_value(), c.error.has_value()) << c.reply;
    if (error) {
      EXPECT_EQ(error->status, *c.error) << c.reply;
    }
  }
}

// Each model goes through every reader, also those meant for another kind of object, because a
// reader must cope with whatever JSON value stands in its place.
TEST(ReplyJsonTest, FieldsOfTheWrongKindReadAsAbsent) {
  const char* const models[] = {
      R"({"id": "1", "key": ["a", 1e300, -5, 3], "attributes": 7})",
      R"({"id": 1e300, "key": {"a": 1}, "attributes": [5, {"id": 2, "instrumented": "yes",
          "key": 1, "type": 99999999999, "enumeration": [1, {"value": "x"}]}]})",
      R"([1, 2])",
      R"("a group")",
      R"(null)",
  };
  for (const char* text : models) {
    json model = json::parse(text);
    ASSERT_NO_THROW((void)GroupOf(model)) << text;
    ASSERT_NO_THROW((void)ComponentOf(model)) << text;
    ASSERT_NO_THROW((void)RowOf(model, true)) << text;
    ASSERT_NO_THROW((void)ValueOf(model, true)) << text;
    ASSERT_NO_THROW((void)EventOf(model, true)) << text;
    ASSERT_NO_THROW((void)ComponentsOf(model)) << text;
  }
  // The text "1" is not converted, so the id stays 0. Of the key list, "a" is no number, 1e300 is
  // no integer and -5 is negative, which leaves 3.
  GroupInfo group = GroupOf(json::parse(models[0]));
  EXPECT_EQ(group.id, 0);
  EXPECT_EQ(group.key, std::vector<std::int32_t>{3});  // the one entry that is an id
  EXPECT_TRUE(group.attributes.empty());
  // A status that is no 32-bit number is no success.
  for (const char* status : {"1e30", "\"0\"", "-1", "null"}) {
    // Id, type and value are well formed here, so kIllFormed can only come from the status.
    Value value = ValueOf(
        json::parse(std::string(R"({"id": 8, "type": 6, "value": 5, "status": )") + status + "}"),
        false);
    EXPECT_EQ(value.status, kIllFormed) << status;
  }
  EXPECT_EQ(ValueOf(json::parse(R"({"id": 8, "type": 6, "value": 5})"), false).status, 0u);
}

// One sound part is written first. The refused cases are then made by damaging its bytes or its
// JSON line, one at a time.
TEST(ReplyJsonTest, WalkPartsThatCannotBeReadAreRefused) {
  std::string part;
  sl::wire::TableRowsWriter writer(&part);
  writer.BeginRow(1);
  writer.Key({sl::wire::DatumKind::kInteger, 2, {}});
  writer.BeginValues(1);
  writer.Value({1, 5, {sl::wire::DatumKind::kInteger, 2, {}}, 0, {}, false, {}});
  writer.Finish();
  int rows = 0;
  // The comma expression counts the row and then gives true, so the callback itself does not end a
  // read.
  auto count = [&rows](const Row&) { return ++rows, true; };

  WalkPartReader sound(false);
  EXPECT_TRUE(sound.Read(json::parse(R"({"status": 0, "more": true})"), part, count));
  EXPECT_EQ(rows, 1);

  const struct {
    const char* line;
    std::string bytes;
    Status status;
  } cases[] = {
      {R"({"status": 0})", part.substr(0, part.size() - 1), kIllFormed},
      {R"({"status": 0})", part + "x", kIllFormed},
      {R"({"status": 0})", std::string("\xff\xff\xff\x7f", 4), kIllFormed},
      {R"({"status": "0"})", part, kIllFormed},
      {R"({"status": 522})", "", 522},
  };
  // Each case gets a fresh reader, so a refusal seen here cannot be left over from the case
  // before.
  for (const auto& c : cases) {
    WalkPartReader reader(true);
    EXPECT_FALSE(reader.Read(json::parse(c.line), c.bytes, count)) << c.line;
    ASSERT_TRUE(reader.refusal()) << c.line;
    EXPECT_EQ(reader.refusal()->status, c.status) << c.line;
  }
  // Rows may also come as JSON with no bytes beside them. Entries that are not objects, 7 and "x",
  // do not make the part refused.
  WalkPartReader json_rows(false);
  EXPECT_TRUE(json_rows.Read(json::parse(R"({"status": 0, "rows": [{"key": [1]}, 7, "x"]})"), "",
                             count));
}

}  // namespace
// Display strings read as every manager shows them: padding gone, no control character left.
TEST(ReplyJsonTest, DisplayStringsAreTrimmedOfPaddingAndControls) {
  const struct {
    std::string characters, shown;
  } cases[] = {
      {"    VW7700412", "VW7700412"},
      {std::string("STUB") + std::string(12, '\0'), "STUB"},
      {"VARNELL ", "VARNELL"},
      {" ", ""},
      {std::string("A\tB\x7f" "\x01" "C"), "A B  C"},
      {"caf\xc3\xa9 ok", "caf\xc3\xa9 ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayText(c.characters), c.shown);
    Value value = ValueOf(json{{"id", 1}, {"type", 8}, {"value", c.characters}}, false);
    EXPECT_EQ(value.text, c.shown);
  }
  // Other types keep their text as it came.
  EXPECT_EQ(ValueOf(json{{"id", 1}, {"type", 7}, {"value", " 00 "}}, false).text, " 00 ");
}

}  // namespace ntorsa::manager
