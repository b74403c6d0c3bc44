// A pass-through request laid out as the service lays it out: the 44-byte header, 20 bytes of
// sense, then the data area.
#pragma once

#include <algorithm>
#include <vector>

#include "machine/bytes.h"
#include "windows.h"

namespace iscsi_test {

struct PassThroughRequest {
  std::vector<BYTE> buffer;
  DWORD in_size = 44;
  DWORD out_size;

  PassThroughRequest(std::vector<BYTE> cdb, DWORD data_length, BYTE direction = SCSI_IOCTL_DATA_IN,
                     DWORD timeout_seconds = 1000)
      : buffer(64 + std::max<DWORD>(data_length, 512), 0xEE), out_size(64 + data_length) {
    namespace spt = scsi_pass_through;
    using machine::bytes::PutLe16;
    using machine::bytes::PutLe32;
    std::fill(buffer.begin(), buffer.begin() + 44, 0);
    PutLe16(buffer, spt::kLength, 44);
    buffer[spt::kCdbLength] = static_cast<BYTE>(cdb.size());
    buffer[spt::kSenseInfoLength] = 20;
    buffer[spt::kDataIn] = direction;
    PutLe32(buffer, spt::kDataTransferLength, data_length);
    PutLe32(buffer, spt::kTimeOutValue, timeout_seconds);
    PutLe32(buffer, spt::kDataBufferOffset, 64);
    PutLe32(buffer, spt::kSenseInfoOffset, 44);
    std::copy(cdb.begin(), cdb.end(), buffer.begin() + spt::kCdb);
    if (direction == SCSI_IOCTL_DATA_OUT) in_size = out_size;
  }
  BYTE status() const { return buffer[scsi_pass_through::kScsiStatus]; }
  DWORD transferred() const {
    return machine::bytes::GetLe32(buffer, scsi_pass_through::kDataTransferLength);
  }
  BYTE sense_length() const { return buffer[scsi_pass_through::kSenseInfoLength]; }
  const BYTE* sense() const { return buffer.data() + 44; }
  BYTE* data() { return buffer.data() + 64; }
  const BYTE* data() const { return buffer.data() + 64; }
};

// Opens path, sends the request and closes the handle again, as the service does per
// command. FALSE with the last error when the open or the request fails.
inline BOOL SendOnce(const char* path, PassThroughRequest& request,
                     DWORD access = GENERIC_READ | GENERIC_WRITE) {
  HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FALSE;
  DWORD returned = 0;
  BOOL sent =
      DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, request.buffer.data(), request.in_size,
                      request.buffer.data(), request.out_size, &returned, nullptr);
  DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return sent;
}

}  // namespace iscsi_test
