// How much faster than the service's clock the substitutes wait and sleep.
#pragma once

#include <chrono>

namespace ntorsa::settings {

// NTORSA_CLOCK_SCALE: how many times faster the substitutes' waits and sleeps run (>= 1; an
// unusable value counts as 1). Read once per process.
double ClockScale();

// A duration of the service's clock, as the host waits it.
std::chrono::nanoseconds ScaledDuration(std::chrono::nanoseconds service_time);

}  // namespace ntorsa::settings
