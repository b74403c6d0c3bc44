// The host's SCSI hosts and devices, read from sysfs, as the ports and logical units of a
// machine: each selected host one adapter of the maker's, each device at its target and LUN.
#pragma once

#include <string>
#include <vector>

#include "machine/description.h"
#include "machine/host_scsi.h"

namespace machine {

struct HostTopology {
  std::vector<PortDescription> ports;      // by host number
  std::vector<std::string> not_presented;  // hosts and devices left out, each with the reason
};

// Never fails: a host without SCSI support has no hosts; what cannot be read is left out
// and named.
HostTopology ReadHostTopology(const HostSourceOptions& options, const std::vector<char>& drives);

// The adapter information of one host, from its PCI function, its SPI transport attributes
// and its driver module.
AdapterDescription ReadHostAdapter(const std::string& sysfs_root, unsigned host,
                                   const std::string& proc_name);

}  // namespace machine
