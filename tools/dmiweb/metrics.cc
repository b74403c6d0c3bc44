/*
 * Builds Prometheus text by appending to one string: Family writes a metric's HELP and TYPE lines
 * and Sample its values, so the samples of a family have to be written before the next Family
 * call. The work is split by how often it changes. SnapshotMetrics depends on the snapshot alone,
 * while RenderMetrics starts from the text stored in the snapshot and appends what differs from
 * scrape to scrape.
 */
#include "tools/dmiweb/metrics.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "settings/severity.h"

namespace dmiweb {
namespace {

// The severities of DMI events, always shown so that rates start from zero.
constexpr std::int64_t kSeverities[] = {1, 2, 4, 8, 16, 32};

// The help text is written as it stands, without escaping, so it must hold no line feed or
// backslash.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

// Counts and sizes exactly, times since 1970 to the millisecond, durations to nine digits.
void Number(std::string* out, double value) {
  char text[48];
  const char* format = "%.9g";
  // Whole numbers need their own format, as %.9g would cut 1234567890123 to 1.23456789e+12. The
  // bound of 1e15 stays within the range where a double holds integers exactly.
  if (std::floor(value) == value && std::fabs(value) < 1e15) {
    format = "%.0f";
  } else if (std::fabs(value) >= 1e6) {
    // For large fractions such as 1700000000.123, which %.9g would shorten to 1.7e+09.
    format = "%.3f";
  }
  std::snprintf(text, sizeof text, format, value);
  *out += text;
}

// The labels come already escaped and joined by commas, without braces; an empty string gives a
// sample with no braces at all.
void Sample(std::string* out, const char* name, const std::string& labels, double value) {
  *out += name;
  if (!labels.empty()) {
    *out += '{';
    *out += labels;
    *out += '}';
  }
  *out += ' ';
  Number(out, value);
  *out += '\n';
}

// Callers pass the raw value, as the escaping is done here; escaping it beforehand would double
// the backslashes.
std::string Label(const char* name, std::string_view value) {
  std::string text = name;
  text += "=\"";
  text += EscapeLabelValue(value);
  text += '"';
  return text;
}

// The info series and the per-device gauges share this label, so a query can join a gauge to the
// vendor or serial number by it.
std::string DeviceLabel(const DeviceView& device) {
  return Label("device", std::to_string(device.id));
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added for a quote is not escaped again: a"b becomes
  // a\"b.
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string SnapshotMetrics(const Snapshot& snapshot) {
  std::string out;
  // Only an estimate to save reallocations: 10 devices reserve 4256 bytes, and longer text still
  // fits by growing.
  out.reserve(256 + snapshot.devices.size() * 400);
  Family(&out, "ntorsa_device_info", "gauge",
         "A storage device: its maker, product, serial number and name (always 1).");
  for (const DeviceView& device : snapshot.devices) {
    std::string labels =
        DeviceLabel(device) + "," + Label("controller", std::to_string(device.controller)) + "," +
        Label("vendor", device.manufacturer) + "," + Label("product", device.model) + "," +
        Label("serial", device.serial_number) + "," + Label("name", device.name());
    Sample(&out, "ntorsa_device_info", labels, 1);
  }
  // One gauge family with a sample for each device that has a value.
  auto per_device = [&](const char* name, const char* help, auto value_of) {
    Family(&out, name, "gauge", help);
    for (const DeviceView& device : snapshot.devices) {
      std::optional<std::int64_t> value = value_of(device);
      // A device without a value gets no sample, since a 0 would read as a real measurement. The
      // family's header is written even when no device has one.
      if (value) Sample(&out, name, DeviceLabel(device), static_cast<double>(*value));
    }
  };
  per_device(
      "ntorsa_device_failure_predicted", "1 when the device predicts its own failure, else 0.",
      [](const DeviceView& d) { return std::optional<std::int64_t>(d.failure_predicted()); });
  per_device("ntorsa_device_monitoring_state",
             "Failure-prediction monitoring: 1 on, 0 switched off, 3 not supported.",
             [](const DeviceView& d) { return d.monitoring_state; });
  per_device("ntorsa_device_capacity_bytes",
             "The device's capacity in bytes, where it reports one.",
             [](const DeviceView& d) { return d.capacity_bytes; });
  Family(&out, "ntorsa_snapshot_walk_duration_seconds", "gauge",
         "How long the last walk of the component's groups took.");
  Sample(&out, "ntorsa_snapshot_walk_duration_seconds", "", snapshot.walk_seconds);
  Family(&out, "ntorsa_snapshot_timestamp_seconds", "gauge",
         "When the snapshot served was taken, in seconds since 1970.");
  // Divided as a double to keep the milliseconds: 1700000000123 becomes 1700000000.123.
  Sample(&out, "ntorsa_snapshot_timestamp_seconds", "",
         static_cast<double>(snapshot.taken_ms) / 1000.0);
  return out;
}

std::string RenderMetrics(const Snapshot* snapshot, const ScrapeFacts& facts) {
  std::string out = snapshot ? snapshot->metrics_text : std::string();
  out.reserve(out.size() + 1024);
  Family(&out, "ntorsa_events_total", "counter",
         "Events of the component in the Service Layer's history, by severity.");
  // A copy, because the severities not counted yet are added to it and the facts are const.
  std::map<std::string, std::int64_t> counts = facts.events_by_severity;
  for (std::int64_t severity : kSeverities) {
    // Leaves a count that is already there alone and adds 0 only for a missing name. An event that
    // came without a name was counted under its number, so it shows up as a series of its own.
    counts.try_emplace(ntorsa::settings::DmiSeverityName(severity), 0);
  }
  for (const auto& [severity, count] : counts) {
    Sample(&out, "ntorsa_events_total", Label("severity", severity), static_cast<double>(count));
  }
  Family(&out, "ntorsa_up", "gauge",
         "1 when answered from a current picture of the component, 0 when it cannot be read.");
  // Independent of whether a snapshot was given: device lines from an older one can stand beside a
  // 0 here, and the age below tells how old they are.
  Sample(&out, "ntorsa_up", "", facts.up ? 1 : 0);
  Family(&out, "ntorsa_snapshot_walks_total", "counter",
         "Walks of the component's groups made since dmiweb started.");
  Sample(&out, "ntorsa_snapshot_walks_total", "", static_cast<double>(facts.walks));
  Family(&out, "ntorsa_snapshot_age_seconds", "gauge", "How old the last good snapshot is.");
  Sample(&out, "ntorsa_snapshot_age_seconds", "", facts.snapshot_age_seconds);
  Family(&out, "ntorsa_scrape_duration_seconds", "gauge",
         "How long this scrape took to answer, a walk it waited for included.");
  Sample(&out, "ntorsa_scrape_duration_seconds", "", facts.scrape_seconds);
  return out;
}

}  // namespace dmiweb
