/*
 * Turns snapshots and event records into JSON bodies; each builder makes a fresh value from its
 * arguments and keeps no state. The Redfish builders take their links from the same path helpers
 * that give a resource its own @odata.id, so a link in one body matches the resource it leads to.
 * Storage and Drive return nothing for an id the snapshot does not hold, which leaves the answer
 * to the caller. Overview carries much of the same data under shorter keys of its own, in one
 * body.
 */
#include "tools/dmiweb/redfish.h"

#include <ctime>

namespace dmiweb::redfish {
namespace {

// The system id is fixed at 1 because the service describes a single host; System and Systems
// spell out the same id.
constexpr const char* kStoragePath = "/redfish/v1/Systems/1/Storage";

// The double braces matter: the JSON library reads a list of string-led pairs as an object, here
// one with a single key.
json Link(const std::string& path) { return {{"@odata.id", path}}; }

// A default-made json is null, so the key stays in the body and a reader can tell "not reported"
// from a field that does not exist.
json TextOrNull(const std::string& text) { return text.empty() ? json() : json(text); }

template <class T>
json OrNull(const std::optional<T>& value) {
  // Tests whether a value is present and not whether it is zero, so a reported 0 stays 0.
  return value ? json(*value) : json();
}

std::string StoragePath(std::int32_t id) {
  return std::string(kStoragePath) + "/" + std::to_string(id);
}

// ISO 8601 UTC with milliseconds.
std::string Timestamp(std::int64_t time_ms) {
  // Seconds and milliseconds are handled apart because strftime knows no fractions: 1500 gives
  // second 1 here and the remainder 500 below.
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  // Padded to three digits, as 7 ms must read .007 and not .7.
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(time_ms % 1000));
  return out;
}

// DMI severities (1 monitor ... 32 non-recoverable) as Redfish's three.
const char* EventSeverity(std::int32_t severity) {
  // Tested from the top down, so the first bound reached decides: 32 and 16 are Critical, 8 is
  // Warning, and 4, 2 and 1 are OK.
  if (severity >= 16) return "Critical";
  if (severity >= 8) return "Warning";
  return "OK";
}

// Compares the enumerators themselves, so Health has to list them from best to worst. Callers
// start at kOk and fold each device in.
Health Worst(Health a, Health b) { return a > b ? a : b; }

json PortJson(const PortView& port) {
  json out = {{"Id", std::to_string(port.id)},
              {"PortKind", TextOrNull(port.kind_text)},
              {"Address", TextOrNull(port.address)},
              {"Capability", TextOrNull(port.capability)},
              {"DataWidthBits", OrNull(port.data_width_bits)},
              {"MaxRateMBps", OrNull(port.max_rate_mbps)}};
  return out;
}

json ControllerJson(const Snapshot& snapshot, const ControllerView& controller) {
  json ports = json::array();
  // Stays null unless a port of kind 9 reports a rate; with several such ports the last one
  // counts. A rate of 320 gives 320 * 8 / 1000.0 = 2.56.
  std::optional<double> speed;
  for (std::int32_t id : controller.ports) {
    const PortView* port = snapshot.FindPort(id);
    // An id the snapshot has no port for is passed over, so the list can be shorter than the
    // controller's own.
    if (!port) continue;
    ports.push_back(PortJson(*port));
    // The SCSI port's rate, megabytes a second, as gigabits a second.
    if (port->kind == 9 && port->max_rate_mbps) speed = *port->max_rate_mbps * 8 / 1000.0;
  }
  // The fragment's 0 is the position in the StorageControllers array that Storage builds with this
  // one entry, and Drive links to the same string; the three have to change together. Health is a
  // constant here; what the drives report goes into HealthRollup.
  return {{"@odata.id", StoragePath(controller.id) + "#/StorageControllers/0"},
          {"MemberId", "0"},
          {"Name", "Storage Controller " + std::to_string(controller.id)},
          {"Manufacturer", TextOrNull(controller.manufacturer)},
          {"Model", TextOrNull(controller.model)},
          {"FirmwareVersion", TextOrNull(controller.version)},
          {"SpeedGbps", OrNull(speed)},
          {"SupportedDeviceProtocols", json::array({"SCSI"})},
          {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
          {"Oem",
           {{"Varnell",
             {{"DriverVersion", TextOrNull(snapshot.driver)},
              {"SupportTelephone", TextOrNull(controller.support_telephone)},
              {"Ports", ports}}}}}};
}

}  // namespace

const char* HealthName(Health health) {
  // There is no default case, so a compiler can warn when an enumerator is added without a name.
  switch (health) {
    case Health::kOk:
      return "OK";
    case Health::kWarning:
      return "Warning";
    case Health::kCritical:
      return "Critical";
  }
  // Reached only by a value outside the enumerators listed above.
  return "OK";
}

// The controller's id doubles as the storage id, the same pairing that Drive checks before it
// answers.
std::string DrivePath(const DeviceView& device) {
  return StoragePath(device.controller) + "/Drives/" + std::to_string(device.id);
}

json ServiceRoot() {
  return {{"@odata.id", "/redfish/v1"},
          {"@odata.type", "#ServiceRoot.v1_5_0.ServiceRoot"},
          {"Id", "RootService"},
          {"Name", "NtOrsa dmiweb (Redfish-shaped, not a conforming Redfish service)"},
          {"Systems", Link("/redfish/v1/Systems")},
          {"EventService", Link("/redfish/v1/EventService")}};
}

json Systems() {
  return {{"@odata.id", "/redfish/v1/Systems"},
          {"@odata.type", "#ComputerSystemCollection.ComputerSystemCollection"},
          {"Name", "Computer Systems"},
          {"Members", json::array({Link("/redfish/v1/Systems/1")})},
          {"Members@odata.count", 1}};
}

json System(const Snapshot& snapshot) {
  // With no devices the rollup stays OK.
  Health health = Health::kOk;
  for (const DeviceView& device : snapshot.devices) health = Worst(health, device.health());
  return {{"@odata.id", "/redfish/v1/Systems/1"},
          {"@odata.type", "#ComputerSystem.v1_10_0.ComputerSystem"},
          {"Id", "1"},
          {"Name", "This host"},
          {"Status", {{"State", "Enabled"}, {"HealthRollup", HealthName(health)}}},
          {"Storage", Link(kStoragePath)}};
}

json StorageCollection(const Snapshot& snapshot) {
  // Made an array from the start, so that a snapshot without controllers gives [] and not null.
  json members = json::array();
  for (const ControllerView& controller : snapshot.controllers) {
    members.push_back(Link(StoragePath(controller.id)));
  }
  return {{"@odata.id", kStoragePath},
          {"@odata.type", "#StorageCollection.StorageCollection"},
          {"Name", "Storage"},
          {"Members", members},
          {"Members@odata.count", members.size()}};
}

// Takes the storage id from the path, which is a controller's id; nullopt means there is no such
// controller.
std::optional<json> Storage(const Snapshot& snapshot, std::int32_t storage) {
  const ControllerView* controller = snapshot.FindController(storage);
  if (!controller) return std::nullopt;
  json drives = json::array();
  Health health = Health::kOk;
  for (std::int32_t id : controller->devices) {
    const DeviceView* device = snapshot.FindDevice(id);
    // A device listed by the controller but not held in the snapshot adds neither a link nor to
    // the health.
    if (!device) continue;
    drives.push_back(Link(DrivePath(*device)));
    health = Worst(health, device->health());
  }
  // The count is taken from the links made, so it agrees with Drives even when ids were passed
  // over. HealthRollup is the worst of the same drives: one Critical among ten OK ones makes it
  // Critical.
  return json{
      {"@odata.id", StoragePath(storage)},
      {"@odata.type", "#Storage.v1_9_0.Storage"},
      {"Id", std::to_string(storage)},
      {"Name", "Storage of controller " + std::to_string(storage)},
      {"Status", {{"State", "Enabled"}, {"Health", "OK"}, {"HealthRollup", HealthName(health)}}},
      {"StorageControllers", json::array({ControllerJson(snapshot, *controller)})},
      {"Drives", drives},
      {"Drives@odata.count", drives.size()}};
}

std::optional<json> Drive(const Snapshot& snapshot, std::int32_t storage, std::int32_t drive) {
  const DeviceView* device = snapshot.FindDevice(drive);
  // FindDevice looks through the whole snapshot, so the storage in the path has to be compared
  // too; otherwise drive 5 of storage 1 would also answer under storage 2.
  if (!device || device->controller != storage) return std::nullopt;
  json port = json();
  if (const PortView* own = snapshot.FindPort(device->port)) {
    // The port is the device's own, not the controller's. A connected_port of 0 becomes null, and
    // when the port is not found the whole object stays null.
    port = {{"Id", std::to_string(own->id)},
            {"Address", TextOrNull(own->address)},
            {"TransferRateMBps", OrNull(own->transfer_rate_mbps)},
            {"DataWidthBits", OrNull(own->transfer_width_bits)},
            {"ControllerPort",
             own->connected_port ? json(std::to_string(own->connected_port)) : json()}};
  }
  // Only disks have a Redfish media type; tapes, optical drives and the rest have none.
  json media_type = device->device_type == 3 ? json("HDD") : json();
  // MediaLoaded has three outcomes: null when no state is reported, true for state 1 and false for
  // any other. The prediction settings stand under Oem as they were read, with null for those not
  // reported.
  return json{{"@odata.id", DrivePath(*device)},
              {"@odata.type", "#Drive.v1_9_0.Drive"},
              {"Id", std::to_string(device->id)},
              {"Name", device->name()},
              {"Manufacturer", TextOrNull(device->manufacturer)},
              {"Model", TextOrNull(device->model)},
              {"SerialNumber", TextOrNull(device->serial_number)},
              {"CapacityBytes", OrNull(device->capacity_bytes)},
              {"BlockSizeBytes", OrNull(device->block_size)},
              {"MediaType", media_type},
              {"Protocol", "SCSI"},
              {"FailurePredicted", device->failure_predicted()},
              {"Status", {{"State", device->state()}, {"Health", HealthName(device->health())}}},
              {"Links",
               {{"Storage", Link(StoragePath(storage))},
                {"StorageControllers",
                 json::array({Link(StoragePath(storage) + "#/StorageControllers/0")})},
                {"Oem", {{"Varnell", {{"Port", port}}}}}}},
              {"Oem",
               {{"Varnell",
                 {{"DeviceType", TextOrNull(device->device_type_text)},
                  {"RegistryType", TextOrNull(device->registry_type)},
                  {"LogicalUnit", TextOrNull(device->logical_unit)},
                  {"Removable", TextOrNull(device->removable_text)},
                  {"MediaLoaded", device->media_state ? json(*device->media_state == 1) : json()},
                  {"FailurePredictionStatus", TextOrNull(device->prediction_status_text)},
                  {"PredictionControl",
                   {{"PredictionMode", OrNull(device->prediction_mode)},
                    {"MonitoringState", OrNull(device->monitoring_state)},
                    {"MonitoringStateText", TextOrNull(device->monitoring_state_text)},
                    {"PollInterval", OrNull(device->poll_interval)},
                    {"MonitoringSettable", device->prediction_settable()}}}}}}}};
}

json EventService() {
  return {{"@odata.id", "/redfish/v1/EventService"},
          {"@odata.type", "#EventService.v1_7_0.EventService"},
          {"Id", "EventService"},
          {"Name", "Event Service"},
          {"ServiceEnabled", true},
          {"ServerSentEventUri", "/redfish/v1/EventService/SSE"},
          {"Oem", {{"Varnell", {{"Events", Link("/redfish/v1/EventService/Events")}}}}}};
}

// Works without a snapshot: the follower passes null when its walk gives none, and the event is
// then described by its row number, with no link to a drive.
json Event(const Snapshot* snapshot, const EventRecord& event) {
  const DeviceView* device = nullptr;
  // A row key has meaning only within its group, so key 5 of another group must not be looked up
  // as device 5.
  if (snapshot && event.associated_group == kDevicesClass) {
    device = snapshot->FindDevice(static_cast<std::int32_t>(event.row_key));
  }
  // The device may be gone from the snapshot by the time its event is shown; the text then reads
  // "row 5".
  std::string subject = device ? device->name() : "row " + std::to_string(event.row_key);
  if (device && !device->serial_number.empty()) subject += " (" + device->serial_number + ")";
  // Type 4 on the devices group gets the plain sentence, with " (test)" added at severity 16.
  // Others are spelled out, as in "Event type 2 for row 5 of" and the group's name.
  std::string message =
      event.event_type == 4 && event.associated_group == kDevicesClass
          ? subject + " predicts its failure" + (event.severity == 16 ? " (test)" : "")
          : "Event type " + std::to_string(event.event_type) + " for " + subject + " of " +
                event.associated_group;
  // The DMI values are repeated under Oem because the mapping to three severities loses detail: 16
  // and 32 both read Critical above.
  json record = {
      {"EventId", std::to_string(event.sequence)},
      {"EventTimestamp", Timestamp(event.time_ms)},
      {"Severity", EventSeverity(event.severity)},
      {"Message", message},
      {"MessageId", event.event_type == 4 ? "Varnell.1.0.FailurePredicted" : "Varnell.1.0.Event"},
      {"OriginOfCondition", device ? Link(DrivePath(*device)) : json()},
      {"Oem",
       {{"Varnell",
         {{"Sequence", event.sequence},
          {"TimeMs", event.time_ms},
          {"DmiSeverity", event.severity},
          {"DmiSeverityName", TextOrNull(event.severity_name)},
          {"EventType", event.event_type},
          {"AssociatedGroup", event.associated_group},
          {"RowKey", event.row_key}}}}}};
  // The envelope holds an array, as Redfish has it, but with one record here, so both carry the
  // sequence as their id.
  return {{"@odata.type", "#Event.v1_4_0.Event"},
          {"Id", std::to_string(event.sequence)},
          {"Name", "Event"},
          {"Events", json::array({record})}};
}

// The total comes from the caller and can exceed the number of members, since the events given may
// be only one page of the history.
json EventCollection(const Snapshot* snapshot, const std::vector<EventRecord>& events,
                     std::int64_t total, const std::string& next_link) {
  json members = json::array();
  for (const EventRecord& event : events) members.push_back(Event(snapshot, event));
  json collection = {{"@odata.id", "/redfish/v1/EventService/Events"},
                     {"Name", "Event history"},
                     {"Members", members},
                     {"Members@odata.count", total}};
  // On the last page the caller passes an empty link and the key is left out altogether, so a
  // client can page until it no longer finds it.
  if (!next_link.empty()) collection["Members@odata.nextLink"] = next_link;
  return collection;
}

// Controllers, ports and devices are flat lists tied together by id, so a reader has to join them:
// a controller names its ports and devices, and a device names its controller and port.
json Overview(const Snapshot& snapshot, const std::vector<EventRecord>& events, bool can_set) {
  json controllers = json::array();
  for (const ControllerView& controller : snapshot.controllers) {
    controllers.push_back({{"id", controller.id},
                           {"model", controller.model},
                           {"ports", controller.ports},
                           {"devices", controller.devices}});
  }
  json ports = json::array();
  for (const PortView& port : snapshot.ports) {
    // Text and connectedPort go out as they are, so an unknown text is "" and an unconnected port
    // is 0, where Drive would give null.
    ports.push_back({{"id", port.id},
                     {"kind", port.kind},
                     {"kindText", port.kind_text},
                     {"address", port.address},
                     {"width", OrNull(port.data_width_bits)},
                     {"rate", OrNull(port.max_rate_mbps)},
                     {"connectedPort", port.connected_port},
                     {"transferRate", OrNull(port.transfer_rate_mbps)}});
  }
  json devices = json::array();
  for (const DeviceView& device : snapshot.devices) {
    // The path is the drive's Redfish resource, so a reader can go from this entry to the full one
    // without putting the address together itself.
    devices.push_back({{"id", device.id},
                       {"controller", device.controller},
                       {"port", device.port},
                       {"path", DrivePath(device)},
                       {"name", device.name()},
                       {"manufacturer", device.manufacturer},
                       {"model", device.model},
                       {"serial", device.serial_number},
                       {"capacity", OrNull(device.capacity_bytes)},
                       {"lun", device.logical_unit},
                       {"failurePredicted", device.failure_predicted()},
                       {"health", HealthName(device.health())},
                       {"state", device.state()},
                       {"mode", OrNull(device.prediction_mode)},
                       {"monitoring", OrNull(device.monitoring_state)},
                       {"monitoringText", device.monitoring_state_text},
                       {"interval", OrNull(device.poll_interval)},
                       {"settable", device.prediction_settable()}});
  }
  json history = json::array();
  // The order of the events given is kept; nothing is sorted or cut here.
  for (const EventRecord& event : events) {
    // The device is null for an event of another group, whose row key is not a device id.
    history.push_back(
        {{"sequence", event.sequence},
         {"time", event.time_ms},
         {"severity", event.severity},
         {"severityName", event.severity_name},
         {"redfishSeverity", EventSeverity(event.severity)},
         {"device", event.associated_group == kDevicesClass ? json(event.row_key) : json()}});
  }
  // The generation is the number the follower puts in its "Snapshot" messages, so a reader can
  // compare the two. canSet is the caller's word on the request, apart from each device's
  // settable, which is about the device.
  return {{"generation", snapshot.generation},
          {"taken", Timestamp(snapshot.taken_ms)},
          {"component", snapshot.component_name},
          {"product", snapshot.product},
          {"driver", snapshot.driver},
          {"canSet", can_set},
          {"problems", snapshot.problems},
          {"controllers", controllers},
          {"ports", ports},
          {"devices", devices},
          {"events", history}};
}

}  // namespace dmiweb::redfish
