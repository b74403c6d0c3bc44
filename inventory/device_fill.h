// What the device fill stores in a present device entry from each command's answer.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/scsi_table.h"

constexpr std::uint32_t DEVICE_TYPE_UNKNOWN = 0x1F;
constexpr std::size_t INQUIRY_DATA_SIZE = 255;

// inquiry_data: the 255 bytes of a successful INQUIRY, or null when INQUIRY failed.
void ApplyInquiry(DeviceEntry& entry, const std::uint8_t* inquiry_data);

struct CapacityAnswer {
  std::uint32_t last_block_address;
  std::uint32_t block_length;
};
void ApplyCapacity(DeviceEntry& entry, std::optional<CapacityAnswer> capacity);
