// The production binding of the monitor's outward calls.
#include "monitor/monitor_platform.h"

#include <cstdlib>
#include <ctime>

#include "ci/engine.h"
#include "ci/nt_cmds/nt_cmds.h"
#include "dmiapi.h"

namespace {

std::uint32_t Indicate(void* block) { return ::DmiIndicate(block); }
std::uint32_t HandleOf(const void* address) { return ::DmiHandleOf(address); }
// The time is narrowed to 32 bits, so the count of seconds wraps to 0 in February 2106.
std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }
void* Allocate(std::size_t size) { return std::malloc(size); }
void Free(void* block) { std::free(block); }
void Pause(DWORD milliseconds) { ::Sleep(milliseconds); }
HMODULE Load(LPCSTR name) { return ::LoadLibraryA(name); }
FARPROC Resolve(HMODULE module, LPCSTR name) { return ::GetProcAddress(module, name); }
BOOL Unload(HMODULE module) { return ::FreeLibrary(module); }

// The initialisers are positional and must follow the field order of MonitorPlatform. The compiler
// would not notice TakeLock and ReleaseLock swapped, since both have the same type.
const MonitorPlatform kProduction = {
    ::RequestDeviceSense, Indicate, HandleOf, ::TakeLock, ::ReleaseLock, Allocate,
    Free,                 Pause,    Now,      Load,       Resolve,       Unload,
};

}  // namespace

const MonitorPlatform& ProductionMonitorPlatform() { return kProduction; }

// The static is a copy, so replacing fields through the reference leaves kProduction intact for
// restoring later.
MonitorPlatform& CurrentMonitorPlatform() {
  static MonitorPlatform current = kProduction;
  return current;
}
