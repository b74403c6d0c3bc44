// IOCTL_SCSI_MINIPORT on a port device: the maker's drivers answer their adapter information
// request; every other request, and every other driver, refuses.
#include <algorithm>
#include <array>
#include <cstring>

#include "device_object.h"
#include "machine/bytes.h"
#include "win32/ntddscsi.h"

namespace win32 {
namespace {

namespace srb = srb_io_control;
using machine::bytes::GetLe32;
using machine::bytes::PutLe32;

constexpr std::array<std::uint8_t, 8> kSignature = {'4', '.', '0', '0', 0, 0, 0, 0};
constexpr std::uint32_t kAdapterInformation = 0x80444D49;

}  // namespace

DWORD ScsiMiniport(const DeviceObject& device, std::span<const std::uint8_t> in,
                   std::span<std::uint8_t> out, DWORD& returned) {
  if (device.kind() != DeviceObject::Kind::kPort) return ERROR_INVALID_FUNCTION;
  if (in.size() < srb::kSize || out.size() < srb::kSize) return ERROR_INVALID_PARAMETER;
  std::array<std::uint8_t, srb::kSize> header;
  std::copy_n(in.begin(), srb::kSize, header.begin());
  std::uint64_t room = GetLe32(header, srb::kLength);
  // The request and its data area must fit the buffers as the I/O manager sees them.
  if (GetLe32(header, srb::kHeaderLength) != srb::kSize ||
      srb::kSize + room > std::max(in.size(), out.size())) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!device.Allows(GENERIC_READ | GENERIC_WRITE)) return ERROR_ACCESS_DENIED;
  if (!machine::IsMakersDriver(device.port->driver)) return ERROR_INVALID_FUNCTION;
  if (!std::equal(kSignature.begin(), kSignature.end(), header.begin() + srb::kSignature) ||
      GetLe32(header, srb::kControlCode) != kAdapterInformation) {
    return ERROR_INVALID_FUNCTION;  // not a request this driver knows
  }
  const machine::AdapterDescription& adapter = device.port->adapter;
  if (adapter.error != 0) return adapter.error;

  machine::AdapterReply reply = machine::AdapterInformation(adapter);
  std::uint64_t writable = std::min<std::uint64_t>(room, out.size() - srb::kSize);
  if (reply.data.size() > writable) return ERROR_INVALID_PARAMETER;
  PutLe32(header, srb::kReturnCode, 0);
  PutLe32(header, srb::kLength, reply.length);
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(reply.data.begin(), reply.data.end(), out.begin() + srb::kSize);
  returned = static_cast<DWORD>(srb::kSize + reply.data.size());
  return ERROR_SUCCESS;
}

}  // namespace win32
