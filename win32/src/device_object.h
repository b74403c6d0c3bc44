// An open device of the machine: a SCSI port (\\.\ScsiN:) or a DOS device name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "handle_table.h"
#include "machine/machine.h"
#include "win32/fileio.h"

namespace win32 {

class DeviceObject : public KernelObject {
 public:
  enum class Kind { kPort, kUnit, kOther };

  DeviceObject(std::shared_ptr<machine::Machine> owner, Kind kind, DWORD access)
      : owner_(std::move(owner)), kind_(kind), access_(access) {}

  Kind kind() const { return kind_; }
  bool Allows(DWORD rights) const { return (access_ & rights) == rights; }
  machine::Machine& machine() const { return *owner_; }

  const machine::PortDescription* port = nullptr;  // kPort
  machine::Unit* unit = nullptr;                   // kUnit

 private:
  std::shared_ptr<machine::Machine> owner_;  // keeps the machine alive while the handle is open
  Kind kind_;
  DWORD access_;
};

// The I/O controls, each with its buffers as the caller passed them. Each returns 0 or a
// Windows error; *returned is set on success.
DWORD ScsiPassThrough(const DeviceObject& device, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out, DWORD& returned);
DWORD ScsiMiniport(const DeviceObject& device, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out, DWORD& returned);

}  // namespace win32
