/*
 * Turns the rows of one walk into a Snapshot, working in memory alone. The units are read first,
 * because controllers and devices look them up by index; then the controllers, ports and devices
 * are filled and sorted, each device joined with its failure status and prediction control on the
 * way. Linking comes last, since it finds its objects by binary search in those sorted lists and
 * writes their ids into one another. A missing group, attribute or value is read as empty and not
 * as an error, so a partial walk still gives a picture.
 */
#include "tools/dmiweb/snapshot.h"

#include <algorithm>
#include <charconv>

namespace dmiweb {
namespace {

// The groups dmiweb reads, by class string; their attributes are found by name in the model,
// so dmiweb depends on the MIF's names, not on its numbering.
constexpr const char* kIdentityClass = "DMTF|ComponentID|001";
constexpr const char* kUnitsClass = "VARNELL|Storage Units|001";
constexpr const char* kControllersClass = "VARNELL|Storage Controllers|001";
constexpr const char* kPortsClass = "VARNELL|Storage Ports|001";
constexpr const char* kAssociationsClass = "VARNELL|Storage Associations|001";
constexpr const char* kConnectionsClass = "VARNELL|Port Connections|001";
constexpr const char* kStatesClass = "VARNELL|Operational State|001";
constexpr const char* kControlClass = "VARNELL|Prediction Control|001";

// The association group's object types.
constexpr std::int64_t kFromController = 0;
constexpr std::int64_t kFromDevice = 1;
constexpr std::int64_t kFromPort = 2;

// The rows of one group with their cells found by attribute name.
class GroupRows {
 public:
  // Keeps pointers into schema and tables, so both must outlive it. The schema gives the attribute
  // ids and the tables give the rows: without rows size() is 0, and with the class missing from
  // the schema alone every Get returns null.
  GroupRows(const ComponentSchema& schema, const Tables& tables, const char* class_name)
      : group_(schema.FindClass(class_name)) {
    rows_ = tables.Find(class_name);
  }
  std::size_t size() const { return rows_ ? rows_->size() : 0; }
  // Goes from name to attribute id to cell. Null covers every way a value can be missing: no such
  // group or attribute, no cell in this row, or a cell marked as not known. The row must be below
  // size(), which is not tested here.
  const Cell* Get(std::size_t row, const char* name) const {
    if (!group_ || !rows_) return nullptr;
    auto id = group_->Find(name);
    if (!id) return nullptr;
    auto cell = (*rows_)[row].find(*id);
    if (cell == (*rows_)[row].end() || !cell->second.known) return nullptr;
    return &cell->second;
  }
  // A cell with text in it is not taken for a number, so a text attribute gives nothing here and
  // not whatever its integer field holds.
  std::optional<std::int64_t> Integer(std::size_t row, const char* name) const {
    const Cell* cell = Get(row, name);
    if (!cell || !cell->text.empty()) return std::nullopt;
    return cell->integer;
  }
  std::int64_t IntegerOr(std::size_t row, const char* name, std::int64_t fallback) const {
    return Integer(row, name).value_or(fallback);
  }
  std::string Text(std::size_t row, const char* name) const {
    const Cell* cell = Get(row, name);
    return cell ? Trim(cell->text) : std::string();
  }
  std::string EnumText(std::size_t row, const char* name) const {
    const Cell* cell = Get(row, name);
    return cell ? cell->enum_text : std::string();
  }
  // Calls each(row, index) for every row whose index attribute is known; a row without one
  // cannot be linked to anything.
  template <class Each>
  void ForEachIndexed(const char* index, Each each) const {
    for (std::size_t row = 0; row < size(); ++row) {
      if (auto id = Integer(row, index)) each(row, *id);
    }
  }

 private:
  const GroupSchema* group_;
  const std::vector<RowCells>* rows_ = nullptr;
};

// A count of 0x80000000 is DMI's "not known".
std::optional<std::int64_t> Known(std::optional<std::int64_t> value) {
  // The same 32 bits read as signed give -2147483648 and as unsigned 2147483648. Values are held
  // in 64 bits here, so both readings have to be caught.
  if (value && (*value == -2147483648LL || *value == 0x80000000LL)) return std::nullopt;
  return value;
}

// Zero sizes are what a device without a medium (or without a block device) reports.
std::optional<std::int64_t> PositiveOrNone(std::optional<std::int64_t> value) {
  if (value && *value <= 0) return std::nullopt;
  return value;
}

// Lists are kept in id order; const or not, as the list is.
template <class List>
auto FindById(List& list, std::int32_t id) -> decltype(&list[0]) {
  // Binary search, so the list must already be sorted by id; on an unsorted one it can miss an
  // entry that is there. Of several entries with the same id the first is found. The pointer leads
  // into the list and lasts only until the list grows or is reordered.
  auto found = std::lower_bound(list.begin(), list.end(), id,
                                [](const auto& item, std::int32_t key) { return item.id < key; });
  return found != list.end() && found->id == id ? &*found : nullptr;
}

// Port addresses and logical units are shown in hexadecimal.
std::optional<std::int64_t> Hexadecimal(const std::string& text) {
  std::int64_t value = 0;
  // The whole text must be digits of base 16: "1F" gives 31, but "0x1F" stops at the x and is
  // refused, as is text with blanks around it. The callers pass fields that Text() has already
  // trimmed.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

template <class T>
void SortById(std::vector<T>* list) {
  std::sort(list->begin(), list->end(), [](const T& a, const T& b) { return a.id < b.id; });
}

}  // namespace

std::string Trim(const std::string& text) {
  // Only blanks are cut, not tabs or line ends. For "  ab " begin is 2 and end is 3, so substr(2,
  // 2) gives "ab". Text of blanks alone has no first character to find and has to leave before
  // substr.
  std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return std::string();
  std::size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

std::string DeviceView::name() const {
  return (device_type_text.empty() ? std::string("Device") : device_type_text) + " " +
         std::to_string(id);
}

Health DeviceView::health() const {
  // Tested first, so a predicted failure stays critical even when monitoring is off. A status or
  // monitoring state that was not reported equals neither 5 nor 0, so a device with neither value
  // counts as kOk.
  if (failure_predicted()) return Health::kCritical;
  // A disk that could warn of its failure but has been told not to.
  if (monitoring_state == 0) return Health::kWarning;
  return Health::kOk;
}

const char* DeviceView::state() const { return media_state == 0 ? "StandbyOffline" : "Enabled"; }

const ControllerView* Snapshot::FindController(std::int32_t id) const {
  return FindById(controllers, id);
}
const PortView* Snapshot::FindPort(std::int32_t id) const { return FindById(ports, id); }
const DeviceView* Snapshot::FindDevice(std::int32_t id) const { return FindById(devices, id); }

const std::vector<RowCells>* Tables::Find(const std::string& class_name) const {
  // The upper layer wins: a class found there hides the same class beneath, even when its list of
  // rows is empty. A group that answered with no rows is therefore not replaced by older rows.
  // Null means that no layer has the class.
  for (const Tables* tables = this; tables != nullptr; tables = tables->beneath) {
    auto found = tables->by_class.find(class_name);
    if (found != tables->by_class.end()) return &found->second;
  }
  return nullptr;
}

// ComponentReader::Walk asks for all of these only on a whole walk and keeps the rows for later
// ones; the device group alone may be asked for in between as well.
std::vector<std::string> InventoryClasses() {
  return {kIdentityClass,    kComponentClass, kUnitsClass,        kDevicesClass,
          kControllersClass, kPortsClass,     kAssociationsClass, kConnectionsClass};
}

std::vector<std::string> LiveClasses() { return {kStatesClass, kControlClass}; }

// A group left at 0 tells the caller that the component has no such group. The attributes are
// looked up one by one, so one can be missing while the others are usable.
ControlAttributes FindControlAttributes(const ComponentSchema& schema) {
  ControlAttributes control;
  const GroupSchema* group = schema.FindClass(kControlClass);
  if (!group) return control;
  control.group = group->id;
  control.mode = group->Find("Prediction Mode");
  control.monitoring = group->Find("Monitoring State");
  control.interval = group->Find("Poll Interval");
  return control;
}

namespace {

// Units carry maker, product and serial number of controllers and devices alike.
struct Unit {
  std::string manufacturer, product, model, serial, telephone;
};
using Units = std::map<std::int64_t, Unit>;

// Failure prediction status and its text, by operational state row.
using States = std::map<std::int64_t, std::pair<std::optional<std::int64_t>, std::string>>;

// Prediction control by device.
struct Control {
  std::optional<std::int64_t> mode, monitoring, interval;
  std::string monitoring_text;
};
using Controls = std::map<std::int64_t, Control>;

void ReadIdentity(const ComponentSchema& schema, const Tables& tables, Snapshot* snapshot) {
  GroupRows identity(schema, tables, kIdentityClass);
  // Only the first row is read, here and for the driver below; without rows the fields stay empty.
  if (identity.size() > 0) {
    snapshot->product = identity.Text(0, "Manufacturer") + " " + identity.Text(0, "Product");
    snapshot->version = identity.Text(0, "Version");
  }
  GroupRows driver(schema, tables, kComponentClass);
  if (driver.size() > 0) {
    // The parts are joined with dots and empty ones left out: major "4", minor "1" and no release
    // give "4.1".
    std::string version = driver.Text(0, "Major Version");
    for (const char* part : {"Minor Version", "Release"}) {
      std::string text = driver.Text(0, part);
      if (!text.empty()) version += "." + text;
    }
    // Trim takes off the blank that is left over when the name or the version is missing.
    snapshot->driver = Trim(driver.Text(0, "Driver Name") + " " + version);
  }
}

Units ReadUnits(const ComponentSchema& schema, const Tables& tables) {
  Units units;
  GroupRows unit_rows(schema, tables, kUnitsClass);
  unit_rows.ForEachIndexed("Unit Index", [&](std::size_t r, std::int64_t id) {
    units[id] = {unit_rows.Text(r, "Manufacturer"), unit_rows.Text(r, "Product"),
                 unit_rows.Text(r, "Model"), unit_rows.Text(r, "Serial Number"),
                 unit_rows.Text(r, "Support Telephone")};
  });
  return units;
}

States ReadStates(const ComponentSchema& schema, const Tables& tables) {
  States states;
  GroupRows state_rows(schema, tables, kStatesClass);
  state_rows.ForEachIndexed("State Index", [&](std::size_t r, std::int64_t id) {
    states[id] = {state_rows.Integer(r, "Failure Prediction Status"),
                  state_rows.EnumText(r, "Failure Prediction Status")};
  });
  return states;
}

Controls ReadControls(const ComponentSchema& schema, const Tables& tables) {
  Controls controls;
  GroupRows control_rows(schema, tables, kControlClass);
  control_rows.ForEachIndexed("Device Index", [&](std::size_t r, std::int64_t id) {
    // Keyed by the device's own id, while the states above are reached through an index held in
    // the device row.
    controls[id] = {
        control_rows.Integer(r, "Prediction Mode"), control_rows.Integer(r, "Monitoring State"),
        control_rows.Integer(r, "Poll Interval"), control_rows.EnumText(r, "Monitoring State")};
  });
  return controls;
}

void ReadControllers(const ComponentSchema& schema, const Tables& tables, const Units& units,
                     Snapshot* snapshot) {
  GroupRows controller_rows(schema, tables, kControllersClass);
  controller_rows.ForEachIndexed("Controller Index", [&](std::size_t r, std::int64_t id) {
    ControllerView controller;
    controller.id = static_cast<std::int32_t>(id);
    controller.model = controller_rows.Text(r, "Model");
    controller.version = controller_rows.Text(r, "Controller Version");
    // A row that names no unit looks for unit 0; when there is none, the fields taken from the
    // unit stay empty.
    auto unit = units.find(controller_rows.IntegerOr(r, "Storage Unit Index", 0));
    if (unit != units.end()) {
      controller.manufacturer = unit->second.manufacturer;
      controller.support_telephone = unit->second.telephone;
      if (controller.model.empty()) controller.model = unit->second.model;
    }
    snapshot->controllers.push_back(std::move(controller));
  });
  SortById(&snapshot->controllers);
}

void ReadPorts(const ComponentSchema& schema, const Tables& tables, Snapshot* snapshot) {
  GroupRows port_rows(schema, tables, kPortsClass);
  port_rows.ForEachIndexed("Port Index", [&](std::size_t r, std::int64_t id) {
    PortView port;
    port.id = static_cast<std::int32_t>(id);
    port.kind = static_cast<std::int32_t>(port_rows.IntegerOr(r, "Port Kind", 0));
    port.kind_text = port_rows.EnumText(r, "Port Kind");
    port.capability = port_rows.Text(r, "Capability");
    port.address = port_rows.Text(r, "Address");
    port.data_width_bits = Known(port_rows.Integer(r, "Data Width"));
    port.max_rate_mbps = Known(port_rows.Integer(r, "Maximum Rate"));
    snapshot->ports.push_back(std::move(port));
  });
  SortById(&snapshot->ports);
}

void ReadDevices(const ComponentSchema& schema, const Tables& tables, const Units& units,
                 const States& states, const Controls& controls, Snapshot* snapshot) {
  GroupRows device_rows(schema, tables, kDevicesClass);
  device_rows.ForEachIndexed("Device Index", [&](std::size_t r, std::int64_t id) {
    DeviceView device;
    device.id = static_cast<std::int32_t>(id);
    device.device_type = device_rows.IntegerOr(r, "Device Type", 2);
    device.device_type_text = device_rows.EnumText(r, "Device Type");
    device.registry_type = device_rows.Text(r, "Registry Type");
    device.logical_unit = device_rows.Text(r, "Logical Unit");
    device.block_size = PositiveOrNone(device_rows.Integer(r, "Block Size"));
    device.capacity_bytes = PositiveOrNone(device_rows.Integer(r, "Capacity"));
    device.removable = device_rows.Integer(r, "Removable");
    device.removable_text = device_rows.EnumText(r, "Removable");
    device.media_state = device_rows.Integer(r, "Media State");
    auto unit = units.find(device_rows.IntegerOr(r, "Storage Unit Index", 0));
    if (unit != units.end()) {
      device.manufacturer = unit->second.manufacturer;
      // A device shows its unit's product name as its model; the unit's model field is used for
      // controllers only.
      device.model = unit->second.product;
      device.serial_number = unit->second.serial;
    }
    // When the state group did not answer, the map is empty and the device stays in the list with
    // no prediction status.
    auto state = states.find(device_rows.IntegerOr(r, "Operational State Index", 0));
    if (state != states.end()) {
      device.prediction_status = state->second.first;
      device.prediction_status_text = state->second.second;
    }
    auto control = controls.find(device.id);
    if (control != controls.end()) {
      device.prediction_mode = control->second.mode;
      device.monitoring_state = control->second.monitoring;
      device.monitoring_state_text = control->second.monitoring_text;
      device.poll_interval = control->second.interval;
      // Has to follow the assignments above, as it judges by the monitoring state and the
      // interval. Its text replaces the reported one: an interval of 0 that counts as stopped
      // reads "Stopped: poll interval 0, the device is not polled again".
      if (device.prediction_stopped()) {
        device.monitoring_state_text = "Stopped: poll interval " +
                                       std::to_string(*device.poll_interval) +
                                       ", the device is not polled again";
      }
    }
    snapshot->devices.push_back(std::move(device));
  });
  SortById(&snapshot->devices);
}

// Associations: which ports a controller or device owns, and which device port is
// connected to which controller port (the connection's row key is the association's id).
// Needs the controllers, ports and devices already read and sorted.
void LinkAssociations(const ComponentSchema& schema, const Tables& tables, Snapshot* snapshot) {
  struct Association {
    std::int64_t from_type, from_id, to_id;
  };
  std::map<std::int64_t, Association> associations;
  GroupRows association_rows(schema, tables, kAssociationsClass);
  // The fallback -1 equals none of the three object types, so a row without a type is stored but
  // links nothing. The map makes the loop below run in order of association id, whatever order the
  // rows came in.
  association_rows.ForEachIndexed("Association Index", [&](std::size_t r, std::int64_t id) {
    associations[id] = {association_rows.IntegerOr(r, "From Object Type", -1),
                        association_rows.IntegerOr(r, "From Object Index", 0),
                        association_rows.IntegerOr(r, "To Object Index", 0)};
  });
  std::map<std::int64_t, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>>
      connections;
  GroupRows connection_rows(schema, tables, kConnectionsClass);
  connection_rows.ForEachIndexed("Connection Index", [&](std::size_t r, std::int64_t id) {
    connections[id] = {connection_rows.Integer(r, "Transfer Rate"),
                       connection_rows.Integer(r, "Data Width")};
  });

  auto id32 = [](std::int64_t id) { return static_cast<std::int32_t>(id); };
  std::map<std::int64_t, std::int32_t> port_owner_controller;  // controller port -> controller
  for (const auto& [id, association] : associations) {
    if (association.from_type == kFromController) {
      ControllerView* controller = FindById(snapshot->controllers, id32(association.from_id));
      if (controller) controller->ports.push_back(static_cast<std::int32_t>(association.to_id));
      // Noted even when the controller has no row, so its devices still carry the id. If two
      // controllers claim one port, the association with the higher id wins.
      port_owner_controller[association.to_id] = static_cast<std::int32_t>(association.from_id);
    } else if (association.from_type == kFromDevice) {
      DeviceView* device = FindById(snapshot->devices, id32(association.from_id));
      if (device) device->port = static_cast<std::int32_t>(association.to_id);
    } else if (association.from_type == kFromPort) {
      if (PortView* port = FindById(snapshot->ports, id32(association.from_id))) {
        port->connected_port = static_cast<std::int32_t>(association.to_id);
        auto connection = connections.find(id);
        if (connection != connections.end()) {
          port->transfer_rate_mbps = connection->second.first;
          port->transfer_width_bits = connection->second.second;
        }
      }
    }
  }
  // A second pass, because the chain needs links that can stand in any order among the
  // associations: device to its port, that port to the controller's port, and that one to its
  // controller. For instance device 1 has port 3, port 3 is connected to port 2, and port 2
  // belongs to controller 1.
  for (DeviceView& device : snapshot->devices) {
    const PortView* port = snapshot->FindPort(device.port);
    // Without the device's port neither address nor controller can be worked out, and both keep
    // their defaults.
    if (!port) continue;
    const PortView* controller_port = snapshot->FindPort(port->connected_port);
    auto target = Hexadecimal(port->address);
    auto bus = controller_port ? Hexadecimal(controller_port->address) : std::nullopt;
    auto lun = Hexadecimal(device.logical_unit);
    // All three parts or no address at all. Bus "0", target "A" and unit "0" give "Scsi0:10:0":
    // the parts are read as hexadecimal and written in decimal.
    if (target && bus && lun) {
      device.address = "Scsi" + std::to_string(*bus) + ":" + std::to_string(*target) + ":" +
                       std::to_string(*lun);
    }
    // Does not depend on the address: the owner is found by the connected port's id, even when
    // that port has no row of its own.
    auto owner = port_owner_controller.find(port->connected_port);
    if (owner == port_owner_controller.end()) continue;
    device.controller = owner->second;
    ControllerView* controller = FindById(snapshot->controllers, owner->second);
    // Devices are visited in id order, so the controller's list comes out in that order too.
    if (controller) controller->devices.push_back(device.id);
  }
}

}  // namespace

// Leaves the generation, the times, the problems, the loss counts and the metrics at their
// defaults; the reader and the store set them afterwards.
Snapshot BuildSnapshot(const ComponentSchema& schema, const Tables& tables) {
  Snapshot snapshot;
  snapshot.component = schema.id;
  snapshot.component_name = schema.name;
  ReadIdentity(schema, tables, &snapshot);
  Units units = ReadUnits(schema, tables);
  ReadControllers(schema, tables, units, &snapshot);
  ReadPorts(schema, tables, &snapshot);
  ReadDevices(schema, tables, units, ReadStates(schema, tables), ReadControls(schema, tables),
              &snapshot);
  LinkAssociations(schema, tables, &snapshot);
  return snapshot;
}

}  // namespace dmiweb
