/*
 * Works out two settings from the environment, once per process: where state is kept and how much
 * faster than real time service durations run. Later changes to the variables have no effect,
 * because the first call fixes each result.
 */
#include "win32/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace win32 {

std::filesystem::path StateDirectory() {
  static std::once_flag once;
  static std::filesystem::path* directory = nullptr;
  std::call_once(once, [] {
    std::filesystem::path path;
    // A variable that is set but empty counts as unset, here and in the fallbacks below.
    if (const char* value = std::getenv("NTORSA_STATE_DIR"); value != nullptr && *value) {
      path = value;
    } else if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg) {
      path = std::filesystem::path(xdg) / "ntorsa";
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
      path = std::filesystem::path(home) / ".local" / "state" / "ntorsa";
    } else {
      path = std::filesystem::path("/tmp") / ("ntorsa-" + std::to_string(getuid()));
    }
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // Only the owner may read the service database, the logs and the sockets.
    ::chmod(path.c_str(), 0700);
    directory = new std::filesystem::path(path);
  });
  return *directory;
}

double ClockScale() {
  static const double scale = [] {
    const char* value = std::getenv("NTORSA_CLOCK_SCALE");
    if (value == nullptr || *value == '\0') return 1.0;
    char* end = nullptr;
    double parsed = std::strtod(value, &end);
    // The whole string must be a finite number of at least 1: "2x", "inf" and "0.5" all give 1.0,
    // so the scale can shorten durations but not stretch them.
    if (end == value || *end != '\0' || !std::isfinite(parsed) || parsed < 1.0) return 1.0;
    return parsed;
  }();
  return scale;
}

std::chrono::nanoseconds ScaledDuration(std::chrono::nanoseconds service_time) {
  // With a scale of 4, one second becomes 250 ms; the cast drops any fraction of a nanosecond.
  double scaled = static_cast<double>(service_time.count()) / ClockScale();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
}

}  // namespace win32
