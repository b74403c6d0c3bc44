/*
 * Checks the wire helpers without a socket or a running Service Layer: who may connect, status
 * texts, block and hex access, frames, table rows and UTF-8. The frame and row tests encode
 * values, decode them and compare the fields, then feed in damaged bytes. Those refusals matter as
 * much as the round trips, because a reader must report bad counts and lengths instead of acting
 * on them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/frames.h"
#include "servicelayer/wire/socket.h"
#include "servicelayer/wire/status.h"
#include "servicelayer/wire/table_rows.h"
#include "servicelayer/wire/utf8.h"

namespace sl::wire {
namespace {

// Root may connect to any owner's daemon, but a daemon owned by root gives ordinary users nothing.
TEST(PeerAllowedTest, OnlyTheOwnerAndRoot) {
  struct Case {
    uid_t peer, owner;
    bool allowed;
  } cases[] = {
      {1000, 1000, true},                  // the owner
      {0, 1000, true},                     // root
      {1001, 1000, false},                 // another user
      {65534, 1000, false}, {0, 0, true},  // root's own daemon
      {1000, 0, false},                    // a user at root's daemon
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerAllowed(c.peer, c.owner), c.allowed) << c.peer << " at " << c.owner;
  }
}

// 266 and 0x10a are the same number, so the first two cases are neighbours in the table; the last
// has no entry and still shows its value.
TEST(StatusTest, FormatsNumberHexAndName) {
  EXPECT_EQ(FormatStatus(266), "266 (0x10a) row not found");
  EXPECT_EQ(FormatStatus(0x10b), "267 (0x10b) direct interface not registered");
  EXPECT_EQ(FormatStatus(65539), "65539 (0x10003) instrumentation not ready");
  EXPECT_EQ(FormatStatus(0x7777), "30583 (0x7777) unknown status");
}

TEST(BytesTest, WordsOutsideTheBlockAreRefused) {
  std::vector<std::uint8_t> block(8, 0);
  EXPECT_TRUE(WriteWord(block, 4, 0x44332211));
  // The lowest byte comes first: 0x44332211 is stored as 11 22 33 44.
  EXPECT_EQ(block[4], 0x11);
  EXPECT_EQ(block[7], 0x44);
  EXPECT_EQ(*ReadWord(block, 4), 0x44332211u);
  EXPECT_FALSE(ReadWord(block, 5));
  // An offset this large would wrap to 2 if 4 were simply added to it, and so pass a careless
  // bounds check.
  EXPECT_FALSE(ReadWord(block, SIZE_MAX - 1));
  EXPECT_FALSE(WriteWord(block, 6, 1));
}

// The count takes 4 bytes and the characters 3, so the string ends exactly with the block.
TEST(BytesTest, CountedStringsMustLieInTheBlock) {
  std::vector<std::uint8_t> block = {3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(*ReadCountedString(block, 0), "abc");
  block[0] = 4;  // one character more than there is
  EXPECT_FALSE(ReadCountedString(block, 0));
  block[0] = 0xff;
  // With bytes 0 and 3 both 0xff the count is 0xff0000ff, or 4278190335.
  block[3] = 0xff;  // a hostile count near 4 GiB
  EXPECT_FALSE(ReadCountedString(block, 0));
}

TEST(BytesTest, HexRoundTrip) {
  std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(ToHex(bytes), "007f80ff");
  EXPECT_EQ(*FromHex("007F80ff"), bytes);
  // An odd number of digits can't make whole bytes; the next case has an even number, but they
  // aren't hex.
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

// Type 8 is the counted one here: 4 bytes of count and 2 characters give 6. Types 6 and 11 answer
// 8 and 32 although only 6 bytes are passed, so a caller must still compare the length with what
// it has. 0 stands for a length that can't be told.
TEST(BlocksTest, ValueLengthByType) {
  std::uint8_t string[] = {2, 0, 0, 0, 'h', 'i'};
  EXPECT_EQ(blocks::ValueLength(5, string, sizeof string), 4u);
  EXPECT_EQ(blocks::ValueLength(6, string, sizeof string), 8u);
  EXPECT_EQ(blocks::ValueLength(8, string, sizeof string), 6u);
  EXPECT_EQ(blocks::ValueLength(8, string, 5), 0u);  // the characters run past the end
  EXPECT_EQ(blocks::ValueLength(11, string, sizeof string), 32u);
  EXPECT_EQ(blocks::ValueLength(99, string, sizeof string), 0u);
}

// What one side writes the other reads back field for field, several frames in one buffer.
TEST(FramesTest, RoundTripEveryKind) {
  ExchangeFrame exchange;
  // The two halves differ, so swapped or lost words of the id would show.
  exchange.xid = (std::uint64_t{7} << 32) | 9;
  exchange.kind = ExchangeKind::kSet;
  exchange.command = 769;
  exchange.group = 15;
  exchange.max_rows = 4096;
  // The second key has no bytes, which is how a key without a given value travels.
  exchange.keys = {{1, 5, {2, 0, 0, 0}}, {2, 8, {}}};
  exchange.attributes = {{4, 5, {}}};
  exchange.items = {{15, 4, {{1, 0, 0, 0}}, {30, 0, 0, 0}}};
  RowFrame row{exchange.xid, 0, {{1, 5, 0, {2, 0, 0, 0}}, {3, 8, 266, {}}}};
  EndFrame end{exchange.xid, 266};
  std::string buffer;
  AppendFrame(exchange, &buffer);
  AppendFrame(row, &buffer);
  AppendFrame(end, &buffer);

  // Both views point into `buffer`, so nothing may be appended to it from here on.
  std::string_view rest(buffer), payload;
  FrameType type;
  std::size_t taken = 0;
  std::string why;
  ASSERT_EQ(SplitFrame(rest, &type, &payload, &taken, &why), Split::kFrame);
  ASSERT_EQ(type, FrameType::kExchange);
  auto got = ParseExchange(payload, &why);
  ASSERT_TRUE(got) << why;
  EXPECT_EQ(got->xid, exchange.xid);
  EXPECT_EQ(got->kind, ExchangeKind::kSet);
  EXPECT_EQ(got->command, 769u);
  EXPECT_EQ(got->max_rows, 4096u);
  ASSERT_EQ(got->keys.size(), 2u);
  EXPECT_EQ(got->keys[0].raw, exchange.keys[0].raw);
  EXPECT_TRUE(got->keys[1].raw.empty());
  ASSERT_EQ(got->items.size(), 1u);
  EXPECT_EQ(got->items[0].keys, exchange.items[0].keys);
  EXPECT_EQ(got->items[0].raw, exchange.items[0].raw);

  // `taken` covers the length and type as well as the payload, so dropping it puts `rest` at the
  // next frame.
  rest.remove_prefix(taken);
  ASSERT_EQ(SplitFrame(rest, &type, &payload, &taken, &why), Split::kFrame);
  auto got_row = ParseRow(payload, &why);
  ASSERT_TRUE(got_row) << why;
  ASSERT_EQ(got_row->values.size(), 2u);
  EXPECT_EQ(got_row->values[0].raw, row.values[0].raw);
  EXPECT_EQ(got_row->values[1].status, 266u);

  rest.remove_prefix(taken);
  // A frame that has not wholly arrived waits for the rest.
  EXPECT_EQ(SplitFrame(rest.substr(0, rest.size() - 1), &type, &payload, &taken, &why),
            Split::kPartial);
  // The same bytes split properly once the last one is there, so the partial answer above used
  // nothing up.
  ASSERT_EQ(SplitFrame(rest, &type, &payload, &taken, &why), Split::kFrame);
  auto got_end = ParseEnd(payload, &why);
  ASSERT_TRUE(got_end) << why;
  EXPECT_EQ(got_end->status, 266u);
  EXPECT_EQ(taken, rest.size());
}

// Builds a frame by hand, so that a test can use a type AppendFrame has no overload for. The
// length includes the type byte: a payload of 1 byte gives 2.
std::string Frame(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  std::string out;
  auto length = static_cast<std::uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
  out.push_back(static_cast<char>(type));
  out.append(payload.begin(), payload.end());
  return out;
}

// Bytes that are no frame are refused by length or type before anything is kept for them,
// and payloads whose counts lie are refused whole.
TEST(FramesTest, RefusesWhatIsNoFrame) {
  std::string why;
  FrameType type;
  std::string_view payload;
  std::size_t taken = 0;
  // Read low byte first this is 0x7fffffff, far above kMaxFrameBytes. The answer must be
  // kMalformed, not kPartial, or a reader would wait for 2 GiB.
  std::string huge = "\xff\xff\xff\x7f\x02";
  // The explicit size keeps the nulls, at the first of which the literal would otherwise end. A
  // length of 0 leaves no room even for the type.
  std::string empty("\0\0\0\0\x02", 5);
  for (const std::string& bytes : {huge, empty, Frame(9, {0})}) {
    // Emptied for each case, so that a reason left by the one before can't satisfy the check.
    why.clear();
    EXPECT_EQ(SplitFrame(bytes, &type, &payload, &taken, &why), Split::kMalformed);
    EXPECT_FALSE(why.empty());
  }
  // Each payload starts with a whole id of 8 zero bytes, so what is wrong lies in the fields after
  // it.
  const std::vector<std::uint8_t> xid(8, 0);
  auto with = [&](std::vector<std::uint8_t> tail) {
    std::vector<std::uint8_t> out = xid;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // The third case reads as status 0, one value, id 1, type 5, status 0 and a byte count of 9 with
  // a single byte behind it.
  struct Case {
    std::vector<std::uint8_t> payload;
    const char* what;
  } rows[] = {
      {with({0, 0, 0}), "ends inside the status"},
      {with({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), "a count of values the frame cannot hold"},
      {with({0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1}),
       "a value whose byte count is longer than the frame"},
      {with({0, 0, 0, 0, 0, 0, 0, 0, 0}), "a byte after the last field"},
  };
  for (const Case& c : rows) {
    why.clear();
    EXPECT_FALSE(ParseRow(std::string_view(reinterpret_cast<const char*>(c.payload.data()),
                                           c.payload.size()),
                          &why))
        << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
  // Kind 7 is outside 1 to 4. The zeros leave room for three words and three empty lists, 12 bytes
  // each, so the payload isn't refused merely for being short.
  std::vector<std::uint8_t> bad_kind = with({7});
  bad_kind.resize(bad_kind.size() + 12 + 12, 0);
  EXPECT_FALSE(ParseExchange(
      std::string_view(reinterpret_cast<const char*>(bad_kind.data()), bad_kind.size()), &why));
}

TEST(TableRowsTest, RoundTripAndRefusals) {
  std::string part;
  TableRowsWriter writer(&part);
  writer.BeginRow(2);
  writer.Key({DatumKind::kInteger, -5, {}});
  writer.Key({DatumKind::kText, 0, "a\nb"});
  writer.BeginValues(3);
  // This integer has a low word of zero and a high word of 0xffffff00, so it survives only if both
  // words and the sign do.
  writer.Value({1, 6, {DatumKind::kInteger, std::int64_t{-1} << 40, {}}, 0, {}, true, "raw"});
  // A null inside the text must not end it, hence the view with an explicit size.
  writer.Value({2, 8, {DatumKind::kText, 0, std::string_view("\0x", 2)}, 0, {}, false, {}});
  // A failed value has no datum but carries a status and an error text.
  writer.Value({3, 5, {}, 266, "row not found", false, {}});
  // A row without keys or values takes the least space, 8 bytes, and must still pass the reader's
  // count check.
  writer.BeginRow(0);
  writer.BeginValues(0);
  writer.Finish();
  EXPECT_EQ(writer.rows(), 2u);

  TableRowsReader reader(part);
  TableRow row;
  ASSERT_TRUE(reader.Next(&row)) << reader.why();
  ASSERT_EQ(row.key.size(), 2u);
  EXPECT_EQ(row.key[0].integer, -5);
  EXPECT_EQ(row.key[1].text, "a\nb");
  ASSERT_EQ(row.values.size(), 3u);
  EXPECT_EQ(row.values[0].datum.integer, std::int64_t{-1} << 40);
  EXPECT_TRUE(row.values[0].has_raw);
  EXPECT_EQ(row.values[0].raw, "raw");
  EXPECT_EQ(row.values[1].datum.text, std::string_view("\0x", 2));
  EXPECT_FALSE(row.values[1].has_raw);
  EXPECT_EQ(row.values[2].datum.kind, DatumKind::kNone);
  EXPECT_EQ(row.values[2].status, 266u);
  EXPECT_EQ(row.values[2].error, "row not found");
  ASSERT_TRUE(reader.Next(&row));
  // `row` still held two keys and three values from the first call, so this also shows that Next
  // shrinks it.
  EXPECT_TRUE(row.key.empty() && row.values.empty());
  EXPECT_FALSE(reader.Next(&row));
  EXPECT_FALSE(reader.failed());

  // Cut anywhere, or with a count that claims more than is there, a part is refused.
  for (std::size_t cut = 0; cut < part.size(); ++cut) {
    TableRowsReader short_reader(std::string_view(part).substr(0, cut));
    // The loop ends because a failure leaves no rows to read. Cuts below 4 bytes already fail in
    // the constructor.
    while (short_reader.Next(&row)) {
    }
    EXPECT_TRUE(short_reader.failed()) << cut;
  }
  std::string lying = part;
  // The row count goes from 2 to 255, which would need at least 2040 bytes, far more than the part
  // has.
  lying[0] = '\xff';
  TableRowsReader lying_reader(lying);
  EXPECT_FALSE(lying_reader.Next(&row));
  EXPECT_TRUE(lying_reader.failed());
  std::string trailing = part + "x";
  TableRowsReader trailing_reader(trailing);
  // Both rows still decode; the extra byte is noticed only by the call after the last row.
  while (trailing_reader.Next(&row)) {
  }
  EXPECT_TRUE(trailing_reader.failed());
}

// The refused cases sit on the rules' edges: ED A0 80 would be U+D800, the first surrogate, and F4
// 90 80 80 would be U+110000, one past the last code point. C3 lacks its second byte, and 80 is a
// continuation byte with no lead.
TEST(Utf8Test, WellFormedByTheStandard) {
  struct Case {
    std::string text;
    bool well_formed;
  } cases[] = {
      {"plain", true},          {"caf\xc3\xa9", true},         {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true}, {"\xc3", false},                {"\xc0\xaf", false},  // overlong
      {"\xe0\x80\xaf", false},  {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false}, {"\xff", false},              {"\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WellFormedUtf8(c.text), c.well_formed) << c.text;
}

}  // namespace
}  // namespace sl::wire
