// Run-time loading of libraries. A name is looked up only in the machine's library folder in
// the state directory; a name with a path separator is refused.
#pragma once

#include "win32/base.h"

using FARPROC = void (*)();

HMODULE LoadLibraryA(LPCSTR file_name);
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
BOOL FreeLibrary(HMODULE module);
