// /metrics in the Prometheus text format (version 0.0.4): per device its failure prediction,
// monitoring state, capacity and an info series; the component's events by severity; how
// the snapshot was taken and how long the scrape took.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tools/dmiweb/snapshot.h"

namespace dmiweb {

// A label value with backslash, double quote and line feed escaped as the format requires.
std::string EscapeLabelValue(std::string_view value);

// The lines that depend on the snapshot alone, made once per walk.
std::string SnapshotMetrics(const Snapshot& snapshot);

struct ScrapeFacts {
  std::map<std::string, std::int64_t> events_by_severity;
  bool up = false;
  std::uint64_t walks = 0;
  double snapshot_age_seconds = 0;
  double scrape_seconds = 0;  // from the request's arrival until the body was made
};

// The whole body: the snapshot's lines (none without a snapshot) and the scrape's own.
std::string RenderMetrics(const Snapshot* snapshot, const ScrapeFacts& facts);

}  // namespace dmiweb
