// IOCTL_SCSI_PASS_THROUGH: the 44-byte header, then the sense and data areas at the offsets
// the header gives. Every offset is checked against the buffer lengths the caller passed
// before a byte is read or written.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device_object.h"
#include "machine/bytes.h"
#include "win32/ntddscsi.h"

namespace win32 {
namespace {

namespace spt = scsi_pass_through;
using machine::bytes::GetLe16;
using machine::bytes::GetLe32;
using machine::bytes::PutLe32;

// The port driver's limit on one transfer.
constexpr std::uint64_t kMaximumTransferLength = 64 * 1024;

bool Overlap(std::uint64_t a, std::uint64_t a_length, std::uint64_t b, std::uint64_t b_length) {
  return a_length != 0 && b_length != 0 && a < b + b_length && b < a + a_length;
}

}  // namespace

DWORD ScsiPassThrough(const DeviceObject& device, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out, DWORD& returned) {
  if (device.kind() == DeviceObject::Kind::kOther) return ERROR_INVALID_FUNCTION;
  if (in.size() < spt::kSize || out.size() < spt::kSize) return ERROR_INVALID_PARAMETER;
  // A private copy of the header: the output buffer may be the input buffer.
  std::array<std::uint8_t, spt::kSize> header;
  std::copy_n(in.begin(), spt::kSize, header.begin());
  std::uint8_t cdb_length = header[spt::kCdbLength];
  std::uint8_t sense_length = header[spt::kSenseInfoLength];
  std::uint8_t direction = header[spt::kDataIn];
  std::uint64_t data_length = GetLe32(header, spt::kDataTransferLength);
  std::uint64_t data_offset = GetLe32(header, spt::kDataBufferOffset);
  std::uint64_t sense_offset = GetLe32(header, spt::kSenseInfoOffset);
  if (GetLe16(header, spt::kLength) != spt::kSize || cdb_length == 0 || cdb_length > 16 ||
      direction > SCSI_IOCTL_DATA_UNSPECIFIED || data_length > kMaximumTransferLength) {
    return ERROR_INVALID_PARAMETER;
  }
  bool data_out = direction == SCSI_IOCTL_DATA_OUT && data_length != 0;
  // Data to the device comes from the input buffer; data from it goes to the output buffer.
  std::uint64_t data_limit = data_out ? in.size() : out.size();
  if (data_length != 0 && (data_offset < spt::kSize || data_offset + data_length > data_limit)) {
    return ERROR_INVALID_PARAMETER;
  }
  if (sense_length != 0 &&
      (sense_offset < spt::kSize || sense_offset + sense_length > out.size())) {
    return ERROR_INVALID_PARAMETER;
  }
  if (Overlap(sense_offset, sense_length, data_offset, data_length)) return ERROR_INVALID_PARAMETER;
  // Pass-through reads the device, so the handle must allow reading; sending data to it
  // needs write access too. A query-only handle (access 0) gets neither.
  if (!device.Allows(GENERIC_READ) || (data_out && !device.Allows(GENERIC_WRITE))) {
    return ERROR_ACCESS_DENIED;
  }

  machine::Unit* unit = device.unit;
  if (device.kind() == DeviceObject::Kind::kPort) {
    // Through the port device, the header's address picks the logical unit.
    machine::ScsiAddress address{device.port->number, header[spt::kPathId], header[spt::kTargetId],
                                 header[spt::kLun]};
    unit = device.machine().FindUnit(address);
    if (unit == nullptr) return ERROR_SEM_TIMEOUT;  // selection time-out: nobody answers
  }

  std::vector<std::uint8_t> data(data_length, 0);
  if (data_out) std::copy_n(in.begin() + data_offset, data_length, data.begin());
  machine::ScsiCommand command;
  command.cdb = std::span<const std::uint8_t>(header.data() + spt::kCdb, cdb_length);
  command.direction = data_length == 0 ? machine::DataDirection::kNone
                      : data_out       ? machine::DataDirection::kOut
                                       : machine::DataDirection::kIn;
  command.data = data;
  command.timeout_seconds = GetLe32(header, spt::kTimeOutValue);
  machine::ScsiResult result = unit->Execute(command);
  if (!result.delivered) return ERROR_IO_DEVICE;

  std::uint32_t transferred =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(result.data_transferred, data_length));
  std::size_t sense_copied = 0;
  if (result.status == 2 /* CHECK CONDITION */) {
    sense_copied = std::min<std::size_t>(result.sense.size(), sense_length);
  }
  header[spt::kScsiStatus] = result.status;
  header[spt::kSenseInfoLength] = static_cast<std::uint8_t>(sense_copied);
  PutLe32(header, spt::kDataTransferLength, transferred);  // what was moved: the residual shows

  std::copy(header.begin(), header.end(), out.begin());
  std::uint64_t end = spt::kSize;
  if (sense_copied != 0) {
    std::copy_n(result.sense.begin(), sense_copied, out.begin() + sense_offset);
    end = std::max<std::uint64_t>(end, sense_offset + sense_copied);
  }
  if (!data_out && transferred != 0) {
    std::copy_n(data.begin(), transferred, out.begin() + data_offset);
    end = std::max<std::uint64_t>(end, data_offset + transferred);
  }
  returned = static_cast<DWORD>(end);
  return ERROR_SUCCESS;
}

}  // namespace win32
