/*
 * Turns a host errno into a Win32 error code by searching a small fixed table, with one general
 * code for any value not in it.
 */
#include "errno_map.h"

#include <cerrno>

namespace win32 {

DWORD ErrorFromErrno(int error_number) {
  struct Mapping {
    int error_number;
    DWORD code;
  };
  static constexpr Mapping kMappings[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},    {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},     {EPERM, ERROR_ACCESS_DENIED},
      {EBADF, ERROR_INVALID_HANDLE},     {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EINVAL, ERROR_INVALID_PARAMETER}, {ENAMETOOLONG, ERROR_INVALID_NAME},
      {ETIMEDOUT, ERROR_TIMEOUT},        {ENOSPC, ERROR_DISK_FULL},
      {EAGAIN, ERROR_NOT_ENOUGH_MEMORY}, {EIO, ERROR_IO_DEVICE},
  };
  // Codes may repeat, as for EACCES and EPERM, so a code does not lead back to one errno.
  for (const Mapping& mapping : kMappings) {
    if (mapping.error_number == error_number) return mapping.code;
  }
  return ERROR_GEN_FAILURE;
}

}  // namespace win32
