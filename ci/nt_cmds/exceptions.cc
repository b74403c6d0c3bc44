// The informational-exceptions commands: they address a device by its Windows name, whose
// handle designates the unit, so the header's address and the CDB's logical unit stay 0.
#include <array>

#include "ci/nt_cmds/device_io.h"
#include "ci/nt_cmds/mode_page_1c.h"
#include "ci/nt_cmds/nt_cmds.h"
#include "ci/nt_cmds/pass_through.h"
#include "ci/nt_cmds/table_entry.h"

namespace {

namespace ptr = pass_through_request;

constexpr std::uint32_t kDone = 0;
constexpr std::uint32_t kCannotOpenOrRefused = 5;
constexpr std::uint32_t kCommandFailed = 6;
constexpr std::uint32_t kNoSupport = 3;

// Room for MODE SENSE's 255 bytes, and so for any parameter list MODE SELECT(6) can send.
using ModeRequest = std::array<std::uint8_t, ptr::kDataOffset + 255>;
using SenseRequest = std::array<std::uint8_t, ptr::kDataOffset + 18>;

bool ReadExceptionsPage(const DeviceHandle& device, ModeRequest& request) {
  request.fill(0);
  PrepareRequest(request, scsi_commands::kModeSenseExceptions, 0, 0);
  return SendPassThrough(device, request, kHeaderOnlyInputLength,
                         OutputLengthFor(scsi_commands::kModeSenseExceptions));
}

}  // namespace

std::uint32_t ProbeExceptionsPage(const char* device_name) {
  const DeviceHandle device = OpenDeviceByName(device_name, GENERIC_READ | GENERIC_WRITE);
  if (!device.is_open()) return kCannotOpenOrRefused;
  ModeRequest request{};
  return ReadExceptionsPage(device, request) ? kDone : kCommandFailed;
}

std::uint32_t SetExceptionReporting(const char* device_name, int enable) {
  const DeviceHandle device = OpenDeviceByName(device_name, GENERIC_READ | GENERIC_WRITE);
  if (!device.is_open()) return kCannotOpenOrRefused;
  ModeRequest request{};
  if (!ReadExceptionsPage(device, request)) return kCommandFailed;

  // The page is sent back as read apart from the reporting fields, in the same buffer.
  const auto list_length = EditExceptionsPage(DataAreaOf(request), enable != 0);
  if (!list_length) return kCommandFailed;

  const CommandFields select = scsi_commands::ModeSelectExceptions(*list_length);
  PrepareRequest(request, select, 0, 0);
  const std::uint32_t length = OutputLengthFor(select);
  return SendPassThrough(device, request, length, length) ? kDone : kCannotOpenOrRefused;
}

std::uint32_t RequestSense(const char* device_name, std::uint8_t* answer) {
  const DeviceHandle device = OpenDeviceByName(device_name, GENERIC_READ);
  if (!device.is_open()) return kCannotOpenOrRefused;
  SenseRequest request{};
  PrepareRequest(request, scsi_commands::kRequestSense, 0, 0);
  if (!SendPassThrough(device, request, kHeaderOnlyInputLength,
                       OutputLengthFor(scsi_commands::kRequestSense))) {
    return kCommandFailed;
  }
  DecodeRequestSense(DataAreaOf(request), answer);
  return kDone;
}

std::uint32_t RequestDeviceSense(SCSITable* pSCSITable, int adpnum, int devnum,
                                 std::uint8_t* answer) {
  return RequestSense(CheckedEntry(pSCSITable, adpnum, devnum).DeviceName, answer);
}

std::uint32_t SupportTest(SCSITable* pSCSITable, int adpnum, int devnum) {
  const char* name = CheckedEntry(pSCSITable, adpnum, devnum).DeviceName;
  // Reading the page is not enough: the device must also take both settings. The test ends
  // with reporting off; the registry build switches it on again.
  if (ProbeExceptionsPage(name) != kDone) return kNoSupport;
  if (SetExceptionReporting(name, 1) != kDone) return kNoSupport;
  if (SetExceptionReporting(name, 0) != kDone) return kNoSupport;
  return kDone;
}

std::uint32_t SetPrediction(SCSITable* pSCSITable, int adpnum, int devnum, int on) {
  return SetExceptionReporting(CheckedEntry(pSCSITable, adpnum, devnum).DeviceName, on);
}
