// The Redfish-shaped resources: service root, the system, its storage (one Storage per
// controller, with its StorageControllers and Drives), each Drive, and an EventService with
// the event history. Pure functions of a snapshot; null where the path names nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/dmiweb/snapshot.h"
#include "tools/dmiweb/source.h"

namespace dmiweb::redfish {

using nlohmann::json;

json ServiceRoot();
json Systems();
json System(const Snapshot& snapshot);
json StorageCollection(const Snapshot& snapshot);
std::optional<json> Storage(const Snapshot& snapshot, std::int32_t storage);
std::optional<json> Drive(const Snapshot& snapshot, std::int32_t storage, std::int32_t drive);
json EventService();
// One page of the history as a collection; each member one event record. `total` is the
// component's events in the whole history; `next_link`, when not empty, the next page.
json EventCollection(const Snapshot* snapshot, const std::vector<EventRecord>& events,
                     std::int64_t total, const std::string& next_link);
// One event as the stream and the collection carry it.
json Event(const Snapshot* snapshot, const EventRecord& event);

// "OK", "Warning", "Critical".
const char* HealthName(Health health);
// The path of a drive's resource.
std::string DrivePath(const DeviceView& device);

// What the page shows in one answer: topology, devices, recent events.
json Overview(const Snapshot& snapshot, const std::vector<EventRecord>& events, bool can_set);

}  // namespace dmiweb::redfish
