// Where a logical unit's SCSI commands go: a simulated device model or a real target.
// The pass-through I/O control hands each command to the unit's transport.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace machine {

enum class DataDirection { kNone, kIn, kOut };

struct ScsiCommand {
  std::span<const std::uint8_t> cdb;
  DataDirection direction = DataDirection::kNone;
  // kIn: room for the data the device returns; kOut: the data sent. Its size is the
  // pass-through's DataTransferLength.
  std::span<std::uint8_t> data;
  std::uint32_t timeout_seconds = 0;
};

struct ScsiResult {
  // False when the command never completed (target gone, time-out): DeviceIoControl fails.
  bool delivered = true;
  std::uint8_t status = 0;             // SCSI status byte: 0 GOOD, 2 CHECK CONDITION, 8 BUSY
  std::vector<std::uint8_t> sense;     // fixed-format sense data after CHECK CONDITION
  std::uint32_t data_transferred = 0;  // bytes actually moved (data.size() less the residual)
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual ScsiResult Execute(const ScsiCommand& command) = 0;
  // False when opening the device must fail now (a device that vanished, a target that is
  // unreachable and has no session).
  virtual bool Available() { return true; }
  // After Available() said false: the Windows error the open fails with, or 0 for the
  // unit's vanish_error.
  virtual std::uint32_t OpenFailure() const { return 0; }
  // The trouble the transport last met, as it said it; empty when all is well.
  virtual std::string Trouble() const { return ""; }
};

}  // namespace machine
