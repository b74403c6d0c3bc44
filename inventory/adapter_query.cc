/*
 * Builds the request block for an adapter query and takes the driver's data back out of the same
 * block. The Length field serves both ways: it offers the size of the data area going out and
 * tells how much was returned coming back.
 */
#include "inventory/adapter_query.h"

#include <algorithm>
#include <cstring>

#include "kernel/byte_fields.h"

namespace aq = adapter_query;
namespace srb = srb_io_control;

void BuildAdapterQuery(AdapterQueryRequest& request) {
  request.fill(0);
  bytes::PutLe32(request, srb::kHeaderLength, aq::kHeaderLength);
  std::memcpy(request.data() + srb::kSignature, aq::kSignature, std::strlen(aq::kSignature));
  bytes::PutLe32(request, srb::kTimeout, aq::kTimeoutSeconds);
  bytes::PutLe32(request, srb::kControlCode, aq::kControlCode);
  bytes::PutLe32(request, srb::kLength, static_cast<std::uint32_t>(aq::kDataSize));
}

std::size_t CopyAdapterReply(const AdapterQueryRequest& request,
                             std::span<std::uint8_t, ADAPTER_INFO_SIZE> info) {
  std::fill(info.begin(), info.end(), 0);
  const std::uint32_t length = bytes::GetLe32(request, srb::kLength).value_or(0);
  // A returned Length of 200 is cut to info's 124 bytes; 60 copies 60.
  const std::size_t count = std::min<std::size_t>({length, aq::kDataSize, info.size()});
  std::copy_n(request.begin() + aq::kDataOffset, count, info.begin());
  return count;
}

std::string ScsiPortPath(std::uint8_t port_number) {
  return "\\\\.\\Scsi" + std::to_string(port_number) + ":";
}
