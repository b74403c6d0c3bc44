// The production binding of the instrumentation's seam.
#include "ci/ci_platform.h"

#include <cstdlib>
#include <ctime>

#include "ci/nt_cmds/nt_cmds.h"
#include "dmiapi.h"
#include "inventory/discovery.h"

namespace {

std::uint32_t CalendarSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }
// Memory from here goes back through ReleaseBlock, which uses the matching free; adapter entries
// are C++ objects and need delete.
void* ZeroFilled(std::size_t size) { return std::calloc(1, size); }
void ReleaseBlock(void* block) { std::free(block); }
void ReleaseAdapter(AdapterEntry* entry) { delete entry; }

// The order must follow CiPlatform's members. SupportTest and TestUnitReady have the same
// signature, so swapping them would still compile.
const CiPlatform kProduction = {
    DiscoverHardware, SupportTest,     SetPrediction, TestUnitReady,  DmiAddressOf,
    DmiBlockExtent,   CalendarSeconds, ZeroFilled,    ReleaseBlock,   ReleaseAdapter,
};

}  // namespace

const CiPlatform& ProductionCiPlatform() { return kProduction; }

CiPlatform& CurrentCiPlatform() {
  // A copy, so that ScopedCiPlatform can overwrite the binding while kProduction stays as it is.
  static CiPlatform binding = kProduction;
  return binding;
}
