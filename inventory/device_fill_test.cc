/*
 * Feeds hand-made INQUIRY and capacity answers into a device entry and checks the resulting
 * fields. The INQUIRY cases come from a table and run on an entry that already holds other text,
 * which shows whether Identification was replaced or kept.
 */
#include "inventory/device_fill.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

DeviceEntry EntryWithRegistryText() {
  DeviceEntry entry{};
  std::strcpy(reinterpret_cast<char*>(entry.Identification), "VARNELL VD-2100 1.0");
  return entry;
}

std::array<std::uint8_t, INQUIRY_DATA_SIZE> Inquiry(std::uint8_t byte0, std::uint8_t byte1) {
  std::array<std::uint8_t, INQUIRY_DATA_SIZE> data{};
  data[0] = byte0;
  data[1] = byte1;
  const char text[] = "QUILLTEKQT-9000 Disk    2.10SERIALXY";
  // Copies the 36 characters without the literal's terminator, into bytes 8 to 43.
  std::memcpy(data.data() + 8, text, 36);
  data[44] = 'Z';  // beyond the 36 bytes the entry keeps
  return data;
}

struct InquiryCase {
  const char* name;
  bool succeeded;
  std::uint8_t byte0, byte1;
  std::uint32_t device_type;
  std::uint8_t removable, media_loaded;
  bool identification_from_inquiry;
};

// The entry values of a present device after INQUIRY.
const InquiryCase kInquiryCases[] = {
    {"INQUIRY failed", false, 0, 0, 31, 2, 2, false},
    {"fixed medium", true, 0x00, 0x00, 0x00, 0, 1, true},
    {"removable medium", true, 0x00, 0x80, 0x00, 1, 2, true},
    {"qualifier and type kept whole", true, 0x65, 0x00, 0x65, 0, 1, true},
};

TEST(DeviceFill, InquiryRows) {
  for (const InquiryCase& c : kInquiryCases) {
    SCOPED_TRACE(c.name);
    DeviceEntry entry = EntryWithRegistryText();
    const auto data = Inquiry(c.byte0, c.byte1);
    ApplyInquiry(entry, c.succeeded ? data.data() : nullptr);
    EXPECT_EQ(entry.DeviceType, c.device_type);
    EXPECT_EQ(entry.Removable, c.removable);
    EXPECT_EQ(entry.MediaLoaded, c.media_loaded);
    // The length is given because the INQUIRY text fills all 36 bytes and brings no terminator.
    const std::string identification(reinterpret_cast<const char*>(entry.Identification), 36);
    if (c.identification_from_inquiry) {
      EXPECT_EQ(identification, "QUILLTEKQT-9000 Disk    2.10SERIALXY");
    } else {
      EXPECT_EQ(std::string(identification.c_str()), "VARNELL VD-2100 1.0");
    }
  }
}

TEST(DeviceFill, CapacityIsAUnsigned64BitProduct) {
  DeviceEntry entry{};
  // 131072 blocks of 512 bytes make 67108864.
  ApplyCapacity(entry, CapacityAnswer{131071, 512});
  EXPECT_EQ(entry.BlockSize, 512u);
  EXPECT_EQ(entry.SizeInBytes, 67108864u);

  // Neither the block count, 2^32, nor the product, 2^44, fits in 32 bits.
  ApplyCapacity(entry, CapacityAnswer{0xFFFFFFFF, 4096});
  EXPECT_EQ(entry.SizeInBytes, 0x100000000ull * 4096);

  // The entry still holds the previous sizes, so this shows that a missing answer clears them.
  ApplyCapacity(entry, std::nullopt);
  EXPECT_EQ(entry.BlockSize, 0u);
  EXPECT_EQ(entry.SizeInBytes, 0u);
}

}  // namespace
