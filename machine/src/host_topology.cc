#include "machine/src/host_topology.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>

namespace machine {
namespace {

namespace fs = std::filesystem;

// The table of an adapter holds 16 adapters; the machine presents no more.
constexpr std::size_t kMostAdapters = 16;

// sysfs attributes are small; a larger file is not one.
constexpr std::size_t kMostAttributeBytes = 4096;

// One read, as sysfs hands an attribute out whole.
std::optional<std::string> ReadBytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buffer[kMostAttributeBytes];
  std::string text;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() >= kMostAttributeBytes) break;
  }
  ::close(fd);
  if (text.size() > kMostAttributeBytes) text.resize(kMostAttributeBytes);
  return text;
}

// A text attribute without its line end and the blanks the kernel pads with.
std::optional<std::string> ReadText(const fs::path& path) {
  auto text = ReadBytes(path);
  if (!text) return std::nullopt;
  std::size_t end = text->find_last_not_of(" \n\t\r");
  text->resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

template <class T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> ReadNumber(const fs::path& path, int base = 10) {
  auto text = ReadText(path);
  return text ? ParseNumber<T>(*text, base) : std::nullopt;
}

// The synchronous period the SPI transport shows, in nanoseconds ("12.5", "25", "50"), as
// the byte the adapter information carries; 0 when the target transfers asynchronously.
std::uint8_t PeriodValue(const fs::path& target) {
  if (ReadNumber<unsigned>(target / "offset") == 0u) return 0;
  auto text = ReadText(target / "period");
  if (!text) return 0;
  char* end = nullptr;
  double ns = std::strtod(text->c_str(), &end);
  if (end == text->c_str() || !(ns > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(255.0, std::round(ns)));
}

std::uint8_t WidthBits(const fs::path& attribute) {
  return ReadNumber<unsigned>(attribute) == 1u ? 16 : 8;
}

// Megabytes per second at a period in nanoseconds and a width in bits.
unsigned Rate(double period_ns, unsigned width) {
  if (!(period_ns > 0)) return 0;
  unsigned rate = static_cast<unsigned>(1000.0 / period_ns);
  return width > 8 ? rate * (width / 8) : rate;
}

// The PCI function the host sits on: the nearest ancestor whose subsystem is pci.
std::optional<fs::path> PciFunction(const fs::path& sysfs, unsigned host) {
  std::error_code error;
  fs::path device =
      fs::canonical(sysfs / "class/scsi_host" / ("host" + std::to_string(host)) / "device", error);
  if (error) return std::nullopt;
  fs::path root = fs::weakly_canonical(sysfs, error);
  for (fs::path dir = device.parent_path(); !dir.empty() && dir != root && dir != dir.root_path();
       dir = dir.parent_path()) {
    fs::path subsystem = fs::read_symlink(dir / "subsystem", error);
    if (!error && subsystem.filename() == "pci") return dir;
  }
  return std::nullopt;
}

std::string KernelRelease() {
  utsname name{};
  return ::uname(&name) == 0 ? name.release : "0.0";
}

struct Kind {
  std::uint8_t type;
  DeviceKind kind;
};
// The peripheral device types and how Windows' class drivers would take them.
constexpr Kind kKinds[] = {
    {0x00, DeviceKind::kDisk},          {0x0E, DeviceKind::kDisk},   // direct access, RBC
    {0x07, DeviceKind::kRemovableDisk},                              // optical memory
    {0x01, DeviceKind::kTape},          {0x04, DeviceKind::kCdRom},  // WORM
    {0x05, DeviceKind::kCdRom},         {0x06, DeviceKind::kScanner},
};

DeviceKind KindOf(std::uint8_t type, bool removable) {
  for (const Kind& k : kKinds) {
    if (k.type == type) {
      return k.kind == DeviceKind::kDisk && removable ? DeviceKind::kRemovableDisk : k.kind;
    }
  }
  return DeviceKind::kOther;
}

// The unit serial number page the kernel keeps (vpd_pg80), as text.
std::optional<std::string> SerialFromPage(const std::optional<std::string>& page) {
  if (!page || page->size() < 4 || static_cast<std::uint8_t>((*page)[1]) != 0x80) {
    return std::nullopt;
  }
  std::size_t length =
      std::min<std::size_t>(static_cast<std::uint8_t>((*page)[3]), page->size() - 4);
  std::string serial = page->substr(4, length);
  serial = serial.substr(0, serial.find('\0'));
  return serial.substr(0, 251);
}

std::string Cut(std::string text, std::size_t most) {
  if (text.size() > most) text.resize(most);
  return text;
}

struct Found {
  HostAddress address;
  fs::path dir;
};

// Every H:C:T:L of the host, in address order.
std::vector<Found> ListDevices(const fs::path& sysfs) {
  std::vector<Found> found;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(sysfs / "bus/scsi/devices", error)) {
    auto address = ParseHostAddress(entry.path().filename().string());
    if (address) found.push_back({*address, entry.path()});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.address.host, a.address.channel, a.address.target, a.address.lun) <
           std::tie(b.address.host, b.address.channel, b.address.target, b.address.lun);
  });
  return found;
}

std::string GenericNode(const fs::path& device_dir) {
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(device_dir / "scsi_generic", error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("sg", 0) == 0) return name;
  }
  return "";
}

bool MaySwitch(const HostSourceOptions& options, const HostAddress& address) {
  return options.switch_all ||
         std::find(options.switch_reporting.begin(), options.switch_reporting.end(), address) !=
             options.switch_reporting.end();
}

UnitDescription ReadUnit(const HostSourceOptions& options, const Found& device) {
  UnitDescription unit;
  unit.address = {static_cast<std::uint8_t>(device.address.host), 0,
                  static_cast<std::uint8_t>(device.address.target),
                  static_cast<std::uint8_t>(device.address.lun)};
  auto inquiry = ReadBytes(device.dir / "inquiry");
  if (inquiry && !inquiry->empty()) {
    unit.inquiry_override = std::vector<std::uint8_t>(
        inquiry->begin(), inquiry->begin() + std::min<std::size_t>(inquiry->size(), 255));
  }
  bool removable =
      inquiry && inquiry->size() > 1 && (static_cast<std::uint8_t>((*inquiry)[1]) & 0x80);
  std::uint8_t type = ReadNumber<unsigned>(device.dir / "type").value_or(0x1F) & 0x1F;
  unit.kind = KindOf(type, removable);
  unit.vendor = Cut(ReadText(device.dir / "vendor").value_or(""), 8);
  unit.product = Cut(ReadText(device.dir / "model").value_or(""), 16);
  unit.revision = Cut(ReadText(device.dir / "rev").value_or(""), 4);
  unit.serial = SerialFromPage(ReadBytes(device.dir / "vpd_pg80"));
  HostDevice host;
  host.address = device.address;
  std::string node = GenericNode(device.dir);
  if (!node.empty()) host.sg_path = (fs::path(options.device_root) / node).string();
  host.sysfs_dir = device.dir.string();
  host.sysfs_root = options.sysfs_root;
  host.may_switch_reporting = MaySwitch(options, device.address);
  unit.host_device = std::move(host);
  return unit;
}

// Windows' names: PhysicalDriveN for disks, a drive letter for each CD-ROM (after the
// machine's own drives), TapeN and ScannerN; numbered in the order the devices are met.
void NameUnits(std::vector<PortDescription>& ports, const std::vector<char>& drives) {
  int disks = 0, tapes = 0, scanners = 0;
  char letter = 'D';
  for (PortDescription& port : ports) {
    for (UnitDescription& unit : port.units) {
      if (unit.host_device->sg_path.empty()) continue;
      switch (unit.kind) {
        case DeviceKind::kDisk:
        case DeviceKind::kRemovableDisk:
          unit.names.push_back("PhysicalDrive" + std::to_string(disks++));
          break;
        case DeviceKind::kCdRom:
          while (letter <= 'Z' && std::find(drives.begin(), drives.end(), letter) != drives.end()) {
            ++letter;
          }
          if (letter <= 'Z') unit.names.push_back(std::string{letter++, ':'});
          break;
        case DeviceKind::kTape:
          unit.names.push_back("Tape" + std::to_string(tapes++));
          break;
        case DeviceKind::kScanner:
          unit.names.push_back("Scanner" + std::to_string(scanners++));
          break;
        case DeviceKind::kOther:
          break;  // enclosures, changers, controllers: no class driver names them
      }
    }
  }
}

std::vector<unsigned> ListedHosts(const fs::path& sysfs) {
  std::vector<unsigned> hosts;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(sysfs / "class/scsi_host", error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("host", 0) != 0) continue;
    if (auto number = ParseNumber<unsigned>(std::string_view(name).substr(4)))
      hosts.push_back(*number);
  }
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

}  // namespace

std::string HostAddressText(const HostAddress& a) {
  return std::to_string(a.host) + ":" + std::to_string(a.channel) + ":" + std::to_string(a.target) +
         ":" + std::to_string(a.lun);
}

std::optional<HostAddress> ParseHostAddress(std::string_view text) {
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    std::size_t colon = i < 3 ? text.find(':') : text.size();
    if (colon == std::string_view::npos) return std::nullopt;
    parts[i] = text.substr(0, colon);
    text.remove_prefix(std::min(text.size(), colon + 1));
  }
  auto host = ParseNumber<unsigned>(parts[0]);
  auto channel = ParseNumber<unsigned>(parts[1]);
  auto target = ParseNumber<unsigned>(parts[2]);
  auto lun = ParseNumber<std::uint64_t>(parts[3]);
  if (!host || !channel || !target || !lun) return std::nullopt;
  return HostAddress{*host, *channel, *target, *lun};
}

AdapterDescription ReadHostAdapter(const std::string& sysfs_root, unsigned host,
                                   const std::string& proc_name) {
  fs::path sysfs(sysfs_root);
  AdapterDescription adapter;
  if (auto pci = PciFunction(sysfs, host)) {
    adapter.chip_id = ReadNumber<unsigned>(*pci / "device", 16).value_or(0) & 0xFF;
    adapter.chip_revision = ReadNumber<unsigned>(*pci / "revision", 16).value_or(0) & 0xFF;
  }
  // The port's signalling, as the SPI host shows it.
  static const std::pair<std::string_view, std::uint8_t> kSignalling[] = {
      {"SE", 1}, {"LVD", 2}, {"HVD", 3}};
  std::string signalling =
      ReadText(sysfs / "class/spi_host" / ("host" + std::to_string(host)) / "signalling")
          .value_or("");
  for (auto [name, value] : kSignalling) {
    if (signalling == name) adapter.port_value = value;
  }
  // Each target's transfer in effect, and the best the port offers any of them.
  unsigned best_rate = 0;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(sysfs / "class/spi_transport", error)) {
    std::string name = entry.path().filename().string();
    std::string prefix = "target" + std::to_string(host) + ":0:";
    if (name.rfind(prefix, 0) != 0) continue;
    auto id = ParseNumber<unsigned>(std::string_view(name).substr(prefix.size()));
    if (!id) continue;
    std::uint8_t most_width = WidthBits(entry.path() / "max_width");
    adapter.data_width = std::max(adapter.data_width, most_width);
    if (auto text = ReadText(entry.path() / "min_period")) {
      best_rate = std::max(best_rate, Rate(std::strtod(text->c_str(), nullptr), most_width));
    }
    if (*id < 16) {
      adapter.targets.push_back(TargetTransfer{static_cast<std::uint8_t>(*id),
                                               PeriodValue(entry.path()),
                                               WidthBits(entry.path() / "width")});
    }
  }
  std::sort(adapter.targets.begin(), adapter.targets.end(),
            [](const TargetTransfer& a, const TargetTransfer& b) { return a.id < b.id; });
  adapter.max_rate = static_cast<std::uint8_t>(std::min(best_rate, 255u));
  std::string version = ReadText(sysfs / "module" / proc_name / "version").value_or("");
  if (version.empty()) version = KernelRelease();  // a driver built into the kernel
  adapter.driver_version = Cut(proc_name + "-" + version, 512 - 40);
  return adapter;
}

HostTopology ReadHostTopology(const HostSourceOptions& options, const std::vector<char>& drives) {
  HostTopology topology;
  fs::path sysfs(options.sysfs_root);
  std::vector<unsigned> listed = ListedHosts(sysfs);
  std::vector<unsigned> selected = options.all_hosts ? listed : options.hosts;
  const std::vector<Found> devices = ListDevices(sysfs);
  for (unsigned host : selected) {
    std::string name = "host " + std::to_string(host);
    if (std::find(listed.begin(), listed.end(), host) == listed.end()) {
      topology.not_presented.push_back(name + ": no such SCSI host");
      continue;
    }
    fs::path host_dir = sysfs / "class/scsi_host" / ("host" + std::to_string(host));
    std::string proc_name = ReadText(host_dir / "proc_name").value_or("");
    if (proc_name.empty() || proc_name == "(null)") proc_name = "scsi";
    name += " (" + proc_name + ")";
    if (host > 255) {
      topology.not_presented.push_back(name + ": a port number is at most 255");
      continue;
    }
    if (topology.ports.size() == kMostAdapters) {
      topology.not_presented.push_back(name + ": the service takes at most 16 adapters");
      continue;
    }
    PortDescription port;
    port.number = static_cast<std::uint8_t>(host);
    port.initiator_id.reset();  // the kernel does not show the initiator's id
    // The host bus: a function that addresses 64 bits is presented as the wide, 64-bit
    // adapter of the second driver.
    std::optional<unsigned> dma_bits;
    if (auto pci = PciFunction(sysfs, host))
      dma_bits = ReadNumber<unsigned>(*pci / "dma_mask_bits");
    port.driver = dma_bits.value_or(32) > 32 ? "var_hi" : "varmini";
    port.adapter = ReadHostAdapter(options.sysfs_root, host, proc_name);
    for (const Found& device : devices) {
      if (device.address.host != host) continue;
      std::string text = HostAddressText(device.address);
      if (device.address.channel != 0) {
        topology.not_presented.push_back(text + ": channel " +
                                         std::to_string(device.address.channel) +
                                         " (the service reads channel 0 only)");
      } else if (device.address.target > 255 || device.address.lun > 255) {
        topology.not_presented.push_back(text + ": target and LUN are at most 255");
      } else {
        port.units.push_back(ReadUnit(options, device));
      }
    }
    topology.ports.push_back(std::move(port));
  }
  std::sort(topology.ports.begin(), topology.ports.end(),
            [](const PortDescription& a, const PortDescription& b) { return a.number < b.number; });
  NameUnits(topology.ports, drives);
  return topology;
}

}  // namespace machine
