#include "ci/nt_cmds/table_entry.h"

#include "ci/nt_cmds/nt_assert.h"

// Callers take indices from the table or the instance registry; anything else is their bug,
// and carrying on would read outside the table.
// clang-format off
const DeviceEntry& CheckedEntry(const SCSITable* pSCSITable, int adpnum, int devnum) {
  NT_CMDS_ASSERT(adpnum>=0);
  NT_CMDS_ASSERT(adpnum<pSCSITable->NumberOfAdapters);
  NT_CMDS_ASSERT(devnum>=0);
  NT_CMDS_ASSERT(devnum<pSCSITable->AdapterTree[adpnum]->NumberOfDevices);
  return pSCSITable->AdapterTree[adpnum]->DeviceTable[devnum];
}
// clang-format on
