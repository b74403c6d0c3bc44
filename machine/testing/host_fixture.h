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
#include "machine/machine.h"
#include "machine/scsi_model.h"
#include "tests/support/temporary_directory.h"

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

// A host made of a simulated machine, for one test or benchmark: its tree in a folder of its
// own, its nodes answering as the model while the object lives, and the description over them.
class SimulatedHost {
 public:
  // `simulated` is a machine description's text; hosts and switch_reporting as for
  // HostDescription.
  explicit SimulatedHost(std::string_view simulated, const std::vector<unsigned>& hosts = {},
                         const std::string& switch_reporting = "all");

  // A machine over the host, built from the description as the service builds it (a fresh
  // one each call, over the same nodes); null when the simulated description or the build
  // failed, and error() says why.
  std::shared_ptr<Machine> Make();
  const std::string& error() const { return error_; }

  const MachineDescription& simulated() const { return simulated_; }
  const HostTree& tree() const { return tree_; }
  ModelSgDevices& nodes() { return nodes_; }
  // The description with source = "linux" over the tree.
  const std::string& description() const { return description_; }
  // The generic node sgK's path.
  std::string Node(int number) const;

 private:
  ntorsa_testing::TemporaryDirectory folder_{"host"};
  ModelSgDevices nodes_;
  ScopedSgDevices in_place_{nodes_};
  MachineDescription simulated_;
  HostTree tree_;
  std::string description_;
  std::string error_;
};

}  // namespace machine::testing
