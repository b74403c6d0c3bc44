// The picture dmiweb serves: controllers, their ports and devices, each device's health,
// taken from one walk of the component's groups. A Snapshot never changes once built; a
// newer walk makes a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/dmiweb/source.h"
#include "tools/prediction_control.h"

namespace dmiweb {

// The class of the component's own group: how dmiweb finds the component.
inline constexpr const char* kComponentClass = "Varnell|VarOrsaMassStorageSystem|002";
// The class string that events about a storage device name as their associated group.
inline constexpr const char* kDevicesClass = "VARNELL|Storage Devices|001";

struct PortView {
  std::int32_t id = 0;
  std::int32_t kind = 0;  // 9 SCSI port, 5 host-bus port
  std::string kind_text;
  std::string capability;
  std::string address;  // the SCSI target id or port number, the chip id of a host-bus port
  std::optional<std::int64_t> data_width_bits;
  std::optional<std::int64_t> max_rate_mbps;
  // A device's SCSI port: the controller port it is connected to, and the negotiated rate.
  std::int32_t connected_port = 0;
  std::optional<std::int64_t> transfer_rate_mbps;
  std::optional<std::int64_t> transfer_width_bits;
};

struct ControllerView {
  std::int32_t id = 0;
  std::string manufacturer;
  std::string model;
  std::string version;
  std::string support_telephone;
  std::vector<std::int32_t> ports;    // its own ports, SCSI first as built
  std::vector<std::int32_t> devices;  // the devices behind its SCSI port
};

enum class Health { kOk, kWarning, kCritical };

struct DeviceView {
  std::int32_t id = 0;
  std::int32_t controller = 0;  // 0 when no association names one
  std::int32_t port = 0;        // its SCSI port
  std::int64_t device_type = 0;
  std::string device_type_text;
  std::string registry_type;
  std::string manufacturer;  // trimmed; empty when not reported
  std::string model;
  std::string serial_number;
  std::string logical_unit;
  // "Scsi<port>:<target>:<lun>" as dmictl shows it; empty when the associations do not tell.
  std::string address;
  std::optional<std::int64_t> block_size;
  std::optional<std::int64_t> capacity_bytes;
  std::optional<std::int64_t> removable;
  std::string removable_text;
  std::optional<std::int64_t> media_state;
  // Operational state: the failure-prediction status (4 none, 5 predicted, 2 switched off,
  // 3 not supported).
  std::optional<std::int64_t> prediction_status;
  std::string prediction_status_text;
  // Prediction control: mode, monitoring state and poll interval.
  std::optional<std::int64_t> prediction_mode;
  std::optional<std::int64_t> monitoring_state;
  std::string monitoring_state_text;
  std::optional<std::int64_t> poll_interval;

  // "Hard Disk 1": what the device is, and its number.
  std::string name() const;
  bool failure_predicted() const { return prediction_status == 5; }
  // Monitoring can be switched and its interval changed only where prediction is supported.
  bool prediction_settable() const { return monitoring_state == 0 || monitoring_state == 1; }
  // Monitoring on, but a poll interval below 1: the device is never polled again.
  bool prediction_stopped() const {
    return ntorsa::tools::PredictionStopped(monitoring_state, poll_interval);
  }
  Health health() const;
  // "Enabled", or "StandbyOffline" for a device without a medium.
  const char* state() const;
};

struct Snapshot {
  std::uint64_t generation = 0;  // 1 for the first walk, then rising
  std::chrono::steady_clock::time_point taken;
  std::int64_t taken_ms = 0;  // wall clock, ms since 1970
  double walk_seconds = 0;
  std::int32_t component = 0;
  std::string component_name;
  std::string product;  // ComponentID: manufacturer, product, version
  std::string version;
  std::string driver;  // the driver software's name and version, e.g. "var_hi 4.1"
  std::vector<ControllerView> controllers;  // in id order
  std::vector<PortView> ports;
  std::vector<DeviceView> devices;
  // Groups that did not answer during the walk, with why; the rest of the picture stands.
  std::vector<std::string> problems;
  // The component's indications lost for good since dmisl started (events never stored).
  std::uint64_t indications_lost = 0;
  std::uint64_t alerts_lost = 0;  // ... and its alerts the alert library could not keep
  // The Prometheus lines of the snapshot, made once when it is built.
  std::string metrics_text;

  const ControllerView* FindController(std::int32_t id) const;
  const PortView* FindPort(std::int32_t id) const;
  const DeviceView* FindDevice(std::int32_t id) const;
};

// Each group dmiweb reads, by its class. The inventory's groups hold what the service found
// when it started and change only when it registers anew; the live ones (the failure
// prediction status and the prediction control) change with polls and sets at any time.
struct Tables {
  std::map<std::string, std::vector<RowCells>> by_class;
  // The groups not walked this time, as an earlier walk found them; searched after by_class.
  const Tables* beneath = nullptr;
  const std::vector<RowCells>* Find(const std::string& class_name) const;
};
std::vector<std::string> InventoryClasses();
std::vector<std::string> LiveClasses();

// Builds the picture from the tables of one walk (pure: no I/O).
Snapshot BuildSnapshot(const ComponentSchema& schema, const Tables& tables);

// Text fields as DMI carries them are blank-padded; " " means "none".
std::string Trim(const std::string& text);

// The component's attribute ids used by group 15 sets, by what they mean.
struct ControlAttributes {
  std::int32_t group = 0;
  std::optional<std::int32_t> mode, monitoring, interval;
};
ControlAttributes FindControlAttributes(const ComponentSchema& schema);

}  // namespace dmiweb
