// The Redfish resources of the storage: the system, its chassis with the drives, one Storage
// per controller with its controllers, each Drive, and the event records. Pure functions of
// a snapshot; null where the path names nothing. The service's own resources (root, sessions,
// managers, the event service) are in redfish_service.h.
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

// {"@odata.id": path}
json Link(const std::string& path);
// A collection of the given type whose members are these links.
json Collection(const std::string& path, const std::string& type, const std::string& name,
                json members);

json Systems();
json System(const Snapshot& snapshot);
json ChassisCollection();
json Chassis(const Snapshot& snapshot);
json ChassisDrives(const Snapshot& snapshot);
json StorageCollection(const Snapshot& snapshot);
// `storage_controllers`: with the deprecated StorageControllers array beside Controllers.
std::optional<json> Storage(const Snapshot& snapshot, std::int32_t storage,
                            bool storage_controllers = true);
std::optional<json> Controllers(const Snapshot& snapshot, std::int32_t storage);
std::optional<json> Controller(const Snapshot& snapshot, std::int32_t storage,
                               std::int32_t controller);
// A drive, found by its id alone (its path under the chassis) or, for the older path under
// its Storage, only there.
std::optional<json> Drive(const Snapshot& snapshot, std::int32_t drive);
std::optional<json> StorageDrive(const Snapshot& snapshot, std::int32_t storage,
                                 std::int32_t drive);

// One page of the history as a collection; each member one event record. `total` is the
// component's events in the whole history; `next_link`, when not empty, the next page.
json EventCollection(const Snapshot* snapshot, const std::vector<EventRecord>& events,
                     std::int64_t total, const std::string& next_link);
// One event as the stream, the collection and the subscriptions carry it.
json Event(const Snapshot* snapshot, const EventRecord& event);

// "OK", "Warning", "Critical".
const char* HealthName(Health health);
// The path of a drive's resource, under the chassis.
std::string DrivePath(const DeviceView& device);

// What the page shows in one answer: topology, devices, recent events.
json Overview(const Snapshot& snapshot, const std::vector<EventRecord>& events, bool can_set);

}  // namespace dmiweb::redfish
