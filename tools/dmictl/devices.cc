/*
 * Turns the rows of a component's storage groups into one Device per row of the devices group.
 * ReadDevices finds the groups by class string, collects their rows in a DeviceRows and passes it
 * to JoinDevices, which needs no session. The device row is the hub: two of its attributes are
 * keys into the units and states, its own key finds the control row, and associations lead from it
 * to the ports. Missing rows and values travel as null pointers and empty optionals, so a gap
 * blanks a field and does not drop the device.
 */
#include "tools/dmictl/devices.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "tools/dmictl/commands.h"
#include "tools/prediction_control.h"

namespace dmictl {

namespace mgr = ntorsa::manager;

namespace {

// Attribute ids of the groups joined here, as the component's MIF declares them.
enum : std::int32_t {
  kDeviceType = 2,
  kDeviceLun = 6,
  kDeviceCapacity = 8,
  kDeviceUnit = 15,
  kDeviceState = 16,
  kUnitManufacturer = 4,
  kUnitProduct = 5,
  kUnitSerial = 7,
  kPortAddress = 7,
  kAssociationFromType = 3,
  kAssociationFromId = 4,
  kAssociationToType = 5,
  kAssociationToId = 6,
  kStatePrediction = 11,
  kControlOnOff = 3,
  kControlInterval = 4,
};
// Object types of the associations group.
enum : std::int64_t { kFromDevice = 1, kFromPort = 2, kToPort = 2 };

// Ties a class string to the DeviceRows map that its rows go into. The member pointer also serves
// as the role's identity when the devices group has to be recognised.
struct Role {
  const char* class_name;
  DeviceRows::Rows DeviceRows::*rows;
};
// This order is also the order in which the groups are requested. Each class string is held as a
// bare pointer, so it must be null-terminated.
constexpr Role kRoles[] = {
    {kDevicesClass, &DeviceRows::devices},
    {"VARNELL|Storage Units|001", &DeviceRows::units},
    {"VARNELL|Storage Ports|001", &DeviceRows::ports},
    {"VARNELL|Storage Associations|001", &DeviceRows::associations},
    {"VARNELL|Operational State|001", &DeviceRows::states},
    {ntorsa::tools::kPredictionControlClass.data(), &DeviceRows::controls},
};

// The result points into `model.groups`, so the model must outlive it unchanged.
const mgr::GroupInfo* GroupOfClass(const mgr::ComponentInfo& model, const char* class_name) {
  for (const mgr::GroupInfo& group : model.groups) {
    if (group.class_name == class_name) return &group;
  }
  return nullptr;
}

// A null row, a missing attribute, an unknown value and a value of another kind all give nullopt,
// so callers can pass RowOf's result without checking it.
std::optional<std::int64_t> Integer(const mgr::Row* row, std::int32_t attribute) {
  if (row == nullptr) return std::nullopt;
  const mgr::Value* value = row->Find(attribute);
  if (value == nullptr || !value->known() || value->kind != mgr::Value::Kind::kInteger) {
    return std::nullopt;
  }
  return value->integer;
}

// Unlike Integer, this accepts a value of whatever kind through its display text. A blank value
// and a missing one both come out as "".
std::string Text(const mgr::Row* row, std::int32_t attribute) {
  if (row == nullptr) return "";
  const mgr::Value* value = row->Find(attribute);
  return value != nullptr && value->known() ? Trimmed(value->Display()) : "";
}

// Takes an optional key so that an attribute read by Integer can be followed directly. The
// returned pointer refers to the map's own element.
const mgr::Row* RowOf(const DeviceRows::Rows& rows, std::optional<std::int64_t> key) {
  if (!key) return nullptr;
  auto found = rows.find(*key);
  return found == rows.end() ? nullptr : &found->second;
}

// Where the associations lead to a port: (from_type, from_id) -> the port's id. The first
// association of a pair (in the group's key order) counts.
using PortIndex = std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t>;

PortIndex PortsFrom(const DeviceRows::Rows& associations) {
  PortIndex index;
  for (const auto& [id, row] : associations) {
    auto from_type = Integer(&row, kAssociationFromType);
    auto from_id = Integer(&row, kAssociationFromId);
    auto to_id = Integer(&row, kAssociationToId);
    if (from_type && from_id && to_id && Integer(&row, kAssociationToType) == kToPort) {
      // emplace leaves an existing entry alone, which is what makes the first association count:
      // if rows 3 and 9 both start at (1, 2) and lead to ports 7 and 8, the index keeps 7.
      index.emplace(std::pair{*from_type, *from_id}, *to_id);
    }
  }
  return index;
}

std::optional<std::int64_t> PortFrom(const PortIndex& index, std::int64_t from_type,
                                     std::int64_t from_id) {
  auto found = index.find({from_type, from_id});
  if (found == index.end()) return std::nullopt;
  return found->second;
}

// Ports and logical units show their numbers in hexadecimal ("%2X").
std::optional<std::int64_t> Hexadecimal(const std::string& text) {
  std::string digits = Trimmed(text);
  std::int64_t value = 0;
  // from_chars skips no leading blanks, hence the trimming: " A" gives 10. It also stops quietly
  // at the first character that is no hex digit, so the check on `end` is needed to refuse text
  // such as "1G".
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// Follows two associations: device to its own port, which gives the target, then that port to the
// controller's port. With device 2 leading to port 5 and port 5 to port 1, port addresses " A" and
// " 2" and LUN "0" give "Scsi2:10:0", in decimal. One missing part empties the whole address.
std::string Address(const DeviceRows& rows, const PortIndex& ports_from, std::int64_t device,
                    const std::string& lun_text) {
  auto device_port = PortFrom(ports_from, kFromDevice, device);
  if (!device_port) return "";
  auto controller_port = PortFrom(ports_from, kFromPort, *device_port);
  if (!controller_port) return "";
  auto target = Hexadecimal(Text(RowOf(rows.ports, device_port), kPortAddress));
  auto port = Hexadecimal(Text(RowOf(rows.ports, controller_port), kPortAddress));
  auto lun = Hexadecimal(lun_text);
  if (!target || !port || !lun) return "";
  return "Scsi" + std::to_string(*port) + ":" + std::to_string(*target) + ":" +
         std::to_string(*lun);
}

// The control row takes precedence: once its on/off value is readable, the state row is not
// consulted.
std::string Monitoring(const mgr::Row* control, const mgr::Row* state) {
  if (auto on_off = Integer(control, kControlOnOff)) {
    // Asked before the on/off mapping, since otherwise a stopped device whose value is 1 would
    // read "on".
    if (ntorsa::tools::PredictionStopped(on_off, Integer(control, kControlInterval))) {
      return "stopped";
    }
    return *on_off == 1 ? "on" : *on_off == 0 ? "off" : "unsupported";
  }
  // A device without a control row: its state row tells.
  if (auto prediction = Integer(state, kStatePrediction)) {
    // Everything except 2 and 3 counts as "on", including 5, which JoinDevices reports as a
    // predicted failure.
    return *prediction == 2 ? "off" : *prediction == 3 ? "unsupported" : "on";
  }
  return "";
}

}  // namespace

std::string Trimmed(const std::string& text) {
  std::size_t begin = text.find_first_not_of(' ');
  // Text of blanks alone must leave here, because substr would throw when given npos as its start.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

// With an id of 2 and only one of address and serial known, the label is "2 (X)"; with neither it
// is just "2".
std::string Device::Label() const {
  std::string label = std::to_string(id);
  std::string parts = address;
  if (!serial.empty()) parts += (parts.empty() ? "" : ", ") + serial;
  return parts.empty() ? label : label + " (" + parts + ")";
}

const Device* DeviceTable::Find(std::int32_t id) const {
  for (const Device& device : devices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

std::vector<Device> JoinDevices(std::int32_t component, const mgr::ComponentInfo& model,
                                const DeviceRows& rows) {
  const mgr::GroupInfo* devices_group = GroupOfClass(model, kDevicesClass);
  const mgr::AttributeInfo* type_attribute =
      devices_group != nullptr ? devices_group->FindAttribute(kDeviceType) : nullptr;
  const PortIndex ports_from = PortsFrom(rows.associations);
  std::vector<Device> out;
  for (const auto& [id, row] : rows.devices) {
    Device device;
    device.component = component;
    device.id = static_cast<std::int32_t>(id);
    if (auto type = Integer(&row, kDeviceType)) {
      const std::string* text =
          type_attribute != nullptr ? type_attribute->EnumerationText(*type) : nullptr;
      device.type = text != nullptr ? *text : std::to_string(*type);
    }
    device.address = Address(rows, ports_from, id, Text(&row, kDeviceLun));
    // Units and states are reached through keys stored in the device row, so several devices may
    // share one row.
    const mgr::Row* unit = RowOf(rows.units, Integer(&row, kDeviceUnit));
    device.vendor = Text(unit, kUnitManufacturer);
    device.product = Text(unit, kUnitProduct);
    device.serial = Text(unit, kUnitSerial);
    device.capacity = Integer(&row, kDeviceCapacity);
    const mgr::Row* state = RowOf(rows.states, Integer(&row, kDeviceState));
    // Controls are looked up by the device's own key, not through an attribute.
    device.monitoring = Monitoring(RowOf(rows.controls, id), state);
    // Without a readable prediction the field stays empty, which keeps "unknown" apart from "not
    // predicted".
    if (auto prediction = Integer(state, kStatePrediction))
      device.failure_predicted = *prediction == 5;
    out.push_back(std::move(device));
  }
  return out;
}

DeviceTable ReadDevices(mgr::Session& session, const mgr::ComponentInfo& model) {
  DeviceTable table;
  DeviceRows rows;
  // The groups are walked in one pipeline, as show does: the instrumentation goes from group to
  // group without waiting for us.
  struct Walked {
    const Role* role;
    const mgr::GroupInfo* group;
    // Set once the group's own end has been reported, so that a failure of the whole walk is not
    // added to a group already accounted for.
    bool ended = false;
  };
  std::map<std::int32_t, Walked> walks;
  std::vector<std::int32_t> ids;
  for (const Role& role : kRoles) {
    const mgr::GroupInfo* group = GroupOfClass(model, role.class_name);
    // A group the model lacks is not a failure and does not appear in `unanswered`.
    if (group == nullptr) continue;
    // Taken from the model, so it is true even if reading the group fails later.
    if (role.rows == &DeviceRows::devices) table.has_devices_group = true;
    walks.emplace(group->id, Walked{&role, group});
    ids.push_back(group->id);
  }
  std::vector<std::pair<const mgr::GroupInfo*, mgr::Error>> failed;
  auto unanswered = [&](const mgr::GroupInfo& group, const mgr::Error& error) {
    failed.emplace_back(&group, error);
  };
  auto walked = session.WalkGroups(
      model.id, ids,
      [&](std::int32_t id, const mgr::Row& row) {
        const Walked& walk = walks.at(id);
        const mgr::GroupInfo& group = *walk.group;
        // A group that declares no key is filed by attribute 1. A row without an integer key is
        // left out, and a later row with the same key replaces the earlier one.
        if (auto key = Integer(&row, group.key.empty() ? 1 : group.key.front())) {
          (rows.*(walk.role->rows))[*key] = row;
        }
        return true;
      },
      [&](std::int32_t id, const mgr::Result<mgr::Done>& ended) {
        Walked& walk = walks.at(id);
        walk.ended = true;
        // Rows that arrived before the failure stay in `rows` and are still joined.
        if (!ended) unanswered(*walk.group, ended.error());
      });
  if (!walked) {
    for (std::int32_t id : ids) {
      if (!walks.at(id).ended) unanswered(*walks.at(id).group, walked.error());
    }
  }
  // One line when every group failed with one status (an instrumentation that is not
  // running), else one per group.
  bool alike = failed.size() > 1 && std::all_of(failed.begin(), failed.end(), [&](const auto& f) {
                 return f.second.status == failed.front().second.status;
               });
  // A single failure takes the other branch, which also gives the group's name. Groups 5, 4 and 9
  // failing alike begin the line "groups 5, 4, 9: ", in the order their failures were recorded.
  if (alike) {
    std::string ids;
    for (const auto& [group, error] : failed) {
      ids += (ids.empty() ? "" : ", ") + std::to_string(group->id);
    }
    const mgr::Error& error = failed.front().second;
    table.unanswered.push_back("groups " + ids + ": " + mgr::FormatStatus(error.status) +
                               WhatToDo(error));
  } else {
    for (const auto& [group, error] : failed) {
      table.unanswered.push_back("group " + std::to_string(group->id) + " (" + group->name +
                                 "): " + error.Text() + WhatToDo(error));
    }
  }
  table.devices = JoinDevices(model.id, model, rows);
  return table;
}

}  // namespace dmictl
