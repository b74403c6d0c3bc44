// Discovery of the maker's adapters and their devices.
#pragma once

#include <cstdint>

#include "kernel/scsi_table.h"
#include "win32/winreg.h"

constexpr std::uint32_t DISCOVERY_OK = 0;
constexpr std::uint32_t DISCOVERY_NO_MEMORY = 1;
// Also the result when the registry has no SCSI device map.
constexpr std::uint32_t DISCOVERY_NOTHING_FOUND = 2;
constexpr std::uint32_t DISCOVERY_REGISTRY_ERROR = 3;
// At least one adapter with devices failed; the others were still asked.
constexpr std::uint32_t DISCOVERY_ADAPTER_QUERY_FAILED = 4;

std::uint32_t DiscoverHardware(SCSITable* pSCSITable);
// Entries created before a failure stay counted, so they need releasing whatever the result.
std::uint32_t ReadScsiPorts(SCSITable* pSCSITable);
int ReadScsiBus(HKEY bus_key, AdapterEntry* adapter);
std::uint32_t QueryAdapterInfo(SCSITable* pSCSITable);
void FillDevices(SCSITable* pSCSITable);
void NameDevices(SCSITable* pSCSITable);
void AssignDeviceName(SCSITable* pSCSITable, const char* dos_name);
