/*
 * Opens a device by name and runs one SCSI request on it, using a single buffer for both
 * directions, so the reply lands in the bytes that carried the request.
 */
#include "ci/nt_cmds/device_io.h"

#include <cstring>
#include <string>

#include "ci/nt_cmds/pass_through.h"

namespace {
constexpr std::size_t kMaxDeviceName = 55;
}

DeviceHandle OpenDeviceByName(const char* device_name, DWORD access) {
  std::string path = "\\\\.\\";
  path.append(device_name, strnlen(device_name, kMaxDeviceName));
  const UINT previous_mode = SetErrorMode(SEM_FAILCRITICALERRORS);
  HANDLE handle = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  SetErrorMode(previous_mode);
  return DeviceHandle(handle);
}

bool SendPassThrough(const DeviceHandle& device, std::span<std::uint8_t> request,
                     std::uint32_t input_length, std::uint32_t output_length) {
  // The lengths never claim more than the buffer holds.
  if (input_length > request.size() || output_length > request.size()) return false;
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device.get(), IOCTL_SCSI_PASS_THROUGH, request.data(),
                                  input_length, request.data(), output_length, &returned, nullptr);
  // The driver call can succeed although the device answered CHECK CONDITION, so the SCSI status
  // written back into the request is tested as well.
  return ok && ScsiStatusOf(request) == SCSI_STATUS_GOOD;
}
