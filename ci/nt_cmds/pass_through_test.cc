/*
 * Checks request building and answer decoding on plain byte arrays, with no device involved.
 * Header writes the expected 44 bytes by literal offset instead of using the constants under test,
 * so a wrong constant cannot cancel itself out. The request tests compare PrepareRequest and
 * BuildPassThrough with it over buffers filled with a marker, and the answer tests feed hand-made
 * replies to the decoders, including truncated ones.
 */
#include "ci/nt_cmds/pass_through.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "ci/nt_cmds/nt_cmds.h"

namespace {

// The header as the port driver reads it, byte by byte, at the published offsets.
std::array<std::uint8_t, 44> Header(std::uint8_t target, std::uint8_t lun, std::uint8_t cdb_length,
                                    std::uint8_t data_in, std::uint32_t transfer,
                                    std::vector<std::uint8_t> cdb) {
  std::array<std::uint8_t, 44> h{};
  h[0] = 44;  // Length
  h[4] = target;
  h[5] = lun;
  h[6] = cdb_length;
  h[7] = 20;  // SenseInfoLength
  h[8] = data_in;
  // Two bytes are enough for the transfer lengths used here; 512 is 0x0200, so byte 12 is 0 and
  // byte 13 is 2.
  h[12] = transfer & 0xFF;
  h[13] = (transfer >> 8) & 0xFF;
  // Little-endian 0x03E8 is 1000.
  h[16] = 0xE8;  // TimeOutValue 1000
  h[17] = 0x03;
  h[20] = 64;  // DataBufferOffset
  h[24] = 44;  // SenseInfoOffset
  // The CDB field starts at 28 and ends with the header at 44, so cdb may have at most 16 bytes.
  for (std::size_t i = 0; i < cdb.size(); ++i) h[28 + i] = cdb[i];
  return h;
}

struct CommandCase {
  const char* name;
  CommandFields fields;
  std::uint8_t target;
  std::uint8_t lun;
  std::array<std::uint8_t, 44> expected;
  // The data area starts at 64, so this is 64 plus the transfer length: 576 for 512 bytes, 319 for
  // 255.
  std::uint32_t output_length;
};

// The expected CDBs include the logical unit in the top three bits of byte 1: unit 2 gives 0x40,
// unit 7 gives 0xE0, and the serial number page's 0x01 joins unit 2 as 0x41. Nonzero targets and
// units also show that the two are not swapped.
const CommandCase kCommandCases[] = {
    {"INQUIRY", scsi_commands::kInquiry, 3, 2,
     Header(3, 2, 6, 1, 512, {0x12, 0x40, 0x00, 0x00, 0xFF, 0x00}), 576},
    {"READ CAPACITY", scsi_commands::kReadCapacity, 3, 2,
     Header(3, 2, 10, 1, 8, {0x25, 0x40, 0, 0, 0, 0, 0, 0, 0, 0}), 72},
    {"serial number page", scsi_commands::kReadSerialNumber, 3, 2,
     Header(3, 2, 6, 1, 512, {0x12, 0x41, 0x80, 0x00, 0xFF, 0x00}), 576},
    {"TEST UNIT READY", scsi_commands::kTestUnitReady, 5, 7,
     Header(5, 7, 6, 1, 0, {0x00, 0xE0, 0x00, 0x00, 0x00, 0x00}), 64},
    {"TEST UNIT READY lun 0", scsi_commands::kTestUnitReady, 0, 0,
     Header(0, 0, 6, 1, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 64},
    {"MODE SENSE page 1Ch", scsi_commands::kModeSenseExceptions, 0, 0,
     Header(0, 0, 6, 1, 255, {0x1A, 0x00, 0x1C, 0x00, 0xFF, 0x00}), 319},
    {"MODE SELECT, 8-byte block descriptor", scsi_commands::ModeSelectExceptions(24), 0, 0,
     Header(0, 0, 6, 0, 24, {0x15, 0x10, 0x00, 0x00, 24, 0x00}), 88},
    {"MODE SELECT, no block descriptor", scsi_commands::ModeSelectExceptions(16), 0, 0,
     Header(0, 0, 6, 0, 16, {0x15, 0x10, 0x00, 0x00, 16, 0x00}), 80},
    {"REQUEST SENSE", scsi_commands::kRequestSense, 0, 0,
     Header(0, 0, 6, 1, 18, {0x03, 0x00, 0x00, 0x00, 0x12, 0x00}), 82},
};

TEST(PassThroughRequest, EveryHeaderAndCdbByte) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(c.name);
    // The marker is nonzero, so a header byte that should be cleared but is skipped shows up as a
    // mismatch.
    std::vector<std::uint8_t> request(600, 0xCC);
    ASSERT_TRUE(PrepareRequest(request, c.fields, c.target, c.lun));
    for (std::size_t i = 0; i < 44; ++i) {
      EXPECT_EQ(request[i], c.expected[i]) << "header byte " << i;
    }
    // Only the header is built; the sense and data areas are the caller's.
    EXPECT_EQ(request[44], 0xCC);
    EXPECT_EQ(request[64], 0xCC);
    EXPECT_EQ(OutputLengthFor(c.fields), c.output_length);
  }
}

TEST(PassThroughRequest, BuildPassThroughClearsTheWholeHeader) {
  std::array<std::uint8_t, 50> request;
  request.fill(0xAA);
  BuildPassThrough(request.data(), 1);
  // Unit 1 appears only as 0x20 in CDB byte 1. The target, unit and CDB length fields stay zero
  // because PrepareRequest is what fills them.
  const auto expected = Header(0, 0, 0, 1, 0, {0x00, 0x20});
  for (std::size_t i = 0; i < 44; ++i) EXPECT_EQ(request[i], expected[i]) << "byte " << i;
  EXPECT_EQ(request[44], 0xAA);  // nothing past the header
}

TEST(PassThroughRequest, RefusesABufferShorterThanTheHeader) {
  // One byte short of the 44-byte header, the largest size that must be refused.
  std::array<std::uint8_t, 43> request{};
  EXPECT_FALSE(PrepareRequest(request, scsi_commands::kInquiry, 0, 0));
}

TEST(PassThroughAnswer, StatusAndSenseKey) {
  std::array<std::uint8_t, 64> request{};
  // Byte 2 of the header is the SCSI status, here CHECK CONDITION.
  request[2] = 0x02;
  request[44 + 2] = 0xE6;  // FILEMARK, EOM and ILI above UNIT ATTENTION
  EXPECT_EQ(ScsiStatusOf(request), SCSI_STATUS_CHECK_CONDITION);
  EXPECT_EQ(SenseKeyOf(request), SENSE_KEY_UNIT_ATTENTION);
}

TEST(ReadCapacityAnswer, BigEndianAddressAndLength) {
  // The first four bytes are 0x0001FFFF, or 131071, and the last four 0x00000200, or 512.
  const std::uint8_t data[] = {0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00};
  const auto capacity = DecodeReadCapacity(data);
  ASSERT_TRUE(capacity);
  EXPECT_EQ(capacity->last_block_address, 131071u);
  EXPECT_EQ(capacity->block_length, 512u);
  // Seven bytes cut off the end of the block length, and a complete address alone is not accepted.
  EXPECT_FALSE(DecodeReadCapacity(std::span(data, 7)));
}

struct SerialCase {
  const char* name;
  std::vector<std::uint8_t> page;  // from byte 0 of the page
  std::string expected;
};

// Builds a page as large as the device data area. The length byte is given separately from the
// text, so a case can make the two disagree.
std::vector<std::uint8_t> SerialPage(std::uint8_t page_length, std::string text) {
  std::vector<std::uint8_t> page(512, 0);
  page[1] = 0x80;
  page[3] = page_length;
  for (std::size_t i = 0; i < text.size(); ++i) page[4 + i] = static_cast<std::uint8_t>(text[i]);
  return page;
}

TEST(SerialNumberAnswer, LengthLimitsAndTerminators) {
  const std::string sixty(60, 'S');
  // The NUL case passes an explicit length of 5, since a string built from the literal alone would
  // stop after AB. The last page claims 0x30, or 48, bytes but holds two.
  const SerialCase cases[] = {
      {"length 60 gives 47 characters", SerialPage(60, sixty), std::string(47, 'S')},
      {"length 0 gives an empty text", SerialPage(0, "IGNORED"), ""},
      {"spaces kept", SerialPage(10, "    VN0042"), "    VN0042"},
      {"ends at a NUL", SerialPage(8, std::string("AB\0CD", 5)), "AB"},
      {"page shorter than its length", {0x00, 0x80, 0x00, 0x30, 'X', 'Y'}, "XY"},
  };
  for (const SerialCase& c : cases) {
    SCOPED_TRACE(c.name);
    char serial[48];
    // No byte is zero beforehand, so the string can end correctly only where the decoder puts its
    // terminator.
    std::memset(serial, 0x7F, sizeof serial);
    DecodeSerialNumber(c.page, serial);
    EXPECT_EQ(std::string(serial), c.expected);
  }
}

TEST(RequestSenseAnswer, WholeByteTwoThenAscAndAscq) {
  std::array<std::uint8_t, 18> sense{};
  sense[0] = 0x70;
  sense[2] = 0x00;
  sense[12] = 0x5D;
  sense[13] = 0x00;
  // The nines show that zero sense bytes are stored too, not skipped.
  std::uint8_t answer[3] = {9, 9, 9};
  DecodeRequestSense(sense, answer);
  EXPECT_EQ(answer[0], 0x00);
  EXPECT_EQ(answer[1], 0x5D);
  EXPECT_EQ(answer[2], 0x00);

  sense[2] = 0x26;  // EOM with UNIT ATTENTION: the whole byte, not just the key
  sense[12] = 0x29;
  sense[13] = 0x01;
  // SenseKeyOf would reduce this 0x26 to 6; here the flag bit must be kept.
  DecodeRequestSense(sense, answer);
  EXPECT_EQ(answer[0], 0x26);
  EXPECT_EQ(answer[1], 0x29);
  EXPECT_EQ(answer[2], 0x01);
}

}  // namespace
