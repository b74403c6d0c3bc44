/*
 * Builds the JSON bodies of a Redfish service, and one flat summary with plain keys, from a
 * snapshot of controllers, ports and devices and from event records. The functions keep no state
 * and do not change the snapshot. Small helpers make the paths, links, null values and maker's
 * objects, so an identifier in one body matches the links to it in the others. Bodies for a single
 * numbered storage, controller or drive come back as an optional, empty when the snapshot has no
 * such row, and plain lists of links are wrapped by Collection.
 */
#include "tools/dmiweb/redfish.h"

#include <ctime>

#include "tools/dmiweb/name_uuid.h"

namespace dmiweb::redfish {
namespace {

// The host is modelled as one system in one chassis under one manager, each numbered 1, so the Id
// fields written below must stay in step with these paths.
constexpr const char* kSystemPath = "/redfish/v1/Systems/1";
constexpr const char* kStoragePath = "/redfish/v1/Systems/1/Storage";
constexpr const char* kChassisPath = "/redfish/v1/Chassis/1";
constexpr const char* kManagerPath = "/redfish/v1/Managers/1";
// Each Storage has the one controller its group 7 row describes.
constexpr std::int32_t kControllerId = 1;

// The maker's extensions, each typed by dmiweb's own schema (served under /redfish/v1/Schemas).
constexpr const char* kOemNamespace = "#VarnellDmiweb.v1_0_0.";

// Null tells a client that the value is unknown, which an empty string would not.
json TextOrNull(const std::string& text) { return text.empty() ? json() : json(text); }

template <class T>
json OrNull(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

// {"Varnell": {"@odata.type": ..., fields}}
json Oem(const char* type, json fields) {
  // Set last, so the type wins over a field of that name. For Drive it reads
  // #VarnellDmiweb.v1_0_0.Drive, and fields must be a JSON object.
  fields["@odata.type"] = std::string(kOemNamespace) + type;
  return {{"Varnell", std::move(fields)}};
}

std::string StoragePath(std::int32_t id) {
  return std::string(kStoragePath) + "/" + std::to_string(id);
}
// The storage's number varies and the controller's does not: storage 2 gives
// /redfish/v1/Systems/1/Storage/2/Controllers/1.
std::string ControllerPath(std::int32_t storage) {
  return StoragePath(storage) + "/Controllers/" + std::to_string(kControllerId);
}

// ISO 8601 UTC with milliseconds.
std::string Timestamp(std::int64_t time_ms) {
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[48];
  // Zero padding keeps the fraction right: 61005 ms ends in 00:01:01.005Z, not .5Z.
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(time_ms % 1000));
  return out;
}

// DMI severities (1 monitor ... 32 non-recoverable) as Redfish's three.
const char* EventSeverity(std::int32_t severity) {
  // The scale is tested from the top down, so 32 and 16 are both Critical, 8 is Warning and 4, 2
  // and 1 are OK. A test prediction, at 16, therefore reads as Critical.
  if (severity >= 16) return "Critical";
  if (severity >= 8) return "Warning";
  return "OK";
}

// Relies on the values of Health rising from good to bad.
Health Worst(Health a, Health b) { return a > b ? a : b; }

Health WorstDrive(const Snapshot& snapshot) {
  // Starting from the best value makes a host without drives OK.
  Health health = Health::kOk;
  for (const DeviceView& device : snapshot.devices) health = Worst(health, device.health());
  return health;
}

json PortJson(const PortView& port) {
  return {{"Id", std::to_string(port.id)},
          {"PortKind", TextOrNull(port.kind_text)},
          {"Address", TextOrNull(port.address)},
          {"Capability", TextOrNull(port.capability)},
          {"DataWidthBits", OrNull(port.data_width_bits)},
          {"MaxRateMBps", OrNull(port.max_rate_mbps)}};
}

// The properties a controller has as a resource and as a member of StorageControllers.
json ControllerProperties(const Snapshot& snapshot, const ControllerView& controller) {
  json ports = json::array();
  // Stays empty, and so null, unless a port of kind 9 has a rate: 320 MB/s gives 320 * 8 / 1000 =
  // 2.56. With several such ports the last one listed wins.
  std::optional<double> speed;
  for (std::int32_t id : controller.ports) {
    const PortView* port = snapshot.FindPort(id);
    if (!port) continue;
    ports.push_back(PortJson(*port));
    // The SCSI port's rate, megabytes a second, as gigabits a second.
    if (port->kind == 9 && port->max_rate_mbps) speed = *port->max_rate_mbps * 8 / 1000.0;
  }
  // Parallel SCSI has no name among Redfish's protocols: "OEM", and the maker's object says.
  return {{"Name", "Storage Controller " + std::to_string(controller.id)},
          {"Manufacturer", TextOrNull(controller.manufacturer)},
          {"Model", TextOrNull(controller.model)},
          {"FirmwareVersion", TextOrNull(controller.version)},
          {"SpeedGbps", OrNull(speed)},
          {"SupportedDeviceProtocols", json::array({"OEM"})},
          {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
          {"Oem",
           Oem("StorageController", {{"DeviceProtocol", "SCSI"},
                                     {"DriverVersion", TextOrNull(snapshot.driver)},
                                     {"SupportTelephone", TextOrNull(controller.support_telephone)},
                                     {"Ports", ports}})}};
}

json DriveLinks(const Snapshot& snapshot, const DeviceView& device) {
  // Stays null when the device's port is not in the snapshot, so the Port key is present either
  // way.
  json port = json();
  if (const PortView* own = snapshot.FindPort(device.port)) {
    port = {{"Id", std::to_string(own->id)},
            {"Address", TextOrNull(own->address)},
            {"TransferRateMBps", OrNull(own->transfer_rate_mbps)},
            {"DataWidthBits", OrNull(own->transfer_width_bits)},
            {"ControllerPort",
             own->connected_port ? json(std::to_string(own->connected_port)) : json()}};
  }
  json links = {{"Chassis", Link(kChassisPath)}};
  json oem = {{"Port", port}};
  // A controller number of 0 is taken as none, and both links are left out so that they do not
  // lead to a Storage 0.
  if (device.controller) {
    links["Storage"] = Link(StoragePath(device.controller));
    oem["Controller"] = Link(ControllerPath(device.controller));
  }
  links["Oem"] = Oem("DriveLinks", std::move(oem));
  return links;
}

// Where the drive sits: its controller's bus, the target id (a bay of the bus) and the LUN.
json PhysicalLocation(const Snapshot& snapshot, const DeviceView& device) {
  const PortView* port = snapshot.FindPort(device.port);
  // The label takes a question mark for a target or LUN that is unknown: controller 1, target 3
  // and no LUN give Storage 1 target 3 LUN ?.
  std::string target = port ? port->address : std::string();
  std::string lun = Trim(device.logical_unit);
  std::string label = "Storage " + std::to_string(device.controller) + " target " +
                      (target.empty() ? "?" : target) + " LUN " + (lun.empty() ? "?" : lun);
  json part = {{"ServiceLabel", label}, {"LocationType", "Bay"}};
  std::int64_t ordinal = 0;
  // Only a number can be an ordinal. An empty text has no non-digit either and needs its own test,
  // and the limit of five digits, 99999 at most, keeps stoll from throwing on a value out of
  // range.
  if (!target.empty() && target.find_first_not_of("0123456789") == std::string::npos &&
      target.size() < 6) {
    ordinal = std::stoll(target);
    part["LocationOrdinalValue"] = ordinal;
  }
  return {{"PartLocation", part}};
}

// A durable name for a drive that reports a serial number: a name-based UUID of its maker,
// product and serial, the same wherever and whenever it is read.
json Identifiers(const DeviceView& device) {
  // Without a serial number two drives of one model would get the same name, so none is given.
  if (device.serial_number.empty()) return json::array();
  // The line feeds keep the parts apart, so maker AB with product C differs from maker A with
  // product BC. The prefix sets drives apart from the service's own names in the same namespace. A
  // change to this text changes the durable name of each drive.
  return json::array({{{"DurableName", NameUuid("drive:" + device.manufacturer + "\n" +
                                                device.model + "\n" + device.serial_number)},
                       {"DurableNameFormat", "UUID"}}});
}

json DriveOem(const DeviceView& device) {
  // MediaLoaded has three answers: null when the state is missing, true for 1 and false for any
  // other value.
  return Oem("Drive",
             {{"Protocol", "SCSI"},
              {"DeviceType", TextOrNull(device.device_type_text)},
              {"RegistryType", TextOrNull(device.registry_type)},
              {"LogicalUnit", TextOrNull(device.logical_unit)},
              {"Removable", TextOrNull(device.removable_text)},
              {"MediaLoaded", device.media_state ? json(*device.media_state == 1) : json()},
              {"FailurePredictionStatus", TextOrNull(device.prediction_status_text)},
              {"PredictionControl",
               {{"PredictionMode", OrNull(device.prediction_mode)},
                {"MonitoringState", OrNull(device.monitoring_state)},
                {"MonitoringStateText", TextOrNull(device.monitoring_state_text)},
                {"PollInterval", OrNull(device.poll_interval)},
                {"PredictionStopped", device.prediction_stopped()},
                {"MonitoringSettable", device.prediction_settable()}}}});
}

json DriveJson(const Snapshot& snapshot, const DeviceView& device) {
  // Only disks have a Redfish media type; tapes, optical drives and the rest have none.
  json media_type = device.device_type == 3 ? json("HDD") : json();
  // The path under the chassis is the drive's one identifier, also when it is reached through a
  // storage, so clients see a single resource and not two.
  return {{"@odata.id", DrivePath(device)},
          {"@odata.type", "#Drive.v1_13_0.Drive"},
          {"Id", std::to_string(device.id)},
          {"Name", device.name()},
          {"Manufacturer", TextOrNull(device.manufacturer)},
          {"Model", TextOrNull(device.model)},
          {"SerialNumber", TextOrNull(device.serial_number)},
          {"Identifiers", Identifiers(device)},
          {"PhysicalLocation", PhysicalLocation(snapshot, device)},
          {"CapacityBytes", OrNull(device.capacity_bytes)},
          {"BlockSizeBytes", OrNull(device.block_size)},
          {"MediaType", media_type},
          {"Protocol", "OEM"},
          {"FailurePredicted", device.failure_predicted()},
          {"Status", {{"State", device.state()}, {"Health", HealthName(device.health())}}},
          {"Links", DriveLinks(snapshot, device)},
          {"Oem", DriveOem(device)}};
}

}  // namespace

json Link(const std::string& path) { return {{"@odata.id", path}}; }

json Collection(const std::string& path, const std::string& type, const std::string& name,
                json members) {
  // Counted before the move below, after which members no longer holds the elements. The type name
  // is doubled in the result, as in #DriveCollection.DriveCollection.
  std::size_t count = members.size();
  return {{"@odata.id", path},
          {"@odata.type", "#" + type + "." + type},
          {"Name", name},
          {"Members", std::move(members)},
          {"Members@odata.count", count}};
}

const char* HealthName(Health health) {
  switch (health) {
    case Health::kOk:
      return "OK";
    case Health::kWarning:
      return "Warning";
    case Health::kCritical:
      return "Critical";
  }
  return "OK";
}

std::string DrivePath(const DeviceView& device) {
  return std::string(kChassisPath) + "/Drives/" + std::to_string(device.id);
}

json Systems() {
  return Collection("/redfish/v1/Systems", "ComputerSystemCollection", "Computer Systems",
                    json::array({Link(kSystemPath)}));
}

// HealthRollup takes the worst drive of the whole snapshot, whichever controller it hangs on; one
// Critical drive makes the system Critical. The system has no Health of its own here.
json System(const Snapshot& snapshot) {
  return {{"@odata.id", kSystemPath},
          {"@odata.type", "#ComputerSystem.v1_10_0.ComputerSystem"},
          {"Id", "1"},
          {"Name", "This host"},
          {"SystemType", "Physical"},
          {"Status", {{"State", "Enabled"}, {"HealthRollup", HealthName(WorstDrive(snapshot))}}},
          {"Storage", Link(kStoragePath)},
          {"Links",
           {{"Chassis", json::array({Link(kChassisPath)})},
            {"ManagedBy", json::array({Link(kManagerPath)})}}}};
}

json ChassisCollection() {
  return Collection("/redfish/v1/Chassis", "ChassisCollection", "Chassis",
                    json::array({Link(kChassisPath)}));
}

json Chassis(const Snapshot& snapshot) {
  json storage = json::array();
  for (const ControllerView& controller : snapshot.controllers) {
    storage.push_back(Link(StoragePath(controller.id)));
  }
  // What kind of enclosure the host is, the Service Layer does not say.
  return {{"@odata.id", kChassisPath},
          {"@odata.type", "#Chassis.v1_14_0.Chassis"},
          {"Id", "1"},
          {"Name", "This host's chassis"},
          {"ChassisType", "Other"},
          {"Status", {{"State", "Enabled"}, {"HealthRollup", HealthName(WorstDrive(snapshot))}}},
          {"Drives", Link(std::string(kChassisPath) + "/Drives")},
          {"Links",
           {{"ComputerSystems", json::array({Link(kSystemPath)})},
            {"ManagedBy", json::array({Link(kManagerPath)})},
            {"Storage", storage}}}};
}

json ChassisDrives(const Snapshot& snapshot) {
  json members = json::array();
  // Goes through the devices and not the controllers' lists, so drives that belong to no
  // controller are found here as well.
  for (const DeviceView& device : snapshot.devices) members.push_back(Link(DrivePath(device)));
  return Collection(std::string(kChassisPath) + "/Drives", "DriveCollection", "Drives",
                    std::move(members));
}

json StorageCollection(const Snapshot& snapshot) {
  json members = json::array();
  for (const ControllerView& controller : snapshot.controllers) {
    members.push_back(Link(StoragePath(controller.id)));
  }
  return Collection(kStoragePath, "StorageCollection", "Storage", std::move(members));
}

std::optional<json> Storage(const Snapshot& snapshot, std::int32_t storage,
                            bool storage_controllers) {
  const ControllerView* controller = snapshot.FindController(storage);
  if (!controller) return std::nullopt;
  json drives = json::array();
  Health health = Health::kOk;
  for (std::int32_t id : controller->devices) {
    const DeviceView* device = snapshot.FindDevice(id);
    // An id without a device row is skipped in the list, the count and the health alike, so the
    // three agree.
    if (!device) continue;
    drives.push_back(Link(DrivePath(*device)));
    health = Worst(health, device->health());
  }
  // StorageControllers is what older clients read; Controllers is its successor.
  json member = ControllerProperties(snapshot, *controller);
  // The embedded member is named by its place in this document: the final 0 is its index in the
  // array and must match MemberId.
  member["@odata.id"] = StoragePath(storage) + "#/StorageControllers/0";
  member["MemberId"] = "0";
  // Taken while drives still holds its links, since the body below moves them away before the
  // count is written.
  std::size_t count = drives.size();
  json body{
      {"@odata.id", StoragePath(storage)},
      {"@odata.type", "#Storage.v1_9_0.Storage"},
      {"Id", std::to_string(storage)},
      {"Name", "Storage of controller " + std::to_string(storage)},
      {"Status", {{"State", "Enabled"}, {"Health", "OK"}, {"HealthRollup", HealthName(health)}}},
      {"Controllers", Link(StoragePath(storage) + "/Controllers")},
      {"StorageControllers", json::array({member})},
      {"Drives", std::move(drives)},
      {"Drives@odata.count", count},
      {"Links", {{"Enclosures", json::array({Link(kChassisPath)})}}}};
  if (!storage_controllers) body.erase("StorageControllers");
  return body;
}

std::optional<json> Controllers(const Snapshot& snapshot, std::int32_t storage) {
  // The one member is written without looking further, as each storage has a single controller;
  // only the storage itself must exist.
  if (!snapshot.FindController(storage)) return std::nullopt;
  return Collection(StoragePath(storage) + "/Controllers", "StorageControllerCollection",
                    "Storage Controllers", json::array({Link(ControllerPath(storage))}));
}

std::optional<json> Controller(const Snapshot& snapshot, std::int32_t storage,
                               std::int32_t controller_id) {
  const ControllerView* controller = snapshot.FindController(storage);
  // Both numbers must fit: under storage 2 only controller 1 exists, and any other number gives an
  // empty result.
  if (!controller || controller_id != kControllerId) return std::nullopt;
  json body = ControllerProperties(snapshot, *controller);
  body["@odata.id"] = ControllerPath(storage);
  body["@odata.type"] = "#StorageController.v1_0_0.StorageController";
  body["Id"] = std::to_string(kControllerId);
  return body;
}

std::optional<json> Drive(const Snapshot& snapshot, std::int32_t drive) {
  const DeviceView* device = snapshot.FindDevice(drive);
  if (!device) return std::nullopt;
  return DriveJson(snapshot, *device);
}

std::optional<json> StorageDrive(const Snapshot& snapshot, std::int32_t storage,
                                 std::int32_t drive) {
  const DeviceView* device = snapshot.FindDevice(drive);
  // The drive must belong to the storage asked for: drive 4 on controller 2 is not found under
  // storage 1, though Drive would return it.
  if (!device || device->controller != storage) return std::nullopt;
  return DriveJson(snapshot, *device);
}

json Event(const Snapshot* snapshot, const EventRecord& event) {
  const DeviceView* device = nullptr;
  // A row key is a device's number only for the devices class; in another group the same number
  // would name an unrelated drive. Without a snapshot, or when the drive is gone from it, the
  // device stays null and the event is still described.
  if (snapshot && event.associated_group == kDevicesClass) {
    device = snapshot->FindDevice(static_cast<std::int32_t>(event.row_key));
  }
  // The name comes from the snapshot given, not from the time of the event. Key 7 without a device
  // reads as row 7.
  std::string subject = device ? device->name() : "row " + std::to_string(event.row_key);
  if (device && !device->serial_number.empty()) subject += " (" + device->serial_number + ")";
  // For a device event of type 4 with severity 16 the text is the subject, then predicts its
  // failure (test); with 32 the last word is left out. Other events name their type, subject and
  // group.
  std::string message =
      event.event_type == 4 && event.associated_group == kDevicesClass
          ? subject + " predicts its failure" + (event.severity == 16 ? " (test)" : "")
          : "Event type " + std::to_string(event.event_type) + " for " + subject + " of " +
                event.associated_group;
  // Severity folds six DMI levels into three, so the maker's object carries the exact number, with
  // the time in milliseconds and the row.
  json record = {
      {"EventId", std::to_string(event.sequence)},
      {"EventTimestamp", Timestamp(event.time_ms)},
      {"Severity", EventSeverity(event.severity)},
      {"MessageSeverity", EventSeverity(event.severity)},
      {"Message", message},
      {"MessageId", event.event_type == 4 ? "Varnell.1.0.FailurePredicted" : "Varnell.1.0.Event"},
      {"OriginOfCondition", device ? Link(DrivePath(*device)) : json()},
      {"Oem", Oem("EventRecord", {{"Sequence", event.sequence},
                                  {"TimeMs", event.time_ms},
                                  {"DmiSeverity", event.severity},
                                  {"DmiSeverityName", TextOrNull(event.severity_name)},
                                  {"EventType", event.event_type},
                                  {"AssociatedGroup", event.associated_group},
                                  {"RowKey", event.row_key}})}};
  return {{"@odata.type", "#Event.v1_5_0.Event"},
          {"Id", std::to_string(event.sequence)},
          {"Name", "Event"},
          {"Events", json::array({record})}};
}

json EventCollection(const Snapshot* snapshot, const std::vector<EventRecord>& events,
                     std::int64_t total, const std::string& next_link) {
  json members = json::array();
  for (const EventRecord& event : events) members.push_back(Event(snapshot, event));
  // The count is the total passed in, not the size of this page: 50 members of 1200 events still
  // report 1200, as Redfish asks of a collection spread over pages.
  json collection = {{"@odata.id", "/redfish/v1/EventService/Events"},
                     {"@odata.type", "#VarnellDmiweb.v1_0_0.EventHistory"},
                     {"Name", "Event history"},
                     {"Members", members},
                     {"Members@odata.count", total}};
  // Left out when the caller has no further page; the missing link is what ends a client's paging.
  if (!next_link.empty()) collection["Members@odata.nextLink"] = next_link;
  return collection;
}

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
    // Unlike in the Redfish bodies, empty texts stay empty strings and ids stay numbers; only
    // values that may be missing turn null.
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
                       {"address", device.address},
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
  for (const EventRecord& event : events) {
    // Both severities are sent, the DMI number and its Redfish word. The device is null for
    // another group's event, whose row number must not be taken for a drive.
    history.push_back(
        {{"sequence", event.sequence},
         {"time", event.time_ms},
         {"severity", event.severity},
         {"severityName", event.severity_name},
         {"redfishSeverity", EventSeverity(event.severity)},
         {"device", event.associated_group == kDevicesClass ? json(event.row_key) : json()}});
  }
  return {{"generation", snapshot.generation},
          {"taken", Timestamp(snapshot.taken_ms)},
          {"component", snapshot.component_name},
          {"product", snapshot.product},
          {"driver", snapshot.driver},
          {"canSet", can_set},
          {"problems", snapshot.problems},
          {"indicationsLost", snapshot.indications_lost},
          {"alertsLost", snapshot.alerts_lost},
          {"controllers", controllers},
          {"ports", ports},
          {"devices", devices},
          {"events", history}};
}

}  // namespace dmiweb::redfish
