// The prediction-control group as every manager (dmictl, dmisnmp, dmiweb) treats it, found by
// its class string in the MIF: which poll intervals a manager lets through, and when a device
// that reads "monitoring on" is in truth no longer polled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ntorsa::tools {

inline constexpr std::string_view kPredictionControlClass = "VARNELL|Prediction Control|001";

// The instrumentation takes a poll interval below 0 (it refuses 0), and a device given one is
// never polled again: no manager sends an interval below 1.
inline constexpr std::string_view kPollIntervalAttribute = "Poll Interval";
inline constexpr std::int64_t kLowestPollInterval = 1;
inline constexpr std::int64_t kHighestPollInterval = 2147483647;

// Why a manager refuses to send `value` for the attribute named `attribute` of a group of
// class `group_class`; empty when it does not.
inline std::string ControlValueRefusal(std::string_view group_class, std::string_view attribute,
                                       std::int64_t value) {
  if (group_class != kPredictionControlClass || attribute != kPollIntervalAttribute) return {};
  if (value >= kLowestPollInterval && value <= kHighestPollInterval) return {};
  return "a poll interval is 1 to 2147483647 poll ticks (below 1 the device is never polled "
         "again)";
}

// Monitoring on (1) with a poll interval below 1: the device's countdown never comes back to
// 1, so it is never polled again, whatever "on" says.
inline bool PredictionStopped(std::optional<std::int64_t> monitoring,
                              std::optional<std::int64_t> interval) {
  return monitoring == 1 && interval && *interval < 1;
}

}  // namespace ntorsa::tools
