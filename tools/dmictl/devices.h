// The storage devices of a component as one record each, joined from the groups that hold
// their parts (found by their class strings in the MIF): devices (5), units (4), ports (9)
// and associations (11) for the SCSI address, operational state (14) and prediction control
// (15). What `dmictl health` shows, and how `dmictl events` names a device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace dmictl {

struct Device {
  std::int32_t component = 0;
  std::int32_t id = 0;  // its row key in the devices group, and events' row key
  std::string type;     // the device type's enumeration text ("Disk"), or its number
  // "Scsi<port>:<target>:<lun>", the address Windows opens the device by; empty when the
  // ports or associations could not be read.
  std::string address;
  std::string vendor, product, serial;   // blanks trimmed; empty when unknown
  std::optional<std::int64_t> capacity;  // bytes
  // "on", "off", "unsupported", "stopped" (on, but a poll interval below 1 keeps the device
  // from being polled again); "" when unknown.
  std::string monitoring;
  std::optional<bool> failure_predicted;
  std::optional<std::int64_t> last_event_ms;

  // "2 (Scsi2:0:0, VN9A00123)": how a line about the device names it.
  std::string Label() const;
};

struct DeviceTable {
  std::vector<Device> devices;          // in the devices group's order
  std::vector<std::string> unanswered;  // groups that could not be read, with why
  bool has_devices_group = false;       // the component has a storage-devices group at all

  const Device* Find(std::int32_t id) const;
};

// The class string of the storage-devices group: events whose associated group is this one
// are about a device, their row key its id.
inline constexpr const char* kDevicesClass = "VARNELL|Storage Devices|001";

// Reads and joins the groups of `model`. A group that does not answer leaves its fields
// empty and is listed in `unanswered`.
DeviceTable ReadDevices(ntorsa::manager::Session& session,
                        const ntorsa::manager::ComponentInfo& model);

// One device's parts, as the groups' rows give them; pure, for ReadDevices and its tests.
struct DeviceRows {
  using Rows = std::map<std::int64_t, ntorsa::manager::Row>;  // by the row's first key
  Rows devices, units, ports, associations, states, controls;
};
std::vector<Device> JoinDevices(std::int32_t component, const ntorsa::manager::ComponentInfo& model,
                                const DeviceRows& rows);

// "SEAGATE " -> "SEAGATE"; " " -> "".
std::string Trimmed(const std::string& text);

}  // namespace dmictl
