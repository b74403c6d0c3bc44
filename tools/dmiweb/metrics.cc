/*
 * Turns a snapshot of the storage devices and the facts of one scrape into a body of Prometheus
 * text. SnapshotMetrics renders what depends on the snapshot alone; RenderMetrics starts from the
 * text kept in the snapshot and appends the lines that differ from scrape to scrape. Scrape drives
 * this: it reads the store, asks the event feed for its totals, times itself and passes the
 * results on. Each family is opened with Family before its samples are appended, and label values
 * are escaped in Label.
 */
#include "tools/dmiweb/metrics.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>

#include "settings/severity.h"

namespace dmiweb {
namespace {

// The severities of DMI events, always shown so that rates start from zero.
constexpr std::int64_t kSeverities[] = {1, 2, 4, 8, 16, 32};

// The format wants these two lines once per family and ahead of its samples, so a caller finishes
// one family before it opens the next.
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
  // Room for a sign, the 19 digits of the largest signed 64-bit count and three decimals; snprintf
  // cuts off a longer text instead of writing past the end.
  char text[48];
  const char* format = "%.9g";
  if (std::floor(value) == value && std::fabs(value) < 1e15) {
    // A capacity of 500107862016 keeps all its digits here, where nine significant digits would
    // give 5.00107862e+11.
    format = "%.0f";
  } else if (std::fabs(value) >= 1e6) {
    // 1700000000.123 stays as it is, where the default format would shorten it to 1.7e+09. Whole
    // numbers from 1e15 up also end here and get three zero decimals.
    format = "%.3f";
  }
  std::snprintf(text, sizeof text, format, value);
  *out += text;
}

void Sample(std::string* out, const char* name, const std::string& labels, double value) {
  *out += name;
  // Without labels the braces are left out. The labels are copied as they are, so they must come
  // from Label.
  if (!labels.empty()) {
    *out += '{';
    *out += labels;
    *out += '}';
  }
  *out += ' ';
  Number(out, value);
  *out += '\n';
}

std::string Label(const char* name, std::string_view value) {
  std::string text = name;
  text += "=\"";
  // Escaping here keeps a quote in a device's text from ending the value early and spoiling the
  // lines that follow.
  text += EscapeLabelValue(value);
  text += '"';
  return text;
}

std::string DeviceLabel(const DeviceView& device) {
  return Label("device", std::to_string(device.id));
}

// What an operator acts on, on the series that alerts use: where the device sits and what to
// replace.
std::string AlertLabels(const DeviceView& device) {
  return DeviceLabel(device) + "," + Label("address", device.address) + "," +
         Label("serial", device.serial_number) + "," + Label("vendor", device.manufacturer) + "," +
         Label("product", device.model);
}

// A test prediction: the device's newest event says so, or, before any event, its mode asks
// the poll for one.
bool TestPrediction(const DeviceView& device, const ScrapeFacts& facts) {
  constexpr std::int32_t kSeverityTest = 16;
  constexpr std::int64_t kModeTest = 2;
  auto event = facts.device_event_severity.find(device.id);
  // An event decides alone, whatever the mode: a newest severity of 32 gives false even in mode 2.
  if (event != facts.device_event_severity.end()) return event->second == kSeverityTest;
  // An unset mode compares unequal to 2, so a device without events and without a mode gives
  // false.
  return device.prediction_mode == kModeTest;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Each input character is looked at once, so a backslash added here is not escaped again: a"b
    // becomes a\"b and a\b becomes a\\b.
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
  out.reserve(256 + snapshot.devices.size() * 400);
  Family(&out, "ntorsa_device_info", "gauge",
         "A storage device: its maker, product, serial number and name (always 1).");
  for (const DeviceView& device : snapshot.devices) {
    std::string labels =
        DeviceLabel(device) + "," + Label("controller", std::to_string(device.controller)) + "," +
        Label("address", device.address) + "," + Label("vendor", device.manufacturer) + "," +
        Label("product", device.model) + "," + Label("serial", device.serial_number) + "," +
        Label("name", device.name());
    Sample(&out, "ntorsa_device_info", labels, 1);
  }
  // One gauge family with a sample for each device that has a value.
  auto per_device = [&](const char* name, const char* help, auto labels_of, auto value_of) {
    Family(&out, name, "gauge", help);
    for (const DeviceView& device : snapshot.devices) {
      std::optional<std::int64_t> value = value_of(device);
      // A missing value gives no sample at all, which keeps unknown apart from 0.
      if (value) Sample(&out, name, labels_of(device), static_cast<double>(*value));
    }
  };
  per_device(
      "ntorsa_device_failure_predicted", "1 when the device predicts its own failure, else 0.",
      AlertLabels,
      [](const DeviceView& d) { return std::optional<std::int64_t>(d.failure_predicted()); });
  per_device("ntorsa_device_monitoring_state",
             "Failure-prediction monitoring: 1 on, 0 switched off, 3 not supported.", AlertLabels,
             [](const DeviceView& d) { return d.monitoring_state; });
  per_device("ntorsa_device_prediction_stopped",
             "1 when monitoring is on but a poll interval below 1 keeps the device from being "
             "polled again, else 0.",
             AlertLabels, [](const DeviceView& d) {
               // This tests whether a state is present, not what it is: a state of 0 still gives a
               // sample, and only a device without one is left out.
               return d.monitoring_state ? std::optional<std::int64_t>(d.prediction_stopped())
                                         : std::nullopt;
             });
  per_device("ntorsa_device_capacity_bytes",
             "The device's capacity in bytes, where it reports one.", DeviceLabel,
             [](const DeviceView& d) { return d.capacity_bytes; });
  Family(&out, "ntorsa_component_info", "gauge",
         "The component: its product, version and driver software (always 1).");
  Sample(&out, "ntorsa_component_info",
         Label("product", snapshot.product) + "," + Label("version", snapshot.version) + "," +
             Label("driver", snapshot.driver),
         1);
  Family(&out, "ntorsa_indications_lost_total", "counter",
         "The component's event indications lost for good, never stored as events (dropped "
         "while the Service Layer could not take them, or held when their sender ended), "
         "since the Service Layer started.");
  Sample(&out, "ntorsa_indications_lost_total", "", static_cast<double>(snapshot.indications_lost));
  Family(&out, "ntorsa_alerts_lost_total", "counter",
         "The component's alerts that the alert library could not keep (a full disk, a log it "
         "cannot open), lost, since the Service Layer started.");
  Sample(&out, "ntorsa_alerts_lost_total", "", static_cast<double>(snapshot.alerts_lost));
  Family(&out, "ntorsa_snapshot_walk_duration_seconds", "gauge",
         "How long the last walk of the component's groups took.");
  Sample(&out, "ntorsa_snapshot_walk_duration_seconds", "", snapshot.walk_seconds);
  Family(&out, "ntorsa_snapshot_timestamp_seconds", "gauge",
         "When the snapshot served was taken, in seconds since 1970.");
  Sample(&out, "ntorsa_snapshot_timestamp_seconds", "",
         static_cast<double>(snapshot.taken_ms) / 1000.0);
  return out;
}

std::string RenderMetrics(const Snapshot* snapshot, const ScrapeFacts& facts) {
  // Works on a copy, since the snapshot is const. Without a snapshot the body still carries the
  // scrape's own families, so ntorsa_up can report 0.
  std::string out = snapshot ? snapshot->metrics_text : std::string();
  out.reserve(out.size() + 2048);
  Family(&out, "ntorsa_device_failure_prediction_test", "gauge",
         "For each device that predicts its failure: 1 when it is a test prediction, 0 when "
         "real.");
  if (snapshot) {
    for (const DeviceView& device : snapshot->devices) {
      // Devices that predict nothing get no sample, so a 0 here means a real prediction and not a
      // healthy device.
      if (!device.failure_predicted()) continue;
      Sample(&out, "ntorsa_device_failure_prediction_test", AlertLabels(device),
             TestPrediction(device, facts) ? 1 : 0);
    }
  }
  Family(&out, "ntorsa_events_total", "counter",
         "Events of the component in the Service Layer's history, by severity.");
  std::map<std::string, std::int64_t> counts = facts.events_by_severity;
  for (std::int64_t severity : kSeverities) {
    // try_emplace leaves an existing count alone: a severity with 3 events keeps its 3, and one
    // without events starts at 0. Other names stay as the feed gave them.
    counts.try_emplace(ntorsa::settings::DmiSeverityName(severity), 0);
  }
  for (const auto& [severity, count] : counts) {
    Sample(&out, "ntorsa_events_total", Label("severity", severity), static_cast<double>(count));
  }
  Family(&out, "ntorsa_up", "gauge",
         "1 when the component could be read at the last walk, 0 when it cannot be read now "
         "(the device series are then those of the last good picture).");
  Sample(&out, "ntorsa_up", "", facts.up ? 1 : 0);
  Family(&out, "ntorsa_snapshot_current", "gauge",
         "1 when the picture served has seen every event and set before the scrape, 0 when "
         "it is the last good one served without waiting longer.");
  Sample(&out, "ntorsa_snapshot_current", "", facts.current ? 1 : 0);
  Family(&out, "ntorsa_build_info", "gauge", "dmiweb's version (always 1).");
  Sample(&out, "ntorsa_build_info", Label("version", facts.version), 1);
  Family(&out, "ntorsa_host_info", "gauge", "The host's name (always 1).");
  Sample(&out, "ntorsa_host_info", Label("hostname", facts.hostname), 1);
  Family(&out, "ntorsa_snapshot_walks_total", "counter",
         "Walks of the component's groups made since dmiweb started.");
  Sample(&out, "ntorsa_snapshot_walks_total", "", static_cast<double>(facts.walks));
  Family(&out, "ntorsa_snapshot_age_seconds", "gauge",
         "How old the picture served (the last good one) is.");
  Sample(&out, "ntorsa_snapshot_age_seconds", "", facts.snapshot_age_seconds);
  Family(&out, "ntorsa_scrape_duration_seconds", "gauge",
         "How long this scrape took to answer, a walk it waited for included.");
  Sample(&out, "ntorsa_scrape_duration_seconds", "", facts.scrape_seconds);
  return out;
}

std::string Scrape(SnapshotStore& store, const EventFeed& feed,
                   std::chrono::steady_clock::time_point start) {
  // Looked up on the first scrape and kept for the life of the process, so a later change of the
  // host's name shows only after a restart.
  static const std::string hostname = HostName();
  // Read may wait, so it runs before the clock is read below and its time counts in the scrape's
  // duration.
  SnapshotStore::Reading reading = store.Read();
  ScrapeFacts facts;
  facts.events_by_severity = feed.Totals();
  facts.device_event_severity = feed.DeviceSeverities();
  facts.up = reading.up;
  facts.current = reading.current;
  facts.walks = store.walks();
  facts.version = NTORSA_VERSION;
  facts.hostname = hostname;
  // One reading of the steady clock serves both durations, and a change of the wall clock does not
  // disturb them.
  auto now = std::chrono::steady_clock::now();
  if (reading.snapshot) {
    facts.snapshot_age_seconds =
        std::chrono::duration<double>(now - reading.snapshot->taken).count();
  }
  facts.scrape_seconds = std::chrono::duration<double>(now - start).count();
  return RenderMetrics(reading.snapshot.get(), facts);
}

}  // namespace dmiweb
