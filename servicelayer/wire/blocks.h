// Where every field of the blocks exchanged with a DMI client lies: byte offsets from the
// start of each block, all fields 32-bit little-endian words. One definition, used by the
// client library (which reads command blocks and builds instrumentation requests) and by the
// daemon (which decodes event indications).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sl::blocks {

constexpr std::uint32_t kLevelCheck = 0x444D4931;            // "1IMD" in memory
constexpr std::uint32_t kIndicationLevelCheck = 0x444D3230;  // "02MD" in memory

// DmiCommandBlock: the 64-byte head every management command shares.
namespace command {
constexpr std::size_t kLevelCheck = 0;
constexpr std::size_t kCommand = 4;
constexpr std::size_t kCommandLength = 8;
constexpr std::size_t kMgmtHandle = 12;
constexpr std::size_t kCommandHandle = 16;
constexpr std::size_t kResponseBufferLength = 28;
constexpr std::size_t kResponseBuffer = 32;
constexpr std::size_t kRequestCount = 36;
constexpr std::size_t kStatus = 44;
constexpr std::size_t kHeadSize = 64;

constexpr std::uint32_t kRegisterMgmt = 256;
constexpr std::uint32_t kUnregisterMgmt = 257;
constexpr std::uint32_t kFindComponentByClass = 514;
constexpr std::uint32_t kRegisterCi = 1024;
constexpr std::uint32_t kUnregisterCi = 1025;
constexpr std::uint32_t kInstallComponent = 1026;

// REGISTER_MGMT.
constexpr std::size_t kCompletionCallback = 64;
constexpr std::size_t kSecondCallback = 68;
constexpr std::size_t kMgmtResponseHandle = 8;  // in the response buffer

// FIND_COMPONENT_BY_CLASS.
constexpr std::size_t kFindComponentId = 64;
constexpr std::size_t kClassStringOffset = 68;
constexpr std::size_t kFoundComponentId = 0;  // in the response buffer

// INSTALL_COMPONENT.
constexpr std::size_t kInstallComponentId = 64;
constexpr std::size_t kFileCount = 68;
constexpr std::size_t kFileType = 72;
constexpr std::size_t kFileDataOffset = 76;
constexpr std::uint32_t kFileTypeMifPath = 2;

// REGISTER_CI and UNREGISTER_CI.
constexpr std::size_t kCiComponentId = 64;
constexpr std::size_t kCiRequestCallback = 68;
constexpr std::size_t kCiSecondCallback = 72;
constexpr std::size_t kCiGroupCount = 76;
constexpr std::size_t kCiGroups = 80;  // GroupCount entries of 8 bytes: id, 0
constexpr std::size_t kCiGroupEntrySize = 8;
constexpr std::size_t kCiHandleResponse = 8;  // in the response buffer
constexpr std::size_t kUnregisterCiHandle = 64;
}  // namespace command

// CiRequest: what the instrumentation's RequestCallback receives.
namespace request {
constexpr std::size_t kLevelCheck = 0;
constexpr std::size_t kCommand = 4;
constexpr std::size_t kLength = 8;
constexpr std::size_t kReplyBuffer = 32;
constexpr std::size_t kSetItemCount = 36;
constexpr std::size_t kSetItemsOffset = 48;
constexpr std::size_t kReplySpace = 52;
constexpr std::size_t kReplyHeader = 56;
constexpr std::size_t kReplyCallback = 60;
constexpr std::size_t kComponentId = 64;
constexpr std::size_t kGroupId = 68;
constexpr std::size_t kKeyCount = 72;
constexpr std::size_t kKeyListOffset = 76;
constexpr std::size_t kAttributeId = 80;
constexpr std::size_t kHeadSize = 84;

constexpr std::uint32_t kGetAttribute = 768;
constexpr std::uint32_t kSetAttribute = 769;
constexpr std::uint32_t kReserveAttribute = 770;
constexpr std::uint32_t kReleaseAttribute = 771;
constexpr std::uint32_t kGetRow = 772;
constexpr std::uint32_t kGetFirstRow = 773;
constexpr std::uint32_t kGetNextRow = 774;

// A key list entry (12 bytes): attribute id, data type, offset of the value from the start of
// the request. The engine reads the offset at byte 8.
constexpr std::size_t kKeyEntryAttributeId = 0;
constexpr std::size_t kKeyEntryDataType = 4;
constexpr std::size_t kKeyEntryValueOffset = 8;
constexpr std::size_t kKeyEntrySize = 12;

// SetItem (20 bytes).
constexpr std::size_t kItemGroupId = 0;
constexpr std::size_t kItemKeyCount = 4;
constexpr std::size_t kItemKeyListOffset = 8;
constexpr std::size_t kItemAttributeId = 12;
constexpr std::size_t kItemValueOffset = 16;
constexpr std::size_t kSetItemSize = 20;
}  // namespace request

// The reply buffer of a get-row exchange starts with a RowReply; its KeyEntry slots follow.
namespace row_reply {
constexpr std::size_t kKeysFilled = 4;
constexpr std::size_t kKeyListOffset = 8;
constexpr std::size_t kValuesReturned = 12;
constexpr std::size_t kSize = 16;
// KeyEntry (12 bytes): attribute id, data type, offset of the value in the reply buffer.
constexpr std::size_t kKeyEntryAttributeId = 0;
constexpr std::size_t kKeyEntryDataType = 4;
constexpr std::size_t kKeyEntryValueOffset = 8;
constexpr std::size_t kKeyEntrySize = 12;
}  // namespace row_reply

// ValueHeader (16 bytes), where a request's ReplyHeader points.
namespace value_header {
constexpr std::size_t kGroupId = 0;
constexpr std::size_t kAttributeId = 4;
constexpr std::size_t kDataType = 8;
constexpr std::size_t kValueOffset = 12;
constexpr std::size_t kSize = 16;
}  // namespace value_header

// CiReply (12 bytes), handed to the request's ReplyCallback.
namespace reply {
constexpr std::size_t kLevelCheck = 0;
constexpr std::size_t kRequest = 4;
constexpr std::size_t kStatus = 8;
constexpr std::size_t kSize = 12;
}  // namespace reply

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
