#include <gtest/gtest.h>

#include <vector>

#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/socket.h"
#include "servicelayer/wire/status.h"

namespace sl::wire {
namespace {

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

TEST(StatusTest, FormatsNumberHexAndName) {
  EXPECT_EQ(FormatStatus(266), "266 (0x10a) row not found");
  EXPECT_EQ(FormatStatus(0x10b), "267 (0x10b) direct interface not registered");
  EXPECT_EQ(FormatStatus(65539), "65539 (0x10003) instrumentation not ready");
  EXPECT_EQ(FormatStatus(0x7777), "30583 (0x7777) unknown status");
}

TEST(BytesTest, WordsOutsideTheBlockAreRefused) {
  std::vector<std::uint8_t> block(8, 0);
  EXPECT_TRUE(WriteWord(block, 4, 0x44332211));
  EXPECT_EQ(block[4], 0x11);
  EXPECT_EQ(block[7], 0x44);
  EXPECT_EQ(*ReadWord(block, 4), 0x44332211u);
  EXPECT_FALSE(ReadWord(block, 5));
  EXPECT_FALSE(ReadWord(block, SIZE_MAX - 1));
  EXPECT_FALSE(WriteWord(block, 6, 1));
}

TEST(BytesTest, CountedStringsMustLieInTheBlock) {
  std::vector<std::uint8_t> block = {3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(*ReadCountedString(block, 0), "abc");
  block[0] = 4;  // one character more than there is
  EXPECT_FALSE(ReadCountedString(block, 0));
  block[0] = 0xff;
  block[3] = 0xff;  // a hostile count near 4 GiB
  EXPECT_FALSE(ReadCountedString(block, 0));
}

TEST(BytesTest, HexRoundTrip) {
  std::vector<std::uint8_t> bytes = {0x00, 0x7f, 0x80, 0xff};
  EXPECT_EQ(ToHex(bytes), "007f80ff");
  EXPECT_EQ(*FromHex("007F80ff"), bytes);
  EXPECT_FALSE(FromHex("abc"));
  EXPECT_FALSE(FromHex("zz"));
}

TEST(BlocksTest, ValueLengthByType) {
  std::uint8_t string[] = {2, 0, 0, 0, 'h', 'i'};
  EXPECT_EQ(blocks::ValueLength(5, string, sizeof string), 4u);
  EXPECT_EQ(blocks::ValueLength(6, string, sizeof string), 8u);
  EXPECT_EQ(blocks::ValueLength(8, string, sizeof string), 6u);
  EXPECT_EQ(blocks::ValueLength(8, string, 5), 0u);  // the characters run past the end
  EXPECT_EQ(blocks::ValueLength(11, string, sizeof string), 32u);
  EXPECT_EQ(blocks::ValueLength(99, string, sizeof string), 0u);
}

}  // namespace
}  // namespace sl::wire
