// The walk of the registry's SCSI device map: the maker's ports, and the targets and logical
// units Windows found on each port's first bus.
#include <cstring>
#include <new>

#include "inventory/discovery.h"
#include "inventory/registry_key.h"
#include "inventory/registry_names.h"

namespace {

constexpr char kDeviceMapKey[] = "HARDWARE\\DEVICEMAP\\Scsi";
constexpr char kFirstBusKey[] = "Scsi Bus 0";
constexpr DWORD kPortNameSize = 16;
constexpr DWORD kDriverValueSize = 16;
constexpr DWORD kBusNameSize = 20;
constexpr DWORD kIdentifierSize = 32;
constexpr DWORD kTypeSize = 32;

void RecordLogicalUnit(AdapterEntry* adapter, int index, std::uint8_t target_id, std::uint8_t lun,
                       const char* identifier, const char* type) {
  DeviceEntry& entry = adapter->DeviceTable[index];
  entry.TargetId = target_id;
  entry.Lun = lun;
  // Both texts were read into 32-byte buffers and are NUL-terminated within them.
  std::memcpy(entry.Identification, identifier, strnlen(identifier, kIdentifierSize - 1));
  std::memcpy(entry.RegistryType, type, strnlen(type, kTypeSize - 1));
}

// Records the logical units of one target key; false when their enumeration failed.
bool ReadTarget(HKEY target_key, std::uint8_t target_id, AdapterEntry* adapter, int& count) {
  LSTATUS status = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    char name[kBusNameSize];
    status = EnumerateSubkey(target_key, index, name, kBusNameSize);
    if (status != ERROR_SUCCESS) break;
    // The adapter entry holds 32 device entries; further logical units are not inventoried.
    if (count >= MAX_DEVICES_PER_ADAPTER) continue;
    RegistryKey unit;
    if (!unit.Open(target_key, name)) continue;
    char identifier[kIdentifierSize];
    char type[kTypeSize];
    ReadTextValue(unit.get(), "Identifier", identifier, kIdentifierSize);
    ReadTextValue(unit.get(), "Type", type, kTypeSize);
    RecordLogicalUnit(adapter, count, target_id, NumberAt(name, kLunPosition), identifier, type);
    ++count;
    adapter->NumberOfDevices = static_cast<std::uint8_t>(count);
  }
  return status == ERROR_NO_MORE_ITEMS;
}

}  // namespace

int ReadScsiBus(HKEY bus_key, AdapterEntry* adapter) {
  int count = 0;
  LSTATUS status = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    char name[kBusNameSize];
    status = EnumerateSubkey(bus_key, index, name, kBusNameSize);
    if (status != ERROR_SUCCESS) break;
    if (!IsTargetKey(name)) continue;
    RegistryKey target;
    if (!target.Open(bus_key, name)) continue;
    if (!ReadTarget(target.get(), NumberAt(name, kTargetIdPosition), adapter, count)) return -1;
  }
  return status == ERROR_NO_MORE_ITEMS ? count : -1;
}

std::uint32_t ReadScsiPorts(SCSITable* pSCSITable) {
  RegistryKey device_map;
  if (!device_map.Open(HKEY_LOCAL_MACHINE, kDeviceMapKey)) return DISCOVERY_NOTHING_FOUND;

  LSTATUS status = ERROR_SUCCESS;
  for (DWORD index = 0;; ++index) {
    // A full table is a complete inventory, not a registry failure.
    if (pSCSITable->NumberOfAdapters >= MAX_SCSI_PORTS) {
      status = ERROR_NO_MORE_ITEMS;
      break;
    }
    char name[kPortNameSize];
    status = EnumerateSubkey(device_map.get(), index, name, kPortNameSize);
    if (status != ERROR_SUCCESS) break;

    RegistryKey port;
    if (!port.Open(device_map.get(), name)) return DISCOVERY_REGISTRY_ERROR;
    char driver[kDriverValueSize];
    status = ReadTextValue(port.get(), "Driver", driver, kDriverValueSize);
    if (status != ERROR_SUCCESS) break;
    const std::uint8_t kind = DriverKindOf(driver);
    if (kind == 0) continue;

    auto* adapter = new (std::nothrow) AdapterEntry{};
    if (adapter == nullptr) return DISCOVERY_NO_MEMORY;
    // Counted at once: the teardown releases exactly NumberOfAdapters entries.
    pSCSITable->AdapterTree[pSCSITable->NumberOfAdapters++] = adapter;
    adapter->DriverKind = kind;
    adapter->PortNumber = NumberAt(name, kPortNumberPosition);

    RegistryKey bus;
    if (!bus.Open(port.get(), kFirstBusKey)) return DISCOVERY_REGISTRY_ERROR;
    const int devices = ReadScsiBus(bus.get(), adapter);
    if (devices < 0) return DISCOVERY_REGISTRY_ERROR;
    adapter->NumberOfDevices = static_cast<std::uint8_t>(devices);
  }
  if (status != ERROR_NO_MORE_ITEMS) return DISCOVERY_REGISTRY_ERROR;
  return pSCSITable->NumberOfAdapters == 0 ? DISCOVERY_NOTHING_FOUND : DISCOVERY_OK;
}

void ReleaseAdapterEntries(SCSITable* pSCSITable) {
  for (int i = 0; i < pSCSITable->NumberOfAdapters; ++i) {
    delete pSCSITable->AdapterTree[i];
    pSCSITable->AdapterTree[i] = nullptr;
  }
  pSCSITable->NumberOfAdapters = 0;
}
