/*
 * Turns a simulated machine into a sysfs tree of plain files and links, with generic nodes whose
 * SG_IO the SCSI model answers. SimulatedHost parses the description, WriteHostTree writes the
 * tree and registers a node per named unit under its path, and HostDescription produces the text
 * from which Make builds a machine over both. After that, commands find their node by path in Open
 * and by descriptor in Io, where the faults set for the node are applied before the model runs.
 * The node and descriptor maps are shared by callers on different threads, so ModelSgDevices takes
 * one mutex in each of its methods.
 */
#include "machine/testing/host_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace machine::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode and the string's own length keep NUL bytes intact, which the raw INQUIRY data and
// the serial number page need. An existing file is replaced.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// create_symlink takes the target first, the reverse of this function's order. It throws when the
// link already exists, so a tree can be written only once into a folder.
void Link(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

// resize cuts as well as fills: "VARNELL" at width 8 gains one space, and a longer text loses its
// end, as in a fixed-width INQUIRY field.
std::string Padded(const std::string& text, std::size_t width) {
  std::string out = text;
  out.resize(width, ' ');
  return out;
}

// digits is a minimum and leaves out the 0x prefix: Hex(1, 2) gives "0x01".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// %g drops trailing zeros, so 50.0 is written as "50" and 12.5 as "12.5".
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Fixed-format sense in descriptor format, as newer disks answer.
std::vector<std::uint8_t> DescriptorSense(const std::vector<std::uint8_t>& fixed) {
  // Bytes 12 and 13, the additional sense code and its qualifier, must exist before they are read;
  // shorter sense goes back unchanged. The sense key is the low nibble of byte 2, and the last
  // zero says that no descriptors follow.
  if (fixed.size() < 14) return fixed;
  return {0x72, static_cast<std::uint8_t>(fixed[2] & 0x0F), fixed[12], fixed[13], 0, 0, 0, 0};
}

// Writes what the SCSI transport class would show for a port: the bus signalling, and the
// negotiated transfer settings of its targets on bus 0.
void WriteAdapter(const fs::path& sysfs, const PortDescription& port) {
  const AdapterDescription& adapter = port.adapter;
  const std::string host = "host" + std::to_string(port.number);
  // The range check guards the table index; with a value outside 1 to 3 no signalling file is
  // written.
  if (adapter.port_value >= 1 && adapter.port_value <= 3) {
    static const char* kSignalling[] = {"", "SE", "LVD", "HVD"};
    Write(sysfs / "class/spi_host" / host / "signalling",
          std::string(kSignalling[adapter.port_value]) + "\n");
  }
  // Works on a copy, completed with the adapter's default period and width for targets that have
  // units but no entry. A target added for one unit is found by the next unit on it, so four LUNs
  // of a target add one entry.
  std::vector<TargetTransfer> targets = adapter.targets;
  for (const UnitDescription& unit : port.units) {
    bool listed = false;
    for (const TargetTransfer& t : targets) listed = listed || t.id == unit.address.target;
    if (!listed && unit.address.path == 0) {
      targets.push_back({unit.address.target, adapter.default_period, adapter.default_width});
    }
  }
  // Bytes moved per transfer: 2 for a 16-bit bus, 1 for 8 bits or less.
  unsigned lanes = adapter.data_width > 8 ? adapter.data_width / 8 : 1;
  for (const TargetTransfer& t : targets) {
    fs::path dir = sysfs / "class/spi_transport" /
                   ("target" + std::to_string(port.number) + ":0:" + std::to_string(t.id));
    Write(dir / "period", std::to_string(t.period) + "\n");
    // Period 0 is paired with offset 0, which means asynchronous transfer; other periods get
    // offset 15.
    Write(dir / "offset", t.period == 0 ? "0\n" : "15\n");
    Write(dir / "width", t.width > 8 ? "1\n" : "0\n");
    Write(dir / "max_width", adapter.data_width > 8 ? "1\n" : "0\n");
    // A max_rate of 0 would divide by zero, so the file is left out. With max_rate 40 on a 16-bit
    // bus the period is 1000 * 2 / 40 = 50.
    if (adapter.max_rate != 0) {
      Write(dir / "min_period", Number(1000.0 * lanes / adapter.max_rate) + "\n");
    }
  }
}

}  // namespace

// The state is made from the node's own copy of the unit, so the caller's description need not
// outlive the call. Adding a path again destroys its earlier node, to which open_ may still hold a
// raw pointer, so add paths before opening them.
void ModelSgDevices::Add(const std::string& path, const UnitDescription& unit) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto node = std::make_unique<Node>();
  node->unit = unit;
  node->state = InitialState(node->unit);
  nodes_[path] = std::move(node);
}

// Throws std::out_of_range for a path that was not added. The lock covers the lookup only, so
// change the faults through the reference while no command is running on the node.
NodeFaults& ModelSgDevices::Faults(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  return nodes_.at(path)->faults;
}

// Failures come back as negative errno values. Descriptors count up from 1000 and are not reused
// after Close; a path opened twice gets two descriptors on the same node, with shared state and
// faults.
int ModelSgDevices::Open(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = nodes_.find(path);
  if (found == nodes_.end()) return -ENOENT;
  if (found->second->faults.open_error != 0) return -found->second->faults.open_error;
  int fd = next_fd_++;
  open_[fd] = found->second.get();
  return fd;
}

// Closing an unknown descriptor does nothing.
void ModelSgDevices::Close(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  open_.erase(fd);
}

int ModelSgDevices::open_descriptors() {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(open_.size());
}

// Returns a copy made under the lock, so later commands don't alter the list a test is examining.
std::vector<std::uint8_t> ModelSgDevices::Received(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  return nodes_.at(path)->received;
}

// Holds the lock while the model runs, so commands to different nodes are also carried out one at
// a time. A negative errno means that the call itself failed; 0 means that the outcome is in the
// header.
int ModelSgDevices::Io(int fd, sg_io_hdr& header) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = open_.find(fd);
  if (found == open_.end()) return -EBADF;
  Node& node = *found->second;
  if (header.interface_id != 'S' || header.cmd_len == 0 || header.cmdp == nullptr) return -EINVAL;
  NodeFaults& faults = node.faults;
  // A count of 2 fails two commands and lets the third through; a negative count is not
  // decremented and so fails without end.
  if (faults.io_error != 0 && faults.io_error_count != 0) {
    if (faults.io_error_count > 0) --faults.io_error_count;
    return -faults.io_error;
  }
  header.status = header.masked_status = 0;
  header.sb_len_wr = 0;
  header.resid = 0;
  header.host_status = faults.host_status;
  header.driver_status = faults.driver_status;
  // The call succeeds but the header carries the fault. Returning here keeps the command out of
  // both the model and the received list.
  if (faults.host_status != 0 || faults.driver_status != 0) {
    header.info = SG_INFO_CHECK;
    return 0;
  }
  ScsiCommand command;
  command.cdb = std::span<const std::uint8_t>(header.cmdp, header.cmd_len);
  std::uint8_t* data = static_cast<std::uint8_t*>(header.dxferp);
  // A null buffer becomes an empty span whatever dxfer_len says.
  command.data = std::span<std::uint8_t>(data, data ? header.dxfer_len : 0);
  command.direction = header.dxfer_direction == SG_DXFER_FROM_DEV ? DataDirection::kIn
                      : header.dxfer_direction == SG_DXFER_TO_DEV ? DataDirection::kOut
                                                                  : DataDirection::kNone;
  // The header counts milliseconds, and the division drops the remainder: 1500 becomes 1 second.
  command.timeout_seconds = header.timeout / 1000;
  node.received.push_back(command.cdb[0]);
  ScsiResult result = ExecuteModel(node.unit, node.state, command);
  header.status = result.status;
  // The masked status is the SCSI status shifted right by one: CHECK CONDITION, 2, becomes 1.
  header.masked_status = static_cast<unsigned char>((result.status & 0x3E) >> 1);
  if (result.status == 2) {
    std::vector<std::uint8_t> sense =
        faults.descriptor_sense ? DescriptorSense(result.sense) : result.sense;
    // Sense is cut to the caller's buffer, and sb_len_wr reports the bytes really written.
    std::size_t written = std::min<std::size_t>(sense.size(), header.mx_sb_len);
    std::copy_n(sense.begin(), written, header.sbp);
    header.sb_len_wr = static_cast<unsigned char>(written);
    header.driver_status = 0x08;  // sense data present
  }
  // A 255-byte buffer that received 36 bytes leaves a residual of 219; an extra_residual of 4
  // makes it 223.
  int untransferred = static_cast<int>(command.data.size() - result.data_transferred);
  header.resid = untransferred + faults.extra_residual;
  header.info = result.status == 0 ? SG_INFO_OK : SG_INFO_CHECK;
  return 0;
}

HostTree WriteHostTree(const fs::path& root, const MachineDescription& simulated,
                       ModelSgDevices& nodes) {
  HostTree tree{root / "sys", root / "dev"};
  const fs::path& sysfs = tree.sysfs;
  fs::create_directories(tree.devices);
  fs::create_directories(sysfs / "bus/pci");
  fs::create_directories(sysfs / "bus/scsi/devices");
  fs::create_directories(sysfs / "class/scsi_host");
  int generic = 0;
  for (const PortDescription& port : simulated.ports) {
    const AdapterDescription& adapter = port.adapter;
    std::string version = adapter.driver_version;
    std::size_t dash = version.find('-');
    // "var_hi-4.1" splits into the proc_name "var_hi" and the module version "4.1". Without a dash
    // the port's driver names the host and no version file is written.
    std::string proc_name = dash == std::string::npos ? port.driver : version.substr(0, dash);
    if (dash != std::string::npos) {
      Write(sysfs / "module" / proc_name / "version", version.substr(dash + 1) + "\n");
    }
    // Each port gets a PCI address from its number plus one, with the 0x cut off: port 0 becomes
    // 0000:01:00.0.
    fs::path pci =
        sysfs / "devices/pci0000:00" / ("0000:" + Hex(port.number + 1, 2).substr(2) + ":00.0");
    Write(pci / "device", Hex(0x1000 | adapter.chip_id, 4) + "\n");
    Write(pci / "revision", Hex(adapter.chip_revision, 2) + "\n");
    // Only the length is tested: "var_hi" has six characters, while "varmini" has seven and gets
    // the 32-bit mask.
    bool wide = port.driver.size() == 6;  // var_hi: the 64-bit host bus
    Write(pci / "dma_mask_bits", wide ? "64\n" : "32\n");
    Link(pci / "subsystem", sysfs / "bus/pci");
    const std::string host = "host" + std::to_string(port.number);
    fs::path host_dir = pci / host;
    Write(host_dir / "scsi_host" / host / "proc_name", proc_name + "\n");
    Link(host_dir / "scsi_host" / host / "device", host_dir);
    Link(sysfs / "class/scsi_host" / host, host_dir / "scsi_host" / host);
    WriteAdapter(sysfs, port);
    for (const UnitDescription& unit : port.units) {
      if (unit.address.path != 0) continue;
      std::string target =
          std::to_string(port.number) + ":0:" + std::to_string(unit.address.target);
      std::string name = target + ":" + std::to_string(unit.address.lun);
      fs::path dir = host_dir / ("target" + target) / name;
      Write(dir / "type", std::to_string(PeripheralDeviceType(unit.kind)) + "\n");
      Write(dir / "vendor", Padded(unit.vendor, 8) + "\n");
      Write(dir / "model", Padded(unit.product, 16) + "\n");
      Write(dir / "rev", Padded(unit.revision, 4) + "\n");
      std::vector<std::uint8_t> inquiry = StandardInquiry(unit);
      Write(dir / "inquiry", std::string(inquiry.begin(), inquiry.end()));
      if (unit.serial) {
        // The four-byte page header: device type, page code 80h, a zero and the serial's length. A
        // 13-character serial gives a last byte of 0Dh.
        std::string page = {0, '\x80', 0, static_cast<char>(unit.serial->size())};
        Write(dir / "vpd_pg80", page + *unit.serial);
      }
      Link(sysfs / "bus/scsi/devices" / name, dir);
      // A unit without names stays visible in the tree but takes no sg number, so the numbers run
      // without gaps across the ports.
      if (unit.names.empty()) continue;
      std::string node = "sg" + std::to_string(generic++);
      fs::create_directories(dir / "scsi_generic" / node);
      Link(dir / "scsi_generic" / node / "device", dir);
      Link(sysfs / "class/scsi_generic" / node, dir / "scsi_generic" / node);
      // The file only makes the path exist; commands reach the unit because the same path string
      // is the key in nodes.
      Write(tree.devices / node, "");
      nodes.Add((tree.devices / node).string(), unit);
    }
  }
  return tree;
}

std::string ManyDisks(int ports, int disks) {
  std::ostringstream text;
  text << "drives = [\"C\"]\n";
  // Counts on across ports, which keeps the serial numbers and the PhysicalDrive names unique in
  // the whole machine.
  int drive = 1;
  for (int port = 0; port < ports; ++port) {
    text << "\n[[port]]\nnumber = " << port << "\ndriver = \"" << (port % 2 ? "var_hi" : "varmini")
         << "\"\n[port.adapter]\nchip_id = 0x8F\nchip_revision = 0x01\nport_value = 2\n"
         << "max_rate = 40\ndata_width = 16\ndriver_version = \"var_hi-4.1\"\n";
    for (int i = 0; i < disks; ++i) {
      // Four disks share a target, and targets from 7 up move by one: disk 27 is on target 6, disk
      // 28 on target 8 and disk 59 on target 15.
      int target = i / 4 < 7 ? i / 4 : i / 4 + 1;
      char serial[64];
      std::snprintf(serial, sizeof serial, "VW%02d%02d%02d%05d", port, target, i % 4, drive);
      text << "\n[[port.unit]]\ntarget = " << target << "\nlun = " << i % 4
           << "\nvendor = \"VARNELL\"\nproduct = \"VD-9100W\"\nrevision = \"4.00\"\nserial = \""
           << serial << "\"\nblocks = 17850000\nnames = [\"PhysicalDrive" << drive++
           << "\"]\nexceptions = { dexcpt = true, mrie = 0 }\npredict_from_sense = 3\n";
    }
  }
  return text.str();
}

std::string HostDescription(const HostTree& tree, const std::vector<unsigned>& hosts,
                            const std::string& switch_reporting) {
  std::string list = "\"all\"";
  if (!hosts.empty()) {
    list = "[";
    // A list longer than its opening bracket already has an entry and needs a comma: hosts 0 and 2
    // give [0, 2].
    for (unsigned host : hosts) list += (list.size() > 1 ? ", " : "") + std::to_string(host);
    list += "]";
  }
  // Text that starts with a bracket is already a TOML array and goes in as it is; a word such as
  // all gets quotes.
  std::string switching = switch_reporting.empty() || switch_reporting[0] == '['
                              ? switch_reporting
                              : "\"" + switch_reporting + "\"";
  return "drives = [\"C\"]\nsource = \"linux\"\n\n[linux]\nhosts = " + list +
         "\nswitch_reporting = " + switching + "\nsysfs = \"" + tree.sysfs.string() +
         "\"\ndevices = \"" + tree.devices.string() + "\"\n";
}

// A failure sets error_ and returns with description_ still empty, which is how Make knows that
// there is no host to build. The description is therefore assigned last, once the tree and nodes
// exist.
SimulatedHost::SimulatedHost(std::string_view simulated, const std::vector<unsigned>& hosts,
                             const std::string& switch_reporting) {
  auto parsed = ParseMachine(simulated, "simulated.toml");
  if (!parsed.ok()) {
    error_ = parsed.error();
    return;
  }
  if (folder_.path().empty()) {
    error_ = "no folder for the host's tree under /tmp";
    return;
  }
  simulated_ = parsed.value();
  tree_ = WriteHostTree(folder_.path(), simulated_, nodes_);
  description_ = HostDescription(tree_, hosts, switch_reporting);
}

// Keeps the constructor's error when there is no description. A failed build replaces error_, but
// a successful one does not clear it, so check the returned pointer first.
std::shared_ptr<Machine> SimulatedHost::Make() {
  if (description_.empty()) return nullptr;
  auto made = MakeMachine(description_, "host.toml");
  if (!made.ok()) {
    error_ = made.error();
    return nullptr;
  }
  return made.value();
}

// Builds the path just as WriteHostTree does, so it can be passed to Faults and Received. The
// number counts named units over all ports, not within one.
std::string SimulatedHost::Node(int number) const {
  return (tree_.devices / ("sg" + std::to_string(number))).string();
}

}  // namespace machine::testing
