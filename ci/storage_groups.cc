// Groups 4, 5, 7, 9 and 13: storage units, devices, controllers, ports and port connections.
#include <cstdio>
#include <cstring>

#include "ci/providers.h"
#include "ci/registry_build.h"
#include "ci/row_writer.h"
#include "kernel/platform.h"

namespace {

// Builds the rows and key ranges of the storage groups from the instance registry and the SCSI
// table. Most row functions look up the row cache's key in one registry list, then follow the
// object's AdapterIndex and DeviceIndex through AdapterOf and DeviceOf to the hardware's data; a
// port connection starts from an association and reaches its port through FromId. Failed lookups
// end in a status instead of a row. The key functions pass a list to ListKeyRange, except for port
// connections, which share the association list with other links and must be filtered out of it.
constexpr char kSupportTelephone[] = "+1-555-0142 Varnell Support";
constexpr std::uint32_t kUnknown = 0x80000000;

// Identification holds the INQUIRY vendor (bytes 0-7) and product (bytes 8-23) fields.
constexpr std::size_t kVendorWidth = 8;
constexpr std::size_t kProductOffset = 8;
constexpr std::size_t kProductWidth = 16;
constexpr std::size_t kSerialWidth = sizeof(DeviceEntry::SerialNumber);

// The width pads with blanks, not zeros, and is a minimum: 10 gives " A" in the narrow form and "
// A" in the wide one.
std::string HexField(unsigned value, bool wide) {
  char text[8];
  std::snprintf(text, sizeof text, wide ? "%4X" : "%2X", value);
  return text;
}

// The result points into the field and copies nothing, so it must not outlive the field. A field
// filled to its full width needs no terminator, because the scan stops at width.
std::string_view TerminatedText(const char* field, std::size_t width) {
  std::size_t length = 0;
  while (length < width && field[length] != '\0') ++length;
  return std::string_view(field, length);
}

std::uint32_t RowKey(CiContext* context) { return context->RowCache->CachedKey; }

// The association that joins a port to its owner: FromType 0 for a controller, 1 for a device.
const AssociationElement* OwnerOfPort(CiContext* context, std::uint32_t port_id) {
  // The first match in list order wins. The type test is needed because the list also holds
  // port-to-port links, whose ToId can name the same port.
  for (const AssociationElement* element = context->Instances->Associations.Head;
       element != nullptr; element = element->Next) {
    if (element->ToId == port_id &&
        (element->FromType == FROM_CONTROLLER || element->FromType == FROM_DEVICE)) {
      return element;
    }
  }
  return nullptr;
}

}  // namespace

// The index must pass both limits before it is used on AdapterTree. The result is null when there
// is no table or the index is out of range, so callers test it before reading the entry.
AdapterEntry* AdapterOf(CiContext* context, const RegistryObject& object) {
  if (context->ScsiTable == nullptr || object.AdapterIndex >= MAX_SCSI_PORTS ||
      object.AdapterIndex >= context->ScsiTable->NumberOfAdapters) {
    return nullptr;
  }
  return context->ScsiTable->AdapterTree[object.AdapterIndex];
}

// A missing adapter and a device index past the table both give null, which leaves callers one
// test to make. The pointer refers to the entry inside the adapter's own table, not to a copy.
DeviceEntry* DeviceOf(CiContext* context, const RegistryObject& object) {
  AdapterEntry* adapter = AdapterOf(context, object);
  if (adapter == nullptr || object.DeviceIndex >= MAX_DEVICES_PER_ADAPTER) return nullptr;
  return &adapter->DeviceTable[object.DeviceIndex];
}

std::uint32_t DeviceTypeValue(std::uint32_t device_type) {
  // DEVICE_TYPE_MAP: indexed by the SCSI peripheral device type; 31 (INQUIRY failed) and every
  // other value give 2.
  static constexpr std::uint32_t kDeviceTypeMap[] = {
      3,   // 0 direct access (disk)
      9,   // 1 sequential access (tape)
      2,   // 2 printer
      2,   // 3 processor
      7,   // 4 write-once
      6,   // 5 CD-ROM
      2,   // 6 scanner
      8,   // 7 optical memory
      10,  // 8 medium changer
      0,   // 9 communications
  };
  // The table has ten entries, so type 9 gives 0, while type 10 is already past the end and gives
  // 2.
  if (device_type < std::size(kDeviceTypeMap)) return kDeviceTypeMap[device_type];
  return 2;
}

// Drops the blanks in front and ends the text at a terminator or at the first blank that begins a
// run or closes the field. Single blanks inside stay: "QD 1000 DISK" followed by four blanks gives
// "QD 1000 DISK". A field of blanks gives an empty string.
std::string TrimmedCopy(const std::uint8_t* field, std::size_t width) {
  std::size_t at = 0;
  // Devices often right-justify a serial number; the blanks in front carry no identification.
  while (at < width && field[at] == ' ') ++at;
  std::string copy;
  for (; at < width; ++at) {
    const std::uint8_t c = field[at];
    if (c == '\0') break;
    // The end of the field is tested first, so field[at + 1] is not read past width when the last
    // byte is a blank.
    if (c == ' ' && (at + 1 == width || field[at + 1] == ' ' || field[at + 1] == '\0')) break;
    copy.push_back(static_cast<char>(c));
  }
  return copy;
}

std::uint32_t StorageUnitsGroupRow(CiContext* context) {
  const RegistryObject* unit = FindObject(RowKey(context), context->Instances->Units);
  if (unit == nullptr) return CI_STATUS_NO_SUCH_ROW;
  // The kind is checked before the writer is made, so the branch below can take every unit that is
  // not a controller as a device.
  if (unit->Kind != KIND_CONTROLLER && unit->Kind != KIND_DEVICE) {
    return CI_STATUS_BAD_OBJECT_KIND;
  }
  RowWriter row(context, 4);
  row.Integer(1, unit->Id);
  row.Integer(2, static_cast<std::uint32_t>(unit->Kind));
  if (unit->Kind == KIND_CONTROLLER) {
    const ChipModel* model = FindChipModel(context, unit->AdapterIndex);
    row.Text(3, "Storage Controller");
    row.Text(4, "Varnell Inc.");
    row.Text(5, " ");
    row.Text(6, model != nullptr ? model->ModelName : " ");
    row.Text(7, " ");
    row.Text(11, kSupportTelephone);
  } else {
    const DeviceEntry* device = DeviceOf(context, *unit);
    // Attributes 1 and 2 are already written at this point, so RowData has changed even though the
    // status reports no row.
    if (device == nullptr) return CI_STATUS_NO_SUCH_ROW;
    row.Text(3, "Storage Device");
    // The INQUIRY fields are reported as the device returned them, blanks and all.
    row.Characters(4, device->Identification, kVendorWidth);
    row.Characters(5, device->Identification + kProductOffset, kProductWidth);
    row.Text(6, " ");
    const std::string_view serial = TerminatedText(device->SerialNumber, kSerialWidth);
    // A missing serial number is reported as one blank, so the text has a count of 1 rather than
    // 0.
    row.Text(7, serial.empty() ? std::string_view(" ") : serial);
    row.Text(11, " ");
  }
  row.Text(8, " ");
  row.Integer(10, kUnknown);
  return CI_STATUS_OK;
}

std::uint32_t StorageUnitsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  return ListKeyRange(context->Instances->Units, range, key);
}

std::uint32_t StorageDevicesGroupRow(CiContext* context) {
  const RegistryObject* object = FindObject(RowKey(context), context->Instances->Devices);
  if (object == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const DeviceEntry* device = DeviceOf(context, *object);
  if (device == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const std::string_view serial = TerminatedText(device->SerialNumber, kSerialWidth);

  RowWriter row(context, 5);
  row.Integer(1, object->Id);
  row.Integer(2, DeviceTypeValue(device->DeviceType));
  row.Text(3, TerminatedText(device->RegistryType, sizeof device->RegistryType));
  // Attributes 4 and 5 go together: 3 with a blank when there is no serial number, 4 with the
  // joined text when there is one.
  row.Integer(4, serial.empty() ? 3 : 4);
  if (serial.empty()) {
    row.Text(5, " ");
  } else {
    // Each part is trimmed before joining, so the fixed-width padding does not show. Vendor
    // "VARNELL ", product "QD 1000 DISK" with its padding and serial "SN0001" give "VARNELL, QD
    // 1000 DISK, SN0001".
    const std::string identification =
        TrimmedCopy(device->Identification, kVendorWidth) + ", " +
        TrimmedCopy(device->Identification + kProductOffset, kProductWidth) + ", " +
        TrimmedCopy(reinterpret_cast<const std::uint8_t*>(device->SerialNumber), kSerialWidth);
    row.Text(5, identification);
  }
  row.Text(6, HexField(device->Lun, false));
  row.Integer(7, device->BlockSize);
  row.Integer64(8, device->SizeInBytes);
  row.Integer(9, 2);
  row.Integer(10, 2);
  row.Integer(11, device->Removable);
  std::uint32_t media = device->MediaLoaded;
  // A fixed device keeps the MediaLoaded value of its table entry. For a removable one,
  // TestUnitReady's 0 becomes 1 and any other result becomes 0.
  if (device->Removable == 1) {
    // A removable medium is asked for at every row build; the row cache keeps the answer.
    media = Platform().TestUnitReady(context->ScsiTable, object->AdapterIndex,
                                              object->DeviceIndex) == 0
                ? 1
                : 0;
  }
  row.Integer(12, media);
  row.Integer(13, 2);
  row.Integer(14, 2);
  // Ref2 goes before Ref1 here and in the controllers group, but PortsGroupRow writes Ref1 to 15
  // and Ref2 to 16; the order must not be copied from one to the other.
  row.Integer(15, object->Ref2);
  row.Integer(16, object->Ref1);
  return CI_STATUS_OK;
}

std::uint32_t StorageDevicesGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  return ListKeyRange(context->Instances->Devices, range, key);
}

std::uint32_t StorageControllersGroupRow(CiContext* context) {
  const RegistryObject* controller = FindObject(RowKey(context), context->Instances->Controllers);
  if (controller == nullptr) return CI_STATUS_NO_SUCH_ROW;
  // A controller without a chip model still has a row; only its name is replaced by a blank.
  const ChipModel* model = FindChipModel(context, controller->AdapterIndex);
  RowWriter row(context, 7);
  row.Integer(1, controller->Id);
  row.Text(2, model != nullptr ? model->ModelName : " ");
  row.Integer(3, 3);
  row.Text(4, " ");
  row.Integer(5, 3);
  row.Integer(6, 1);
  row.Integer(7, 0);
  row.Integer(8, controller->Ref2);
  row.Integer(9, controller->Ref1);
  return CI_STATUS_OK;
}

std::uint32_t StorageControllersGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  return ListKeyRange(context->Instances->Controllers, range, key);
}

std::uint32_t PortsGroupRow(CiContext* context) {
  const RegistryObject* port = FindObject(RowKey(context), context->Instances->Ports);
  if (port == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const AdapterEntry* adapter = AdapterOf(context, *port);
  if (adapter == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const std::uint8_t* info = adapter->AdapterInfo;

  RowWriter row(context, 9);
  row.Integer(1, port->Id);
  row.Integer(2, static_cast<std::uint32_t>(port->Kind));
  row.Integer(5, 3);
  row.Text(6, " ");
  row.Integer(8, 0);
  row.Integer(12, 2);
  row.Text(13, " ");
  row.Integer(14, 2);
  row.Integer(15, port->Ref1);
  row.Integer(16, port->Ref2);

  // Attributes 3, 4, 7, 9, 10 and 11 depend on the port's kind, and both paths set all six. A host
  // bus port returns from inside this block, so the code after it serves every other kind.
  if (port->Kind == KIND_HOST_BUS_PORT) {
    switch (adapter->DriverKind) {
      case DRIVER_KIND_VARMINI:
        row.Text(3, "32 bit capability");
        row.Integer(9, 32);
        row.Integer(10, 132);
        break;
      case DRIVER_KIND_VAR_HI:
        row.Text(3, "64 or 32 bit capability");
        row.Integer(9, 64);
        row.Integer(10, 264);
        break;
      // Another driver kind does not fail the row; it gets 0 for attribute 9 and kUnknown for
      // attribute 10.
      default:
        row.Text(3, "unknown capability");
        row.Integer(9, 0);
        row.Integer(10, kUnknown);
        break;
    }
    row.Integer(4, 3);
    row.Text(7, HexField(info[adapter_info::kChipDeviceId], true));
    row.Integer(11, kUnknown);
    return CI_STATUS_OK;
  }

  const ChipModel* model = FindChipModel(context, port->AdapterIndex);
  // Without a chip model the capability is 2, which is also the value that selects the first text
  // for a DRIVER_KIND_VARMINI adapter. The text for DRIVER_KIND_VAR_HI does not depend on it.
  const std::uint32_t capability = model != nullptr ? model->BusCapability : 2;
  if (adapter->DriverKind == DRIVER_KIND_VARMINI && capability == 2) {
    row.Text(3, "Single Ended or Differential capability");
  } else if (adapter->DriverKind == DRIVER_KIND_VAR_HI) {
    row.Text(3, "Single Ended, Differential, or Low Voltage Differential capability");
  } else {
    row.Text(3, " ");
  }
  row.Integer(4, capability);
  const AssociationElement* owner = OwnerOfPort(context, port->Id);
  // The adapter's PortNumber stands for a controller's port and for a port with no owner. A
  // device's port shows its TargetId instead, so target 10 is written as " A".
  unsigned address = adapter->PortNumber;
  if (owner != nullptr && owner->FromType == FROM_DEVICE) {
    const DeviceEntry* device = DeviceOf(context, *port);
    address = device != nullptr ? device->TargetId : 0;
  }
  row.Text(7, HexField(address, false));
  row.Integer(9, info[adapter_info::kPortDataWidth]);
  row.Integer(10, info[adapter_info::kPortMaxRate]);
  row.Integer(11, info[adapter_info::kPortValue]);
  return CI_STATUS_OK;
}

std::uint32_t PortsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  return ListKeyRange(context->Instances->Ports, range, key);
}

namespace {
bool IsPortConnection(const AssociationElement& element) {
  return element.FromType == FROM_PORT && element.ToType == TO_PORT;
}
}  // namespace

std::uint32_t PortConnectionsGroupKey(CiContext* context, KeyRange* range, std::uint32_t key) {
  // The first and last port connection of the list, counted once per list as the thread saw
  // it last: the list only grows at its tail and its elements never change.
  struct Range {
    const AssociationList* list = nullptr;
    const AssociationElement* head = nullptr;
    const AssociationElement* tail = nullptr;
    std::uint64_t generation = 0;
    KeyRange keys{};
  };
  // Each thread keeps its own copy, so no lock is needed to read or replace it.
  thread_local Range kept;
  const AssociationList& list = context->Instances->Associations;
  const std::uint64_t generation = ListPositionsGeneration();
  if (kept.list != &list || kept.head != list.Head || kept.tail != list.Tail ||
      kept.generation != generation) {
    // The tail and generation stored here were read before the walk. If the list grows meanwhile,
    // they no longer match at the next call and the range is counted again.
    kept = {&list, list.Head, list.Tail, generation, {}};
    for (const AssociationElement* element = list.Head; element != nullptr;
         element = element->Next) {
      if (!IsPortConnection(*element)) continue;
      // A FirstKey of 0 means that no connection has been met yet, so it is set once while LastKey
      // moves with every match. Connections 4, 7 and 9 give 4 to 9; none at all gives 0 to 0.
      if (kept.keys.FirstKey == 0) kept.keys.FirstKey = element->Id;
      kept.keys.LastKey = element->Id;
    }
  }
  *range = kept.keys;
  // The key needs its own test because the range can have gaps: with connections 4 and 9, an
  // association 5 of another type lies inside the range but has no row.
  const AssociationElement* element = FindAssociationById(key, list);
  return element != nullptr && IsPortConnection(*element) ? CI_STATUS_OK : CI_STATUS_NO_SUCH_ROW;
}

std::uint32_t PortConnectionsGroupRow(CiContext* context) {
  const AssociationElement* connection = FindAssociation(context, 13);
  if (connection == nullptr) return CI_STATUS_NO_SUCH_ROW;
  // The port on the From side decides the row: its indexes lead to both the adapter that holds the
  // transfer settings and the device that gives the target id.
  const RegistryObject* port = FindObject(connection->FromId, context->Instances->Ports);
  if (port == nullptr) return CI_STATUS_NO_SUCH_ROW;
  const AdapterEntry* adapter = AdapterOf(context, *port);
  const DeviceEntry* device = DeviceOf(context, *port);
  if (adapter == nullptr || device == nullptr) return CI_STATUS_NO_SUCH_ROW;

  // The adapter reports period and width for target ids 0 to 15 only; a wider bus's higher
  // targets are shown as asynchronous 8-bit connections.
  const std::uint8_t target = device->TargetId;
  std::uint32_t width = 8;
  std::uint32_t period = 0;
  if (target < adapter_info::kTargets) {
    width = adapter->AdapterInfo[adapter_info::kDataWidth + target];
    period = adapter->AdapterInfo[adapter_info::kSyncPeriod + target];
  }
  // Fast-20 and fast-40 report period factors whose product with 4 is 48 and 40; their true
  // periods are 50 and 25 nanoseconds.
  if (period == 48) period = 50;
  if (period == 40) period = 25;
  std::uint32_t rate = 0;
  // A period of 0 means asynchronous and keeps the rate at 0, which also avoids dividing by zero.
  // Otherwise the rate is transfers times bytes: a reported 48 becomes 50, 1000 / 50 gives 20, and
  // a width of 16 doubles it to 40. The division drops any remainder.
  if (period != 0) {
    rate = 1000 / period;
    if (width > 8) rate *= width / 8;
  }
  RowWriter row(context, 13);
  row.Integer(1, connection->Id);
  row.Integer(2, rate);
  row.Integer(3, width);
  return CI_STATUS_OK;
}
