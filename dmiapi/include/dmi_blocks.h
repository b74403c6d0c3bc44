// Where every field of the blocks that cross the DMI interface lies: the command blocks a
// manager or an instrumentation hands DmiInvoke, the CiRequest the Service Layer hands an
// instrumentation's RequestCallback, its reply buffer's RowReply, KeyEntry and ValueHeader,
// its SetItems, the CiReply that answers it, and the EventIndication an instrumentation hands
// DmiIndicate. Byte offsets from the start of each block,
// every field a 32-bit little-endian word. The one definition: the service that sends and
// answers these blocks, the client library that reads and builds them, and the daemon behind
// it all read them here.
#pragma once

#include <cstdint>

constexpr std::uint32_t DMI_LEVEL_CHECK = 0x444D4931;  // bytes 31 49 4D 44 in memory
constexpr std::uint32_t DMI_INDICATION_LEVEL_CHECK = 0x444D3230;  // bytes 30 32 4D 44

// Management command codes.
constexpr std::uint32_t REGISTER_MGMT = 256;
constexpr std::uint32_t UNREGISTER_MGMT = 257;
constexpr std::uint32_t FIND_COMPONENT_BY_CLASS = 514;
constexpr std::uint32_t REGISTER_CI = 1024;
constexpr std::uint32_t UNREGISTER_CI = 1025;
constexpr std::uint32_t INSTALL_COMPONENT = 1026;

// Request codes of a CiRequest.
constexpr std::uint32_t GET_ATTRIBUTE = 768;
constexpr std::uint32_t SET_ATTRIBUTE = 769;
constexpr std::uint32_t RESERVE_ATTRIBUTE = 770;
constexpr std::uint32_t RELEASE_ATTRIBUTE = 771;
constexpr std::uint32_t GET_ROW = 772;
constexpr std::uint32_t GET_FIRST_ROW = 773;
constexpr std::uint32_t GET_NEXT_ROW = 774;

// DmiCommandBlock: the head every management command shares.
namespace command_head {
constexpr std::uint32_t kLevelCheck = 0;
constexpr std::uint32_t kCommand = 4;
constexpr std::uint32_t kCommandLength = 8;
constexpr std::uint32_t kMgmtHandle = 12;
constexpr std::uint32_t kCommandHandle = 16;
constexpr std::uint32_t kResponseBufferLength = 28;
constexpr std::uint32_t kResponseBuffer = 32;
constexpr std::uint32_t kRequestCount = 36;
constexpr std::uint32_t kStatus = 44;
constexpr std::uint32_t kSize = 64;
}  // namespace command_head

// REGISTER_MGMT; UNREGISTER_MGMT is the same size.
namespace register_mgmt_block {
constexpr std::uint32_t kCompletionCallback = 64;
constexpr std::uint32_t kNoOpCallback = 68;
constexpr std::uint32_t kSize = 72;
constexpr std::uint32_t kManagementHandleInResponse = 8;
}  // namespace register_mgmt_block

namespace find_component_block {
constexpr std::uint32_t kComponentId = 64;
constexpr std::uint32_t kClassStringOffset = 68;
constexpr std::uint32_t kCleared = 80;
constexpr std::uint32_t kClassString = 80;  // CountedString: count, characters, NUL
constexpr std::uint32_t kComponentIdInResponse = 0;
}  // namespace find_component_block

namespace install_component_block {
constexpr std::uint32_t kComponentId = 64;
constexpr std::uint32_t kFileCount = 68;
constexpr std::uint32_t kFileType = 72;
constexpr std::uint32_t kFileDataOffset = 76;
constexpr std::uint32_t kCleared = 80;
constexpr std::uint32_t kFileData = 80;  // CountedString: the MIF path
constexpr std::uint32_t kMifPathFileType = 2;
}  // namespace install_component_block

namespace register_ci_block {
constexpr std::uint32_t kComponentId = 64;
constexpr std::uint32_t kRequestCallback = 68;
constexpr std::uint32_t kSecondCallback = 72;
constexpr std::uint32_t kGroupCount = 76;
constexpr std::uint32_t kGroups = 80;  // GroupId, then 0, for each group
constexpr std::uint32_t kGroupEntrySize = 8;
constexpr std::uint32_t kFixedSize = 88;
constexpr std::uint32_t kCiHandleInResponse = 8;
}  // namespace register_ci_block

namespace unregister_ci_block {
constexpr std::uint32_t kCiHandle = 64;
constexpr std::uint32_t kSize = 88;
}  // namespace unregister_ci_block

// CiRequest, as the Service Layer hands it to RequestCallback.
namespace ci_request {
constexpr std::uint32_t kLevelCheck = 0;
constexpr std::uint32_t kCommand = 4;
constexpr std::uint32_t kLength = 8;
constexpr std::uint32_t kReplyBuffer = 32;
constexpr std::uint32_t kSetItemCount = 36;
constexpr std::uint32_t kSetItemsOffset = 48;
constexpr std::uint32_t kReplySpace = 52;
constexpr std::uint32_t kReplyHeader = 56;
constexpr std::uint32_t kReplyCallback = 60;
constexpr std::uint32_t kEnvelopeSize = 64;  // what the dispatcher needs to read and reply
constexpr std::uint32_t kComponentId = 64;
constexpr std::uint32_t kGroupId = 68;
constexpr std::uint32_t kKeyCount = 72;
constexpr std::uint32_t kKeyListOffset = 76;
constexpr std::uint32_t kAttributeId = 80;
constexpr std::uint32_t kGetSize = 84;  // a get request holds at least its fields up to here
constexpr std::uint32_t kSetSize = 52;  // a set request up to SetItemsOffset
}  // namespace ci_request

// RowReply, the head of the reply buffer during a get-row exchange; its KeyEntry slots
// follow at KeyListOffset.
namespace row_reply {
constexpr std::uint32_t kKeysFilled = 4;
constexpr std::uint32_t kKeyListOffset = 8;
constexpr std::uint32_t kValuesReturned = 12;
constexpr std::uint32_t kSize = 16;
}  // namespace row_reply

// KeyEntry (12 bytes), of a request's key list or a RowReply's slots: the value's offset is
// from the start of the block that holds the list.
namespace key_entry {
constexpr std::uint32_t kAttributeId = 0;
constexpr std::uint32_t kDataType = 4;
constexpr std::uint32_t kValueOffset = 8;
constexpr std::uint32_t kSize = 12;
}  // namespace key_entry

// ValueHeader (16 bytes), where a request's ReplyHeader points.
namespace value_header {
constexpr std::uint32_t kGroupId = 0;
constexpr std::uint32_t kAttributeId = 4;
constexpr std::uint32_t kDataType = 8;
constexpr std::uint32_t kValueOffset = 12;
constexpr std::uint32_t kSize = 16;
}  // namespace value_header

// SetItem (20 bytes), SetItemCount of them at SetItemsOffset.
namespace set_item {
constexpr std::uint32_t kGroupId = 0;
constexpr std::uint32_t kKeyCount = 4;
constexpr std::uint32_t kKeyListOffset = 8;
constexpr std::uint32_t kAttributeId = 12;
constexpr std::uint32_t kValueOffset = 16;
constexpr std::uint32_t kSize = 20;
}  // namespace set_item

// CiReply, handed to the request's ReplyCallback: LevelCheck, Request (the 32-bit handle of
// the CiRequest), Status.
namespace ci_reply {
constexpr std::uint32_t kLevelCheck = 0;
constexpr std::uint32_t kRequest = 4;
constexpr std::uint32_t kStatus = 8;
constexpr std::uint32_t kSize = 12;
}  // namespace ci_reply

// EventIndication: the head, then an event body with rows of one event group. Every reference
// inside the block is an offset from the block's start.
namespace indication_block {
constexpr std::uint32_t kLevelCheck = 0;
constexpr std::uint32_t kLength = 8;
constexpr std::uint32_t kComponentId = 12;
constexpr std::uint32_t kCompletionRoutine = 44;
constexpr std::uint32_t kBodyOffset = 48;
constexpr std::uint32_t kHeadSize = 52;
// Inside the body, from the body's start.
constexpr std::uint32_t kBodyComponentId = 4;
constexpr std::uint32_t kBodyClassStringOffset = 8;
constexpr std::uint32_t kBodyRowCount = 12;
constexpr std::uint32_t kBodyRowTableOffset = 16;
// A row, at the offset its row table entry gives.
constexpr std::uint32_t kRowGroupId = 0;
constexpr std::uint32_t kRowKeyCount = 4;
constexpr std::uint32_t kRowKeyListOffset = 8;
constexpr std::uint32_t kRowAttributeCount = 12;
constexpr std::uint32_t kRowAttributes = 16;
// An attribute entry: group id, attribute id, data type, offset of the value.
constexpr std::uint32_t kEntryGroupId = 0;
constexpr std::uint32_t kEntryAttributeId = 4;
constexpr std::uint32_t kEntryDataType = 8;
constexpr std::uint32_t kEntryValueOffset = 12;
constexpr std::uint32_t kEntrySize = 16;
}  // namespace indication_block
