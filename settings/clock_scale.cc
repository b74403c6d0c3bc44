/*
 * Reads a speed-up factor from the environment on first use and divides durations by it. The
 * factor is never below 1, so the division cannot meet zero or lengthen a wait.
 */
#include "settings/clock_scale.h"

#include <errno.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace ntorsa::settings {

double ClockScale() {
  static const double scale = [] {
    const char* value = std::getenv("NTORSA_CLOCK_SCALE");
    if (value == nullptr || *value == '\0') return 1.0;
    char* end = nullptr;
    double parsed = std::strtod(value, &end);
    // Text left after the number, as in 2x, rejects the whole value, and isfinite turns away inf
    // and nan.
    if (end == value || *end != '\0' || !std::isfinite(parsed) || parsed < 1.0) {
      // Said once, so that a mistyped setting is not mistaken for a slow system.
      std::fprintf(stderr,
                   "%s: NTORSA_CLOCK_SCALE=%s is not a number of at least 1; the clock runs at "
                   "its own pace\n",
                   program_invocation_short_name, value);
      return 1.0;
    }
    return parsed;
  }();
  return scale;
}

std::chrono::nanoseconds ScaledDuration(std::chrono::nanoseconds service_time) {
  // At a scale of 3, 1000 ns becomes 333 ns: the cast drops the fraction.
  double scaled = static_cast<double>(service_time.count()) / ClockScale();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
}

}  // namespace ntorsa::settings
