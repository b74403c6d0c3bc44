// Opening a device by its Windows name and sending one pass-through request. Handles are
// opened per command and closed at once; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <span>

#include "windows.h"

// Closes the handle when it goes out of scope.
class DeviceHandle {
 public:
  explicit DeviceHandle(HANDLE handle) : handle_(handle) {}
  DeviceHandle(const DeviceHandle&) = delete;
  DeviceHandle& operator=(const DeviceHandle&) = delete;
  ~DeviceHandle() {
    if (is_open()) CloseHandle(handle_);
  }
  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Opens "\\.\" + device_name (at most 55 characters are taken) with SEM_FAILCRITICALERRORS in
// force for the open alone, so a drive without a medium fails instead of asking the user.
DeviceHandle OpenDeviceByName(const char* device_name, DWORD access);

// Sends the request with IOCTL_SCSI_PASS_THROUGH; true when the call succeeded and the device
// answered GOOD.
bool SendPassThrough(const DeviceHandle& device, std::span<std::uint8_t> request,
                     std::uint32_t input_length, std::uint32_t output_length);
