// The group providers: the row and key handlers the group table points to, and the handlers of
// the settable-attribute table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ci/group_table.h"
#include "kernel/scsi_table.h"

// Groups 1, 2, 3: identity, driver software, driver files.
std::uint32_t IdentityGroupRow(CiContext* context);
std::uint32_t DriverSoftwareGroupRow(CiContext* context);
std::uint32_t DriverFilesGroupRow(CiContext* context);
std::uint32_t DriverFilesGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);

// A driver's version text split as group 2 shows it: a name, a "-", digits, a separator,
// digits, a separator, and the rest; every step stops at the end of the text.
struct VersionParts {
  std::string_view Name, Major, Minor, Rest;
};
VersionParts SplitDriverVersion(std::string_view text);

// Groups 4, 5, 7, 9, 13: storage units, devices, controllers, ports, port connections.
std::uint32_t StorageUnitsGroupRow(CiContext* context);
std::uint32_t StorageUnitsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);
std::uint32_t StorageDevicesGroupRow(CiContext* context);
std::uint32_t StorageDevicesGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);
std::uint32_t StorageControllersGroupRow(CiContext* context);
std::uint32_t StorageControllersGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);
std::uint32_t PortsGroupRow(CiContext* context);
std::uint32_t PortsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);
std::uint32_t PortConnectionsGroupRow(CiContext* context);
std::uint32_t PortConnectionsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);

// Groups 11, 14, 15: associations, operational state, prediction control.
std::uint32_t AssociationsGroupRow(CiContext* context);
std::uint32_t AssociationsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);
std::uint32_t OperationalStateGroupRow(CiContext* context);
std::uint32_t PredictionControlGroupRow(CiContext* context);

// The event groups 6, 8, 10, 12: no rows.
std::uint32_t EventGroupRow(CiContext* context);
std::uint32_t EventGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);
// Groups the engine consults no key handler for (1, 2, 14, 15).
std::uint32_t UnkeyedGroupKey(CiContext* context, KeyRange* range, std::uint32_t key);

// The settable handlers of group 15.
std::uint32_t CheckPredictionSupport(CiContext* context, const SetRequest* request);
std::uint32_t ValidateMode(CiContext* context, const SetRequest* request);
std::uint32_t ValidateOnOff(CiContext* context, const SetRequest* request);
std::uint32_t ValidateInterval(CiContext* context, const SetRequest* request);
std::uint32_t CommitMode(CiContext* context, const SetRequest* request);
std::uint32_t CommitPrediction(CiContext* context, const SetRequest* request);
std::uint32_t CommitInterval(CiContext* context, const SetRequest* request);

// The chip model table of the maker's controllers.
struct ChipModel {
  std::uint32_t ChipId;         // low byte of the chip's PCI device id
  std::uint32_t RevisionCount;  // 0 marks the end of the table
  std::uint8_t Revisions[8];    // entries beyond RevisionCount hold 0x7F
  std::uint32_t BusCapability;  // 2 or 3
  const char* ModelName;
};
extern const ChipModel ChipModelTable[21];
const ChipModel* FindChipModel(CiContext* context, std::uint8_t adapter_index);

// The storage-device group's type value for a SCSI peripheral device type.
std::uint32_t DeviceTypeValue(std::uint32_t device_type);

// A trimmed copy of a fixed-width identification field: leading blanks skipped, then the
// characters up to the field's end, a NUL, or a blank that ends the text.
std::string TrimmedCopy(const std::uint8_t* field, std::size_t width);

// Where a registry object's hardware lives; null when its indices name no entry.
AdapterEntry* AdapterOf(CiContext* context, const RegistryObject& object);
DeviceEntry* DeviceOf(CiContext* context, const RegistryObject& object);
// The first MonitorEntry whose Device is device; null when it has none.
MonitorEntry* MonitorEntryOf(CiContext* context, const RegistryObject* device);
