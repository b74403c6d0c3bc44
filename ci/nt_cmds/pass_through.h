// The pass-through request: the 44-byte SCSI_PASS_THROUGH header, the sense area the port
// driver fills after CHECK CONDITION, and the data area. Building requests and reading their
// answers are pure functions over the request bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "win32/ntddscsi.h"

namespace pass_through_request {
constexpr std::size_t kHeaderSize = scsi_pass_through::kSize;  // 44
constexpr std::size_t kSenseOffset = 44;
constexpr std::size_t kSenseSize = 20;
constexpr std::size_t kDataOffset = 64;
constexpr std::uint32_t kTimeOutSeconds = 1000;
// The table-device commands offer 512 bytes of data area whatever they expect back.
constexpr std::size_t kDeviceDataSize = 512;
constexpr std::size_t kDeviceRequestSize = kDataOffset + kDeviceDataSize;  // 576
}  // namespace pass_through_request

// SCSI status bytes and sense keys the command layer tells apart.
constexpr std::uint8_t SCSI_STATUS_GOOD = 0x00;
constexpr std::uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;
constexpr std::uint8_t SENSE_KEY_UNIT_ATTENTION = 0x06;

// What one command puts in the header besides the common values. Byte 1 of the CDB is
// combined with the logical unit bits that BuildPassThrough sets.
struct CommandFields {
  std::uint8_t cdb_length;
  std::uint32_t data_transfer_length;
  std::uint8_t data_in;
  std::array<std::uint8_t, 10> cdb;
};

namespace scsi_commands {
// INQUIRY, allocation length 255.
inline constexpr CommandFields kInquiry{
    6, 512, SCSI_IOCTL_DATA_IN, {0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}};
// READ CAPACITY(10): logical block address 0, PMI 0.
inline constexpr CommandFields kReadCapacity{10, 8, SCSI_IOCTL_DATA_IN, {0x25}};
// INQUIRY with EVPD of page 80h, the unit serial number.
inline constexpr CommandFields kReadSerialNumber{
    6, 512, SCSI_IOCTL_DATA_IN, {0x12, 0x01, 0x80, 0x00, 0xFF, 0x00}};
// TEST UNIT READY moves no data; DataIn keeps the common value.
inline constexpr CommandFields kTestUnitReady{6, 0, SCSI_IOCTL_DATA_IN, {0x00}};
// MODE SENSE(6) of the informational exceptions control page (1Ch), current values.
inline constexpr CommandFields kModeSenseExceptions{
    6, 255, SCSI_IOCTL_DATA_IN, {0x1A, 0x00, 0x1C, 0x00, 0xFF, 0x00}};
// REQUEST SENSE, allocation length 18.
inline constexpr CommandFields kRequestSense{
    6, 18, SCSI_IOCTL_DATA_IN, {0x03, 0x00, 0x00, 0x00, 0x12, 0x00}};

// MODE SELECT(6) with PF set and SP clear, so the device applies the page without saving it.
constexpr CommandFields ModeSelectExceptions(std::uint8_t parameter_list_length) {
  return {6,
          parameter_list_length,
          SCSI_IOCTL_DATA_OUT,
          {0x15, 0x10, 0x00, 0x00, parameter_list_length, 0x00}};
}
}  // namespace scsi_commands

// Input and output lengths handed to DeviceIoControl for the commands that send no data.
constexpr std::uint32_t kHeaderOnlyInputLength = pass_through_request::kHeaderSize;
constexpr std::uint32_t OutputLengthFor(const CommandFields& fields) {
  return static_cast<std::uint32_t>(pass_through_request::kDataOffset) +
         fields.data_transfer_length;
}

// The header with the common values and the command's fields; the address is PathId 0 with
// the given target and logical unit. Returns false when the request is too small for the
// header, leaving it untouched.
bool PrepareRequest(std::span<std::uint8_t> request, const CommandFields& fields,
                    std::uint8_t target_id, std::uint8_t lun);

// The answer's status byte and the sense key of its automatic sense data.
std::uint8_t ScsiStatusOf(std::span<const std::uint8_t> request);
std::uint8_t SenseKeyOf(std::span<const std::uint8_t> request);

// The data area of a request (empty when the request is shorter than the header and sense).
std::span<std::uint8_t> DataAreaOf(std::span<std::uint8_t> request);

struct Capacity {
  std::uint32_t last_block_address;
  std::uint32_t block_length;
};
std::optional<Capacity> DecodeReadCapacity(std::span<const std::uint8_t> data);

// Serial number page: at most 47 characters, ending early at a NUL; always NUL-terminated.
constexpr std::size_t kSerialNumberSize = 48;
void DecodeSerialNumber(std::span<const std::uint8_t> data, char* serial_number);

// The three-byte answer from REQUEST SENSE data: byte 2 whole, then ASC and ASCQ.
void DecodeRequestSense(std::span<const std::uint8_t> sense_data, std::uint8_t* answer);
