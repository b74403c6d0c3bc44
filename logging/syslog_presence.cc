#include "logging/syslog_presence.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ntorsa::log {

bool SyslogListening() {
  // Both words may be written by several threads at once; any of their answers is recent.
  static std::atomic<std::int64_t> next_look_ms{0};
  static std::atomic<bool> listening{true};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (now >= next_look_ms.load(std::memory_order_relaxed)) {
    listening.store(::access(_PATH_LOG, F_OK) == 0, std::memory_order_relaxed);
    next_look_ms.store(now + 1000, std::memory_order_relaxed);
  }
  return listening.load(std::memory_order_relaxed);
}

}  // namespace ntorsa::log
