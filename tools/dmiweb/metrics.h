// /metrics in the Prometheus text format (version 0.0.4): per device its failure prediction
// (and whether it is a test), monitoring state, capacity and an info series; the component's
// events by severity and its indications lost; the host and build; how the snapshot was taken
// and how long the scrape took.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tools/dmiweb/event_feed.h"
#include "tools/dmiweb/snapshot.h"
#include "tools/dmiweb/snapshot_store.h"

namespace dmiweb {

// A label value with backslash, double quote and line feed escaped as the format requires.
std::string EscapeLabelValue(std::string_view value);

// The lines that depend on the snapshot alone, made once per walk.
std::string SnapshotMetrics(const Snapshot& snapshot);

struct ScrapeFacts {
  std::map<std::string, std::int64_t> events_by_severity;
  // The DMI severity of each device's newest event, by device index: the poll reports a test
  // prediction as Critical (16), a real one as Non-Recoverable (32).
  std::map<std::int64_t, std::int32_t> device_event_severity;
  bool up = false;       // the last walk succeeded
  bool current = false;  // the picture has seen every event and set before the scrape
  std::uint64_t walks = 0;
  double snapshot_age_seconds = 0;
  double scrape_seconds = 0;  // from the request's arrival until the body was made
  std::string version;        // dmiweb's
  std::string hostname;
};

// The whole body: the snapshot's lines (none without a snapshot, and the last good one when
// it is not current) and the scrape's own.
std::string RenderMetrics(const Snapshot* snapshot, const ScrapeFacts& facts);

// The answer to a scrape that arrived at `start`: the store read within its patience.
std::string Scrape(SnapshotStore& store, const EventFeed& feed,
                   std::chrono::steady_clock::time_point start);

}  // namespace dmiweb
