/*
 * Writes the header of a pass-through request and decodes what comes back, without touching a
 * device. PrepareRequest lays down the common values through BuildPassThrough and then adds the
 * address and the command's own fields; after the caller has sent the buffer, the status, sense
 * key and data area are read from those same bytes. Reads beyond the end of a span yield no value,
 * and each decoder turns that into a fallback or an empty result.
 */
#include "ci/nt_cmds/pass_through.h"

#include <algorithm>

#include "ci/nt_cmds/nt_cmds.h"
#include "kernel/byte_fields.h"

namespace spt = scsi_pass_through;
namespace ptr = pass_through_request;

// The request must have at least 44 bytes; the size is not checked here, but PrepareRequest checks
// it before calling.
void BuildPassThrough(std::uint8_t* request, std::uint8_t lun) {
  std::span<std::uint8_t> header(request, ptr::kHeaderSize);
  std::fill(header.begin(), header.end(), 0);
  bytes::PutLe16(header, spt::kLength, static_cast<std::uint16_t>(ptr::kHeaderSize));
  bytes::Put8(header, spt::kSenseInfoLength, static_cast<std::uint8_t>(ptr::kSenseSize));
  bytes::Put8(header, spt::kDataIn, SCSI_IOCTL_DATA_IN);
  bytes::PutLe32(header, spt::kTimeOutValue, ptr::kTimeOutSeconds);
  bytes::PutLe32(header, spt::kDataBufferOffset, static_cast<std::uint32_t>(ptr::kDataOffset));
  bytes::PutLe32(header, spt::kSenseInfoOffset, static_cast<std::uint32_t>(ptr::kSenseOffset));
  // SCSI-2 devices still read the logical unit from CDB byte 1, bits 7 to 5.
  bytes::Put8(header, spt::kCdb + 1, static_cast<std::uint8_t>(lun << 5));
}

bool PrepareRequest(std::span<std::uint8_t> request, const CommandFields& fields,
                    std::uint8_t target_id, std::uint8_t lun) {
  if (request.size() < ptr::kHeaderSize) return false;
  // This has to come first, because it clears the header and would wipe out the fields set below.
  BuildPassThrough(request.data(), lun);
  bytes::Put8(request, spt::kPathId, 0);
  bytes::Put8(request, spt::kTargetId, target_id);
  bytes::Put8(request, spt::kLun, lun);
  bytes::Put8(request, spt::kCdbLength, fields.cdb_length);
  // Replaces the data-in direction set by BuildPassThrough, which MODE SELECT needs because it
  // sends data.
  bytes::Put8(request, spt::kDataIn, fields.data_in);
  bytes::PutLe32(request, spt::kDataTransferLength, fields.data_transfer_length);
  // The bytes are ORed in to keep the logical unit bits: for unit 2, byte 1 holds 0x40, and the
  // serial number command's 0x01 makes it 0x41.
  for (std::size_t i = 0; i < fields.cdb.size(); ++i) {
    const std::uint8_t lun_bits = request[spt::kCdb + i];
    bytes::Put8(request, spt::kCdb + i, static_cast<std::uint8_t>(lun_bits | fields.cdb[i]));
  }
  return true;
}

std::uint8_t ScsiStatusOf(std::span<const std::uint8_t> request) {
  // A missing status reads as 0xFF, which matches neither GOOD nor CHECK CONDITION and so counts
  // as failure.
  return bytes::Get8(request, spt::kScsiStatus).value_or(0xFF);
}

std::uint8_t SenseKeyOf(std::span<const std::uint8_t> request) {
  // The upper four bits are flags, so 0xE6 gives key 6.
  return bytes::Get8(request, ptr::kSenseOffset + 2).value_or(0) & 0x0F;
}

std::span<std::uint8_t> DataAreaOf(std::span<std::uint8_t> request) {
  if (request.size() < ptr::kDataOffset) return {};
  return request.subspan(ptr::kDataOffset);
}

std::optional<Capacity> DecodeReadCapacity(std::span<const std::uint8_t> data) {
  const auto last = bytes::GetBe32(data, 0);
  const auto length = bytes::GetBe32(data, 4);
  if (!last || !length) return std::nullopt;
  return Capacity{*last, *length};
}

void DecodeSerialNumber(std::span<const std::uint8_t> data, char* serial_number) {
  const std::size_t page_length = bytes::Get8(data, 3).value_or(0);
  // One byte is kept for the terminator: a page length of 60 is cut to 47.
  const std::size_t count = std::min(page_length, kSerialNumberSize - 1);
  std::size_t n = 0;
  for (; n < count; ++n) {
    // The page may claim more bytes than the data holds; the text then ends where the data does.
    const auto byte = bytes::Get8(data, 4 + n);
    if (!byte || *byte == 0) break;
    serial_number[n] = static_cast<char>(*byte);
  }
  serial_number[n] = '\0';
}

void DecodeRequestSense(std::span<const std::uint8_t> sense_data, std::uint8_t* answer) {
  answer[0] = bytes::Get8(sense_data, 2).value_or(0);
  answer[1] = bytes::Get8(sense_data, 12).value_or(0);
  answer[2] = bytes::Get8(sense_data, 13).value_or(0);
}
