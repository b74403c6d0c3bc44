// The one place where a host errno becomes a Win32 error code.
#pragma once

#include "win32/base.h"

namespace win32 {

DWORD ErrorFromErrno(int error_number);

}  // namespace win32
