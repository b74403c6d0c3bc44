// A logical unit that is a device of the host: every command through SG_IO on its generic
// node, and only the commands of the inventory and the failure watch.
#pragma once

#include <memory>

#include "machine/description.h"
#include "machine/transport.h"

namespace machine {

// The linux SG_IO status words the mapping reads; the kernel's published values.
namespace sg_status {
constexpr unsigned short kHostOk = 0x00;
constexpr unsigned short kHostNoConnect = 0x01;  // selection time-out: nobody answered
constexpr unsigned short kHostBusBusy = 0x02;
constexpr unsigned short kHostTimeOut = 0x03;
constexpr unsigned short kHostBadTarget = 0x04;
constexpr unsigned short kDriverMask = 0x0F;  // the high nibble holds the driver's suggestion
constexpr unsigned short kDriverTimeOut = 0x06;
constexpr unsigned short kDriverSense = 0x08;  // sense data is in the buffer
}  // namespace sg_status

// Windows' errors for opens that fail.
constexpr std::uint32_t kErrorAccessDenied = 5;

std::unique_ptr<Transport> MakeHostTransport(const UnitDescription& unit);

}  // namespace machine
