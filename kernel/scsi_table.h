// The system's picture of the storage hardware: the maker's adapters and, behind each, the
// logical units Windows reports on its first bus. Filled once at start, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_SCSI_PORTS = 16;
constexpr int MAX_DEVICES_PER_ADAPTER = 32;
constexpr std::size_t ADAPTER_INFO_SIZE = 124;

// Offsets within AdapterInfo, the data part of the miniport's adapter information reply.
namespace adapter_info {
constexpr std::size_t kSyncPeriod = 0;  // 16 bytes, one per target id
constexpr std::size_t kDataWidth = 16;  // 16 bytes, one per target id, in bits
constexpr std::size_t kPortValue = 32;
constexpr std::size_t kPortMaxRate = 33;
constexpr std::size_t kPortDataWidth = 34;
constexpr std::size_t kChipDeviceId = 35;
constexpr std::size_t kChipRevision = 36;
constexpr std::size_t kDriverVersion = 39;  // NUL-terminated text, up to the block's end
constexpr std::size_t kTargets = 16;
}  // namespace adapter_info

constexpr std::uint8_t DRIVER_KIND_VARMINI = 1;
constexpr std::uint8_t DRIVER_KIND_VAR_HI = 2;

struct DeviceEntry {
  std::uint32_t DeviceType;  // INQUIRY byte 0; 31 when INQUIRY failed
  std::uint8_t TargetId;
  std::uint8_t Lun;
  std::uint8_t MediaLoaded;  // 1 present (fixed medium), 2 unknown
  std::uint8_t Removable;    // 0 fixed, 1 removable, 2 INQUIRY failed
  std::uint32_t BlockSize;
  std::uint64_t SizeInBytes;
  char DeviceName[56];  // without "\\.\"; empty: not present
  char RegistryType[32];
  std::uint8_t Identification[36];  // registry Identifier text, or INQUIRY bytes 8-43
  char SerialNumber[48];
};

struct AdapterEntry {
  std::uint8_t DriverKind;  // DRIVER_KIND_VARMINI or DRIVER_KIND_VAR_HI
  std::uint8_t PortNumber;
  std::uint8_t NumberOfDevices;
  std::uint8_t AdapterInfo[ADAPTER_INFO_SIZE];
  DeviceEntry DeviceTable[MAX_DEVICES_PER_ADAPTER];
};

struct SCSITable {
  std::uint8_t NumberOfAdapters;
  AdapterEntry* AdapterTree[MAX_SCSI_PORTS];  // owned; released with the instance registry
};

// Discovery makes adapter entries with new; this deletes the NumberOfAdapters entries in use
// and leaves the table empty.
void ReleaseAdapterEntries(SCSITable* pSCSITable);
