// Finding the Windows name of every device entry: each candidate DOS name is opened and asked
// for its SCSI address, which designates the entry it belongs to.
#include <cstring>
#include <string>
#include <vector>

#include "inventory/discovery.h"
#include "inventory/dos_names.h"
#include "windows.h"

namespace {

constexpr DWORD kDosListInitialSize = 2048;
// A machine with more DOS names than this is not one we inventory.
constexpr DWORD kDosListMaximumSize = 1u << 20;
constexpr DWORD kDosTargetSize = 128;

// The whole DOS device list; the buffer grows until the list fits.
std::vector<char> ReadDosDeviceList() {
  for (DWORD size = kDosListInitialSize; size <= kDosListMaximumSize; size *= 2) {
    std::vector<char> list(size, '\0');
    const DWORD length = QueryDosDeviceA(nullptr, list.data(), size);
    if (length != 0) {
      list.resize(length);
      return list;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
  }
  return {};
}

bool IsCdRomDrive(std::string_view drive) {
  const std::string name(drive);
  char target[kDosTargetSize] = {};
  const DWORD length = QueryDosDeviceA(name.c_str(), target, kDosTargetSize);
  if (length == 0) return false;
  return IsCdRomTarget(std::string_view(target, strnlen(target, kDosTargetSize)));
}

DeviceEntry* EntryAt(SCSITable* pSCSITable, std::uint8_t port, std::uint8_t target_id,
                     std::uint8_t lun) {
  for (int a = 0; a < pSCSITable->NumberOfAdapters; ++a) {
    AdapterEntry* adapter = pSCSITable->AdapterTree[a];
    if (adapter->PortNumber != port) continue;
    for (int d = 0; d < adapter->NumberOfDevices; ++d) {
      DeviceEntry& entry = adapter->DeviceTable[d];
      if (entry.TargetId == target_id && entry.Lun == lun) return &entry;
    }
  }
  return nullptr;
}

}  // namespace

void AssignDeviceName(SCSITable* pSCSITable, const char* dos_name) {
  // A name that does not fit DeviceName whole could only be stored cut short, and the cut name
  // would open something else or nothing.
  const std::size_t length = strnlen(dos_name, sizeof(DeviceEntry::DeviceName));
  if (length >= sizeof(DeviceEntry::DeviceName)) return;

  const std::string path = std::string("\\\\.\\") + dos_name;
  HANDLE device = CreateFileA(path.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return;
  std::uint8_t address[scsi_address::kSize] = {};
  DWORD returned = 0;
  const BOOL answered = DeviceIoControl(device, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address,
                                        sizeof address, &returned, nullptr);
  CloseHandle(device);
  if (!answered) return;

  // The path id is not compared: only the first bus is inventoried.
  DeviceEntry* entry = EntryAt(pSCSITable, address[scsi_address::kPortNumber],
                               address[scsi_address::kTargetId], address[scsi_address::kLun]);
  if (entry == nullptr) return;
  std::memset(entry->DeviceName, 0, sizeof entry->DeviceName);
  std::memcpy(entry->DeviceName, dos_name, length);
}

void NameDevices(SCSITable* pSCSITable) {
  const std::vector<char> list = ReadDosDeviceList();
  for (std::string_view name : SplitDosDeviceList(list)) {
    const DosNameKind kind = ClassifyDosName(name);
    if (kind == DosNameKind::kOther) continue;
    // A CD-ROM is opened by its drive letter, the name users know it by.
    if (kind == DosNameKind::kDriveLetter && !IsCdRomDrive(name)) continue;
    AssignDeviceName(pSCSITable, std::string(name).c_str());
  }
}
