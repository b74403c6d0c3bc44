// The blocks exchanged with a DMI client as the daemon reads them: every block lies as the DMI
// interface defines it (dmi_blocks.h); here, the bounds of an event indication dmisl takes and
// the length of a value in a reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dmi_blocks.h"

namespace sl::blocks {

// EventIndication as dmisl reads it: the interface's layout (dmi_blocks.h) and the bounds of
// what the daemon takes.
namespace indication {
using namespace ::indication_block;
constexpr std::size_t kMinimumLength = kHeadSize;
constexpr std::size_t kMaximumLength = 64 * 1024;
}  // namespace indication

// The length of a value of a DMI data type as it lies in a reply, given the bytes that start
// at the value (a string's length comes from its count). 0 when unknown or not available.
std::size_t ValueLength(std::uint32_t data_type, const std::uint8_t* value, std::size_t available);

}  // namespace sl::blocks
