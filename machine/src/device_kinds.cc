// Windows' names for the kinds of device, and the maker's drivers: what the description, the
// registry map, the device models and the machine all ask.
#include <cctype>
#include <cstdint>
#include <string_view>

#include "machine/description.h"

namespace machine {

std::string_view RegistryTypeName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kDisk:
    case DeviceKind::kRemovableDisk:
      return "DiskPeripheral";
    case DeviceKind::kCdRom:
      return "CdRomPeripheral";
    case DeviceKind::kTape:
      return "TapePeripheral";
    case DeviceKind::kScanner:
      return "ScannerPeripheral";
    case DeviceKind::kOther:
      break;
  }
  return "OtherPeripheral";
}

std::uint8_t PeripheralDeviceType(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kDisk:
    case DeviceKind::kRemovableDisk:
      return 0x00;
    case DeviceKind::kTape:
      return 0x01;
    case DeviceKind::kCdRom:
      return 0x05;
    case DeviceKind::kScanner:
      return 0x06;
    case DeviceKind::kOther:
      break;
  }
  return 0x03;  // processor device
}

bool IsRemovable(DeviceKind kind) {
  return kind == DeviceKind::kRemovableDisk || kind == DeviceKind::kCdRom ||
         kind == DeviceKind::kTape;
}

bool IsMakersDriver(std::string_view driver) {
  auto equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  return equal(driver, "varmini") || equal(driver, "var_hi");
}

}  // namespace machine
