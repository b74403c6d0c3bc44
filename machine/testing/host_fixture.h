// A host's SCSI devices made from a simulated machine, for the host source's tests and
// benchmarks: a sysfs tree written under a folder of the test's own, and generic nodes whose
// SG_IO is answered by the simulated SCSI model, with the faults a test asks for.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/description.h"
#include "machine/host_scsi.h"
#include "machine/scsi_model.h"

namespace machine::testing {

// What a node does instead of answering as the model would.
struct NodeFaults {
  int open_error = 0;                // errno of every open
  int io_error = 0;                  // errno of SG_IO ...
  int io_error_count = -1;           // ... this many times (-1: always)
  unsigned short host_status = 0;    // set on every command, nothing reaches the model
  unsigned short driver_status = 0;  // likewise
  bool descriptor_sense = false;     // sense data in descriptor format (72h)
  int extra_residual = 0;            // resid reported beyond what the model left untransferred
};

class ModelSgDevices : public SgDevices {
 public:
  void Add(const std::string& path, const UnitDescription& unit);
  NodeFaults& Faults(const std::string& path);  // for a path added before

  int Open(const std::string& path) override;
  int Io(int fd, sg_io_hdr& header) override;
  void Close(int fd) override;

  // The operation codes that reached the model through a node, in order.
  std::vector<std::uint8_t> Received(const std::string& path);
  int open_descriptors();

 private:
  struct Node {
    UnitDescription unit;
    UnitState state;
    NodeFaults faults;
    std::vector<std::uint8_t> received;
  };
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;  // guarded by mutex_
  std::map<int, Node*> open_;                           // guarded by mutex_
  int next_fd_ = 1000;                                  // guarded by mutex_
};

struct HostTree {
  std::filesystem::path sysfs;
  std::filesystem::path devices;
};

// Writes <root>/sys and <root>/dev for the ports of a simulated machine, each port a SCSI
// host of its number, each unit of bus 0 a device at H:0:T:L; a unit with a DOS name gets a
// generic node sgK (K counting them in description order), added to nodes.
HostTree WriteHostTree(const std::filesystem::path& root, const MachineDescription& simulated,
                       ModelSgDevices& nodes);

// A simulated machine of ports adapters with disks disks each (at most 60), on targets 0 to
// 15 but the initiator's 7, four LUNs each; every disk has a serial number and predicts its
// failure from the third REQUEST SENSE once reporting is on.
std::string ManyDisks(int ports, int disks);

// A description with source = "linux" over the tree; hosts "all" when none are given.
std::string HostDescription(const HostTree& tree, const std::vector<unsigned>& hosts = {},
                            const std::string& switch_reporting = "all");

}  // namespace machine::testing
