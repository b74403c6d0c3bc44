// GetTickCount64: milliseconds of the service's clock, which runs NTORSA_CLOCK_SCALE times faster
// than the host's, so that a program that measures what is left of a wait and waits for it
// agrees with the scaled waits.
#include <chrono>

#include "win32/base.h"
#include "settings/clock_scale.h"

ULONGLONG GetTickCount64() {
  // Counted from the first call; only differences between two readings mean anything.
  static const auto origin = std::chrono::steady_clock::now();
  const auto host = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              origin);
  return static_cast<ULONGLONG>(host.count() * ntorsa::settings::ClockScale());
}
