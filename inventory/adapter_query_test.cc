/*
 * Checks the request block byte by byte, the limits on a reply's length, the port paths and the
 * bounds of the AdapterInfo readers. Output buffers start out filled with a marker value, so a
 * byte the code fails to write shows up as a mismatch.
 */
#include "inventory/adapter_query.h"

#include <gtest/gtest.h>

#include <array>

#include "inventory/adapter_info.h"

namespace {

TEST(AdapterQuery, RequestHeaderBytes) {
  AdapterQueryRequest request;
  // With this filler, the zeros expected below must have been written by BuildAdapterQuery.
  request.fill(0xEE);
  BuildAdapterQuery(request);
  const std::uint8_t expected[28] = {
      28,   0,    0,    0,                 // HeaderLength
      '4',  '.',  '0',  '0',  0, 0, 0, 0,  // Signature
      2,    0,    0,    0,                 // Timeout
      0x49, 0x4D, 0x44, 0x80,              // ControlCode 0x80444D49
      0,    0,    0,    0,                 // ReturnCode
      0x00, 0x02, 0,    0,                 // Length 512
  };
  for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(request[i], expected[i]) << "byte " << i;
  for (std::size_t i = 28; i < request.size(); ++i) ASSERT_EQ(request[i], 0) << "byte " << i;
}

TEST(AdapterQuery, ReplyLengthBoundsTheCopy) {
  const struct {
    const char* name;
    std::uint32_t length;
    std::size_t copied;
  } cases[] = {
      {"Length 60", 60, 60},
      {"Length 0", 0, 0},
      {"Length 124", 124, 124},
      {"Length 200 keeps the first 124", 200, 124},
      {"Length beyond the data area", 0xFFFFFFFF, 124},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterQueryRequest request{};
    // Bytes 24 to 27 hold Length, lowest byte first: 200 is stored as C8 00 00 00.
    request[24] = c.length & 0xFF;
    request[25] = (c.length >> 8) & 0xFF;
    request[26] = (c.length >> 16) & 0xFF;
    request[27] = (c.length >> 24) & 0xFF;
    // 0xA0 differs from both the 0x55 filler and the zeroed tail, so copied, cleared and untouched
    // bytes can be told apart.
    for (std::size_t i = 28; i < request.size(); ++i) request[i] = 0xA0;
    std::array<std::uint8_t, ADAPTER_INFO_SIZE> info;
    info.fill(0x55);
    EXPECT_EQ(CopyAdapterReply(request, info), c.copied);
    for (std::size_t i = 0; i < info.size(); ++i) {
      ASSERT_EQ(info[i], i < c.copied ? 0xA0 : 0x00) << "byte " << i;
    }
  }
}

TEST(AdapterQuery, PortPaths) {
  EXPECT_EQ(ScsiPortPath(12), "\\\\.\\Scsi12:");
  EXPECT_EQ(ScsiPortPath(0), "\\\\.\\Scsi0:");
}

TEST(AdapterInfoFields, TargetsOutsideTheTablesAreAsynchronousAndNarrow) {
  AdapterEntry adapter{};
  for (int t = 0; t < 16; ++t) {
    // Periods run from 10 to 25, one value per target, so a wrong index is noticed.
    adapter.AdapterInfo[t] = static_cast<std::uint8_t>(10 + t);
    adapter.AdapterInfo[16 + t] = 16;
  }
  // Without the bounds check, target 16 would get this 0x77 as its width, and 16 from the width
  // table as its period.
  adapter.AdapterInfo[32] = 0x77;  // PortValue, just past the width table
  EXPECT_EQ(TargetSyncPeriod(adapter, 0), 10);
  EXPECT_EQ(TargetSyncPeriod(adapter, 15), 25);
  EXPECT_EQ(TargetDataWidth(adapter, 15), 16);
  EXPECT_EQ(TargetSyncPeriod(adapter, 16), 0);
  EXPECT_EQ(TargetDataWidth(adapter, 16), 8);
  EXPECT_EQ(TargetDataWidth(adapter, 255), 8);
}

TEST(AdapterInfoFields, DriverVersionStopsAtTheBlockEnd) {
  AdapterEntry adapter{};
  const char version[] = "varmini-1.05.00";
  std::copy(version, version + sizeof version, adapter.AdapterInfo + 39);
  EXPECT_EQ(DriverVersionText(adapter), "varmini-1.05.00");

  // No NUL is left from byte 39 on, so the text must stop at the block's end: 124 - 39 = 85
  // characters.
  std::fill(adapter.AdapterInfo + 39, adapter.AdapterInfo + ADAPTER_INFO_SIZE, 'v');
  EXPECT_EQ(DriverVersionText(adapter).size(), ADAPTER_INFO_SIZE - 39);
}

}  // namespace
