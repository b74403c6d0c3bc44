// The adapter information request to the maker's miniport drivers: an SRB_IO_CONTROL header
// followed by the data area the driver fills with the AdapterInfo block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kernel/scsi_table.h"
#include "win32/ntddscsi.h"

namespace adapter_query {
constexpr std::uint32_t kHeaderLength = srb_io_control::kSize;  // 28
constexpr char kSignature[] = "4.00";
constexpr std::uint32_t kTimeoutSeconds = 2;
constexpr std::uint32_t kControlCode = 0x80444D49;
constexpr std::size_t kDataOffset = srb_io_control::kSize;
constexpr std::size_t kDataSize = 512;
constexpr std::size_t kRequestSize = kDataOffset + kDataSize;  // 540
}  // namespace adapter_query

using AdapterQueryRequest = std::array<std::uint8_t, adapter_query::kRequestSize>;

// The request as sent: the header filled, ReturnCode and the data area zero.
void BuildAdapterQuery(AdapterQueryRequest& request);

// Copies the reply's data into info: the returned Length bytes, but never more than the data
// area holds nor more than the 124 bytes the entry keeps. The rest of info is zeroed. Returns
// the number of bytes copied.
std::size_t CopyAdapterReply(const AdapterQueryRequest& request,
                             std::span<std::uint8_t, ADAPTER_INFO_SIZE> info);

// "\\.\Scsi<port>:", the port driver's device for a SCSI port number.
std::string ScsiPortPath(std::uint8_t port_number);
