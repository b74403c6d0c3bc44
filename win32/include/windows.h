// The Windows API as NtOrsa uses it, declared by us and implemented over the machine
// substitute. Only what the service and the tools call is here.
#pragma once

#include "win32/base.h"
#include "win32/eventlog.h"
#include "win32/fileio.h"
#include "win32/library.h"
#include "win32/ntddscsi.h"
#include "win32/winreg.h"
#include "win32/winsvc.h"
