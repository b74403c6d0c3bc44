/*
 * Runs the registry walk, adapter query and device fill in that order, returning the first
 * failure's code unchanged.
 */
#include "inventory/discovery.h"

std::uint32_t DiscoverHardware(SCSITable* pSCSITable) {
  const std::uint32_t ports = ReadScsiPorts(pSCSITable);
  if (ports != DISCOVERY_OK) return ports;
  const std::uint32_t adapters = QueryAdapterInfo(pSCSITable);
  if (adapters != DISCOVERY_OK) return adapters;
  FillDevices(pSCSITable);
  return DISCOVERY_OK;
}
