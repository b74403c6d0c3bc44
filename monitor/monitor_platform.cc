// The production binding of the monitor's outward calls.
#include "monitor/monitor_platform.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "kernel/service_state.h"

#if NTORSA_HAVE_NT_CMDS
#include "ci/nt_cmds/nt_cmds.h"
#endif
#if NTORSA_HAVE_CI
#include "ci/engine.h"
#endif
#if NTORSA_HAVE_DMIAPI
#include "dmiapi.h"
#endif

namespace {

#if NTORSA_HAVE_NT_CMDS
std::uint32_t DeviceSense(SCSITable* table, int adpnum, int devnum, std::uint8_t* answer) {
  return ::RequestDeviceSense(table, adpnum, devnum, answer);
}
#else
// Built without the SCSI command layer: every device counts as unreachable.
std::uint32_t DeviceSense(SCSITable*, int, int, std::uint8_t*) { return 6; }
#endif

#if NTORSA_HAVE_DMIAPI
std::uint32_t Indicate(void* block) { return ::DmiIndicate(block); }
std::uint32_t HandleOf(const void* address) { return ::DmiHandleOf(address); }
#else
// Built without the Service Layer's library: no block is ever taken.
std::uint32_t Indicate(void*) { return 1; }
std::uint32_t HandleOf(const void*) { return 0; }
#endif

#if NTORSA_HAVE_CI
void Take(CiContext* context) { ::TakeLock(context); }
void Release(CiContext* context) { ::ReleaseLock(context); }
#else
// The same test-and-set the engine uses, for builds without it.
void Take(CiContext* context) {
  auto lock = AtomicWord(context->Lock);
  while (lock.exchange(1, std::memory_order_acquire) != 0) lock.wait(1);
}
void Release(CiContext* context) {
  auto lock = AtomicWord(context->Lock);
  lock.store(0, std::memory_order_release);
  lock.notify_all();
}
#endif

std::uint32_t Now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

void* Allocate(std::size_t size) { return std::malloc(size); }
void Free(void* block) { std::free(block); }
void Pause(DWORD milliseconds) { ::Sleep(milliseconds); }
HMODULE Load(LPCSTR name) { return ::LoadLibraryA(name); }
FARPROC Resolve(HMODULE module, LPCSTR name) { return ::GetProcAddress(module, name); }
BOOL Unload(HMODULE module) { return ::FreeLibrary(module); }

const MonitorPlatform kProduction = {
    DeviceSense, Indicate, HandleOf, Take, Release, Allocate,
    Free,        Pause,    Now,      Load, Resolve, Unload,
};

}  // namespace

const MonitorPlatform& ProductionMonitorPlatform() { return kProduction; }

MonitorPlatform& CurrentMonitorPlatform() {
  static MonitorPlatform current = kProduction;
  return current;
}
