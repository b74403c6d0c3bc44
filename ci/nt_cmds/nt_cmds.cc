// The four commands on a device of the SCSI table.
#include "ci/nt_cmds/nt_cmds.h"

#include <algorithm>
#include <array>

#include "ci/nt_cmds/device_io.h"
#include "ci/nt_cmds/pass_through.h"
#include "ci/nt_cmds/table_entry.h"

namespace {

namespace ptr = pass_through_request;
using DeviceRequest = std::array<std::uint8_t, ptr::kDeviceRequestSize>;

// A device that answers UNIT ATTENTION to every request would hold the caller for ever; after
// this many requests the unit counts as not ready.
constexpr int kMaxTestUnitReadyRequests = 5;

DeviceHandle OpenEntry(const DeviceEntry& entry) {
  return OpenDeviceByName(entry.DeviceName, GENERIC_READ);
}

bool Send(const DeviceHandle& device, const DeviceEntry& entry, const CommandFields& fields,
          DeviceRequest& request) {
  // PrepareRequest rewrites only the 44 header bytes, so the sense and data areas are zeroed here.
  // Whatever a short reply does not reach then reads as zero.
  request.fill(0);
  PrepareRequest(request, fields, entry.TargetId, entry.Lun);
  return SendPassThrough(device, request, kHeaderOnlyInputLength,
                         static_cast<std::uint32_t>(request.size()));
}

// Opens the entry's device, sends one command and closes it again.
bool RunCommand(const DeviceEntry& entry, const CommandFields& fields, DeviceRequest& request) {
  const DeviceHandle device = OpenEntry(entry);
  if (!device.is_open()) return false;
  return Send(device, entry, fields, request);
}

}  // namespace

// The indices are asserted before the device is opened. On failure inquiry_data is left untouched.
std::uint32_t InquireDevice(SCSITable* pSCSITable, int adpnum, int devnum,
                            std::uint8_t* inquiry_data) {
  const DeviceEntry& entry = CheckedEntry(pSCSITable, adpnum, devnum);
  DeviceRequest request{};
  if (!RunCommand(entry, scsi_commands::kInquiry, request)) return 1;
  const auto data = DataAreaOf(request);
  // The copy is 255 bytes however short the reply was, so the caller's buffer must hold that many;
  // the 512-byte data area always has them.
  std::copy_n(data.begin(), 255, inquiry_data);
  return 0;
}

// Both outputs are written together after a successful decode, so a failure leaves the caller's
// values as they were.
std::uint32_t ReadCapacity(SCSITable* pSCSITable, int adpnum, int devnum,
                           std::uint32_t* last_block_address, std::uint32_t* block_length) {
  const DeviceEntry& entry = CheckedEntry(pSCSITable, adpnum, devnum);
  DeviceRequest request{};
  if (!RunCommand(entry, scsi_commands::kReadCapacity, request)) return 1;
  const auto capacity = DecodeReadCapacity(DataAreaOf(request));
  if (!capacity) return 1;
  *last_block_address = capacity->last_block_address;
  *block_length = capacity->block_length;
  return 0;
}

std::uint32_t ReadSerialNumber(SCSITable* pSCSITable, int adpnum, int devnum, char* serial_number) {
  const DeviceEntry& entry = CheckedEntry(pSCSITable, adpnum, devnum);
  DeviceRequest request{};
  if (!RunCommand(entry, scsi_commands::kReadSerialNumber, request)) return 1;
  DecodeSerialNumber(DataAreaOf(request), serial_number);
  return 0;
}

// Opens the device once and repeats the command on the same handle until the answer is something
// other than UNIT ATTENTION. A failed open, a failed call, any other status or sense key, and
// running out of attempts all give 1.
std::uint32_t TestUnitReady(SCSITable* pSCSITable, int adpnum, int devnum) {
  const DeviceEntry& entry = CheckedEntry(pSCSITable, adpnum, devnum);
  const DeviceHandle device = OpenEntry(entry);
  if (!device.is_open()) return 1;
  DeviceRequest request{};
  for (int attempt = 0; attempt < kMaxTestUnitReadyRequests; ++attempt) {
    // Sense data from the previous attempt would otherwise remain behind the rebuilt header, and
    // SenseKeyOf could read an old UNIT ATTENTION as the new answer.
    request.fill(0);
    PrepareRequest(request, scsi_commands::kTestUnitReady, entry.TargetId, entry.Lun);
    DWORD returned = 0;
    // The same buffer serves as input and output: 44 header bytes go in, and the status, sense and
    // data come back over it.
    if (!DeviceIoControl(device.get(), IOCTL_SCSI_PASS_THROUGH, request.data(),
                         kHeaderOnlyInputLength, request.data(), static_cast<DWORD>(request.size()),
                         &returned, nullptr)) {
      return 1;
    }
    const std::uint8_t status = ScsiStatusOf(request);
    // A successful call means only that the request completed; the device's own verdict is the
    // status byte in the returned header.
    if (status == SCSI_STATUS_GOOD) return 0;
    // A reset or medium change is reported once per initiator; asking again gets the real state.
    if (status != SCSI_STATUS_CHECK_CONDITION || SenseKeyOf(request) != SENSE_KEY_UNIT_ATTENTION) {
      return 1;
    }
  }
  // Reached only when all five requests were answered with UNIT ATTENTION.
  return 1;
}
