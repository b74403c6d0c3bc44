// The blocks exchanged with a DMI client as the daemon reads them: the command blocks, the
// CiRequest and its reply buffer lie as the DMI interface defines them (dmi_blocks.h); here,
// the event indication as dmisl decodes it, and the length of a value in a reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dmi_blocks.h"

namespace sl::blocks {

constexpr std::uint32_t kIndicationLevelCheck = 0x444D3230;  // "02MD" in memory

// EventIndication: the head, then an event body with rows of one event group.
namespace indication {
constexpr std::size_t kLevelCheck = 0;
constexpr std::size_t kLength = 8;
constexpr std::size_t kComponentId = 12;
constexpr std::size_t kCompletionRoutine = 44;
constexpr std::size_t kBodyOffset = 48;
constexpr std::size_t kMinimumLength = 52;
constexpr std::size_t kMaximumLength = 64 * 1024;
// Inside the body, from the body's start.
constexpr std::size_t kBodyComponentId = 4;
constexpr std::size_t kBodyClassStringOffset = 8;  // from the start of the block
constexpr std::size_t kBodyRowCount = 12;
constexpr std::size_t kBodyRowTableOffset = 16;  // from the start of the block
// A row, at the offset its row table entry gives.
constexpr std::size_t kRowGroupId = 0;
constexpr std::size_t kRowKeyCount = 4;
constexpr std::size_t kRowKeyListOffset = 8;
constexpr std::size_t kRowAttributeCount = 12;
constexpr std::size_t kRowAttributes = 16;
// An attribute entry: group id, attribute id, data type, offset of the value.
constexpr std::size_t kEntryGroupId = 0;
constexpr std::size_t kEntryAttributeId = 4;
constexpr std::size_t kEntryDataType = 8;
constexpr std::size_t kEntryValueOffset = 12;
constexpr std::size_t kEntrySize = 16;
}  // namespace indication

// The length of a value of a DMI data type as it lies in a reply, given the bytes that start
// at the value (a string's length comes from its count). 0 when unknown or not available.
std::size_t ValueLength(std::uint32_t data_type, const std::uint8_t* value, std::size_t available);

}  // namespace sl::blocks
