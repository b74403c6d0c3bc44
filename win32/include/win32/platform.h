// NtOrsa's own settings of the platform substitutes (not part of the Windows API).
#pragma once

#include <chrono>
#include <filesystem>

namespace win32 {

// NTORSA_STATE_DIR, else $XDG_STATE_HOME/ntorsa, else ~/.local/state/ntorsa. Created with mode
// 0700 on first use.
std::filesystem::path StateDirectory();

// NTORSA_CLOCK_SCALE: how many times faster the substitutes' waits and sleeps run (>= 1).
double ClockScale();

// A duration of the service's clock, as the host waits it.
std::chrono::nanoseconds ScaledDuration(std::chrono::nanoseconds service_time);

}  // namespace win32
