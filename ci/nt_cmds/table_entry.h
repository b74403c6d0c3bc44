// The device entry that (adpnum, devnum) designates, with the index preconditions asserted.
#pragma once

#include "kernel/scsi_table.h"

const DeviceEntry& CheckedEntry(const SCSITable* pSCSITable, int adpnum, int devnum);
