// The host's own SCSI devices as the machine: the topology read from sysfs, each SCSI host
// presented as one of the maker's adapters, and every command sent through the SCSI generic
// driver (SG_IO on /dev/sgN).
#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace machine {

// H:C:T:L, the kernel's name of a SCSI device.
struct HostAddress {
  unsigned host = 0;
  unsigned channel = 0;
  unsigned target = 0;
  std::uint64_t lun = 0;
  friend bool operator==(const HostAddress&, const HostAddress&) = default;
};
std::string HostAddressText(const HostAddress& address);  // "1:0:2:0"
std::optional<HostAddress> ParseHostAddress(std::string_view text);

// The [host] table of a description with source = "linux".
struct HostSourceOptions {
  std::string sysfs_root = "/sys";
  std::string device_root = "/dev";
  bool all_hosts = true;
  std::vector<unsigned> hosts;  // when not all_hosts, in the order given
  // Devices whose informational-exceptions page the machine may change with MODE SELECT.
  bool switch_all = false;
  std::vector<HostAddress> switch_reporting;
};

// A logical unit that is a device of the host.
struct HostDevice {
  HostAddress address;
  std::string sg_path;    // "/dev/sg3"; empty: the kernel gave the device no generic node
  std::string sysfs_dir;  // its directory under <sysfs>/bus/scsi/devices
  std::string sysfs_root;
  bool may_switch_reporting = false;
};

// The platform edge of the host source: open(2), ioctl(SG_IO) and close(2) of a generic
// node. Tests put a fake in place that answers from the simulated SCSI model.
class SgDevices {
 public:
  virtual ~SgDevices() = default;
  // open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC): a descriptor, or -errno.
  virtual int Open(const std::string& path) = 0;
  // ioctl(fd, SG_IO, header): 0, or -errno.
  virtual int Io(int fd, sg_io_hdr& header) = 0;
  virtual void Close(int fd) = 0;
};

// The kernel's calls.
SgDevices& KernelSgDevices();
// The calls the host source uses: the kernel's unless a test put others in place.
SgDevices& CurrentSgDevices();

// Puts other calls in place for a scope (tests, benchmarks); not to be nested across threads.
class ScopedSgDevices {
 public:
  explicit ScopedSgDevices(SgDevices& devices);
  ~ScopedSgDevices();
  ScopedSgDevices(const ScopedSgDevices&) = delete;
  ScopedSgDevices& operator=(const ScopedSgDevices&) = delete;

 private:
  SgDevices* previous_;
};

}  // namespace machine
