// The production binding of the instrumentation's seam. The hardware layer and the Service
// Layer library are linked when their targets are part of the build.
#include "ci/ci_platform.h"

#include <cstdlib>
#include <ctime>

#if NTORSA_CI_HAVE_HARDWARE
#include "ci/nt_cmds/nt_cmds.h"
#include "inventory/discovery.h"
#endif
#if NTORSA_CI_HAVE_DMIAPI
#include "dmiapi.h"
#endif

namespace {

#if !NTORSA_CI_HAVE_HARDWARE
// Without the hardware layer there is nothing to discover and no device to ask.
std::uint32_t NoDiscovery(SCSITable*) { return 3; }
std::uint32_t NoDevice(SCSITable*, int, int) { return 3; }
std::uint32_t NoDeviceSwitch(SCSITable*, int, int, int) { return 5; }
std::uint32_t NoUnit(SCSITable*, int, int) { return 1; }
#endif
#if !NTORSA_CI_HAVE_DMIAPI
void* NoAddress(std::uint32_t) { return nullptr; }
std::uint32_t NoExtent(const void*) { return 0; }
#endif

std::uint32_t CalendarSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }
void* ZeroFilled(std::size_t size) { return std::calloc(1, size); }
void ReleaseBlock(void* block) { std::free(block); }
void ReleaseAdapter(AdapterEntry* entry) { delete entry; }

const CiPlatform kProduction = {
#if NTORSA_CI_HAVE_HARDWARE
    DiscoverHardware, SupportTest,    SetPrediction, TestUnitReady,
#else
    NoDiscovery,     NoDevice,   NoDeviceSwitch, NoUnit,
#endif
#if NTORSA_CI_HAVE_DMIAPI
    DmiAddressOf,     DmiBlockExtent,
#else
    NoAddress,       NoExtent,
#endif
    CalendarSeconds,  ZeroFilled,     ReleaseBlock,  ReleaseAdapter,
};

}  // namespace

const CiPlatform& ProductionCiPlatform() { return kProduction; }

CiPlatform& CurrentCiPlatform() {
  static CiPlatform binding = kProduction;
  return binding;
}
