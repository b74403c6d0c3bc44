// QueryDosDeviceA over the machine's DOS device list.
#include <cstring>
#include <string>

#include "machine/machine.h"
#include "win32/fileio.h"

// A null device_name asks for the names of the whole device list, and any other value for the
// target of that one device.
DWORD QueryDosDeviceA(LPCSTR device_name, LPSTR target_path, DWORD max) {
  std::shared_ptr<machine::Machine> machine = machine::CurrentMachine();
  // Both answers are lists: NUL-terminated strings ended by an empty one.
  std::string list;
  if (device_name == nullptr) {
    for (const machine::DosDevice& device : machine->dos_devices()) {
      list += device.name;
      list.push_back('\0');
    }
  } else {
    const machine::DosDevice* device = machine->FindDosDevice(device_name);
    if (device == nullptr) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    list = device->target;
    list.push_back('\0');
  }
  list.push_back('\0');
  // The size counts both NULs: a target of 3 characters makes 5 bytes, so max must be at least 5.
  // Nothing is copied on failure.
  if (target_path == nullptr || list.size() > max) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target_path, list.data(), list.size());
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(list.size());
}
