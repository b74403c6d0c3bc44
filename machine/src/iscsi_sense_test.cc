/*
 * Compares FixedFormatSense with exact byte arrays, so a wrong length fails a case as surely as a
 * wrong byte. Fixed data must come back as sent up to its stated length, and descriptor data as a
 * full 18-byte rewrite. Input that fits neither form must come back unchanged.
 */
#include "iscsi_sense.h"

#include <gtest/gtest.h>

#include <vector>

namespace machine {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FixedFormatSense, KeepsFixedDataAsSentCutToItsOwnLength) {
  // NOT READY, medium not present, followed by padding the target added after the data.
  Bytes sent = {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A, 0x00, 0, 0, 0, 0, 0xEE, 0xEE};
  // Byte 7 is 0x0A, so the data ends after 7 + 1 + 10 = 18 bytes and the two 0xEE bytes fall away.
  Bytes expected(sent.begin(), sent.begin() + 18);
  EXPECT_EQ(FixedFormatSense(sent), expected);
  // A deferred error with VALID set keeps its response code byte whole.
  Bytes deferred = {0xF1, 0, 0x03, 0, 0, 0x10, 0x00, 0x06, 0, 0, 0, 0, 0x11, 0x00};
  // 0xF1 without its top bit is 0x71, and 7 + 1 + 6 = 14 covers the whole input.
  EXPECT_EQ(FixedFormatSense(deferred), deferred);
  // Shorter than its additional length says: what there is.
  Bytes short_data = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x29};
  EXPECT_EQ(FixedFormatSense(short_data), short_data);
}

TEST(FixedFormatSense, RewritesDescriptorData) {
  static const struct {
    const char* name;
    // Byte 7 counts the descriptor bytes after the 8-byte header, 12 + 12 + 8 + 4 = 36 in the
    // longest row; the walk goes no further.
    Bytes descriptor_format;
    Bytes fixed;
  } cases[] = {
      {"key and codes only",
       {0x72, 0x05, 0x26, 0x00, 0, 0, 0, 0},
       {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x26, 0x00, 0, 0, 0, 0}},
      {"deferred, failure predicted",
       {0x73, 0x00, 0x5D, 0x00, 0, 0, 0, 0},
       {0x71, 0, 0x00, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x5D, 0x00, 0, 0, 0, 0}},
      {"information that fits, command-specific, sense-key-specific, FRU",
       {0x72, 0x03, 0x11, 0x00, 0,    0,    0,    36,   0x00, 0x0A, 0x80, 0,
        0,    0,    0,    0,    0x00, 0x12, 0x34, 0x56,  // information 123456h
        0x01, 0x0A, 0x00, 0,    0,    0,    0,    0,    0xCA, 0xFE, 0xF0, 0x0D,  // command-specific
        0x02, 0x06, 0,    0,    0xC0, 0x00, 0x02, 0,  // field pointer, byte 2
        0x03, 0x02, 0,    0x7E},                      // FRU code
       {0xF0, 0, 0x03, 0x00, 0x12, 0x34, 0x56, 0x0A, 0xCA, 0xFE, 0xF0, 0x0D, 0x11, 0x00, 0x7E, 0xC0,
        0x00, 0x02}},
      {"information beyond 32 bits is left out, VALID clear",
       {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0x01, 0, 0, 0, 0},
       {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0}},
      {"stream bits: filemark and end of medium; a vendor descriptor ignored",
       {0x72, 0x00, 0x00, 0x01, 0, 0, 0, 8, 0x80, 0x02, 0xAA, 0xBB, 0x04, 0x02, 0, 0xC0},
       {0x70, 0, 0xC0, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0}},
      {"block ILI; a descriptor cut short stops the walk",
       {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 8, 0x05, 0x02, 0, 0x20, 0x03, 0x09, 0, 0x55},
       {0x70, 0, 0x25, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the row's name is needed to tell failures
    // apart.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FixedFormatSense(c.descriptor_format), c.fixed);
  }
}

TEST(FixedFormatSense, LeavesOtherFormatsAlone) {
  EXPECT_EQ(FixedFormatSense({}), Bytes{});
  Bytes vendor = {0x7F, 1, 2, 3};
  EXPECT_EQ(FixedFormatSense(vendor), vendor);
  // The key and codes sit in bytes 1 to 3, so fewer than 4 bytes cannot be rewritten.
  Bytes truncated_descriptor = {0x72, 0x05};
  EXPECT_EQ(FixedFormatSense(truncated_descriptor), truncated_descriptor);
}

}  // namespace
}  // namespace machine
