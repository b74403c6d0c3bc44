// The last step of discovery: name the devices, then ask every named one for its
// identification, capacity and serial number.
#include <cstring>

#include "ci/nt_cmds/nt_cmds.h"
#include "inventory/device_fill.h"
#include "inventory/discovery.h"

void FillDevices(SCSITable* pSCSITable) {
  NameDevices(pSCSITable);
  for (int a = 0; a < pSCSITable->NumberOfAdapters; ++a) {
    AdapterEntry* adapter = pSCSITable->AdapterTree[a];
    for (int d = 0; d < adapter->NumberOfDevices; ++d) {
      DeviceEntry& entry = adapter->DeviceTable[d];
      if (entry.DeviceName[0] == '\0') continue;
      // Each command is sent whatever the one before answered.
      std::uint8_t inquiry[INQUIRY_DATA_SIZE] = {};
      const bool inquired = InquireDevice(pSCSITable, a, d, inquiry) == 0;
      ApplyInquiry(entry, inquired ? inquiry : nullptr);

      CapacityAnswer capacity{};
      const bool sized =
          ReadCapacity(pSCSITable, a, d, &capacity.last_block_address, &capacity.block_length) == 0;
      ApplyCapacity(entry, sized ? std::optional(capacity) : std::nullopt);

      char serial[sizeof entry.SerialNumber] = {};
      if (ReadSerialNumber(pSCSITable, a, d, serial) == 0) {
        std::memcpy(entry.SerialNumber, serial, sizeof entry.SerialNumber);
      }
    }
  }
}
