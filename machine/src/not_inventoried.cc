// What the service's discovery will not take of a machine: it reads the device map in the
// hive's order, takes the first 16 ports of the maker's drivers and, of each, the first 32
// logical units of bus 0.
#include <algorithm>
#include <cctype>

#include "machine/machine.h"

namespace machine {
namespace {

constexpr std::size_t kMostAdapters = 16;
constexpr std::size_t kMostDevices = 32;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The hive's order of key names: by their upper-cased text, so "Scsi Port 10" before "2".
bool HiveBefore(const std::string& a, const std::string& b) { return Upper(a) < Upper(b); }

std::string UnitText(const UnitDescription& unit) {
  if (unit.host_device) return HostAddressText(unit.host_device->address);
  return "port " + std::to_string(unit.address.port) + " target " +
         std::to_string(unit.address.target) + " lun " + std::to_string(unit.address.lun);
}

}  // namespace

std::vector<std::string> NotInventoried(const MachineDescription& description) {
  std::vector<const PortDescription*> ports;
  for (const PortDescription& port : description.ports) {
    if (IsMakersDriver(port.driver)) ports.push_back(&port);
  }
  auto port_key = [](const PortDescription* p) { return "Scsi Port " + std::to_string(p->number); };
  std::stable_sort(ports.begin(), ports.end(),
                   [&](auto* a, auto* b) { return HiveBefore(port_key(a), port_key(b)); });
  std::vector<std::string> left;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const PortDescription& port = *ports[i];
    if (i >= kMostAdapters) {
      left.push_back("port " + std::to_string(port.number) + " (" + port.driver +
                     "): the service takes at most 16 adapters");
      continue;
    }
    std::vector<const UnitDescription*> units;
    for (const UnitDescription& unit : port.units) {
      if (unit.address.path == 0) units.push_back(&unit);
    }
    std::stable_sort(units.begin(), units.end(), [](auto* a, auto* b) {
      std::string ta = "Target Id " + std::to_string(a->address.target);
      std::string tb = "Target Id " + std::to_string(b->address.target);
      if (Upper(ta) != Upper(tb)) return HiveBefore(ta, tb);
      return HiveBefore("Logical Unit Id " + std::to_string(a->address.lun),
                        "Logical Unit Id " + std::to_string(b->address.lun));
    });
    for (std::size_t j = kMostDevices; j < units.size(); ++j) {
      left.push_back(UnitText(*units[j]) + ": an adapter holds at most 32 devices");
    }
  }
  return left;
}

}  // namespace machine
