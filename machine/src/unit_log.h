// What the machine tells the system log about its units as the service uses them: a device
// the first time it answers a standard INQUIRY, a disk whose failure reporting is switched on
// or off, and a failure a device starts (or stops) predicting. Only changes are logged, never
// each poll.
#pragma once

#include <atomic>

#include "machine/description.h"
#include "machine/transport.h"

namespace machine {

class UnitLog {
 public:
  // Looks at one command and its answer; safe from several threads.
  void Record(const UnitDescription& unit, const ScsiCommand& command, const ScsiResult& result);

 private:
  std::atomic<bool> reached_{false};
  std::atomic<bool> monitored_{false};
  std::atomic<bool> predicting_{false};
};

// "port 2 bus 0 target 1 lun 0"
std::string AddressText(const ScsiAddress& address);

}  // namespace machine
