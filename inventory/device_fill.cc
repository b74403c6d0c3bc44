/*
 * Turns the answers to INQUIRY and to the capacity command into fields of a device entry, each
 * independently of the other. A failed INQUIRY leaves Identification untouched, so text stored
 * there earlier survives.
 */
#include "inventory/device_fill.h"

#include <cstring>

namespace {
constexpr std::uint8_t kRemovableBit = 0x80;  // RMB, INQUIRY byte 1
constexpr std::size_t kIdentificationOffset = 8;
}  // namespace

void ApplyInquiry(DeviceEntry& entry, const std::uint8_t* inquiry_data) {
  if (inquiry_data == nullptr) {
    entry.DeviceType = DEVICE_TYPE_UNKNOWN;
    entry.Removable = 2;
    entry.MediaLoaded = 2;
    return;
  }
  entry.DeviceType = inquiry_data[0];
  if (inquiry_data[1] & kRemovableBit) {
    // Whether a removable medium is loaded is asked at request time.
    entry.Removable = 1;
    entry.MediaLoaded = 2;
  } else {
    entry.Removable = 0;
    entry.MediaLoaded = 1;
  }
  std::memcpy(entry.Identification, inquiry_data + kIdentificationOffset,
              sizeof entry.Identification);
}

void ApplyCapacity(DeviceEntry& entry, std::optional<CapacityAnswer> capacity) {
  if (!capacity) {
    entry.BlockSize = 0;
    entry.SizeInBytes = 0;
    return;
  }
  entry.BlockSize = capacity->block_length;
  // Addresses count from zero, hence the added one; widening first keeps 0xFFFFFFFF + 1 from
  // wrapping to 0.
  entry.SizeInBytes =
      (std::uint64_t{capacity->last_block_address} + 1) * std::uint64_t{capacity->block_length};
}
