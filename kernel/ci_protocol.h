// What the instrumentation, the dispatcher and the Service Layer's blocks share, each defined
// once: the request codes, the statuses a reply carries, the number of groups the component
// serves, and the offsets of the CiRequest and CiReply blocks (32-bit little-endian words).
#pragma once

#include <cstdint>

// Statuses returned to the Service Layer; the dispatcher puts them into the CiReply unchanged.
constexpr std::uint32_t CI_STATUS_OK = 0;
constexpr std::uint32_t CI_STATUS_NOT_SETTABLE = 262;         // 0x106
constexpr std::uint32_t CI_STATUS_NO_SUCH_ROW = 266;          // 0x10A
constexpr std::uint32_t CI_STATUS_BAD_OBJECT_KIND = 268;      // 0x10C
constexpr std::uint32_t CI_STATUS_REPLY_FULL = 512;           // 0x200
constexpr std::uint32_t CI_STATUS_BAD_COMMAND = 514;          // 0x202
constexpr std::uint32_t CI_STATUS_NOT_READY = 65539;          // 0x10003
constexpr std::uint32_t CI_STATUS_NO_SUCH_GROUP = 65540;      // 0x10004
constexpr std::uint32_t CI_STATUS_NO_SUCH_SET_GROUP = 65545;  // 0x10009

// Request codes.
constexpr std::uint32_t GET_ATTRIBUTE = 768;
constexpr std::uint32_t SET_ATTRIBUTE = 769;
constexpr std::uint32_t RESERVE_ATTRIBUTE = 770;
constexpr std::uint32_t RELEASE_ATTRIBUTE = 771;
constexpr std::uint32_t GET_ROW = 772;
constexpr std::uint32_t GET_FIRST_ROW = 773;
constexpr std::uint32_t GET_NEXT_ROW = 774;

// Groups 1 to 15.
constexpr std::int32_t NUMBER_OF_GROUPS = 15;

constexpr std::uint32_t DMI_LEVEL_CHECK = 0x444D4931;

// CiRequest, as the Service Layer hands it to RequestCallback.
namespace ci_request {
constexpr std::uint32_t kCommand = 4;
constexpr std::uint32_t kReplyBuffer = 32;
constexpr std::uint32_t kSetItemCount = 36;
constexpr std::uint32_t kSetItemsOffset = 48;
constexpr std::uint32_t kReplySpace = 52;
constexpr std::uint32_t kReplyHeader = 56;
constexpr std::uint32_t kReplyCallback = 60;
constexpr std::uint32_t kEnvelopeSize = 64;  // what the dispatcher needs to read and reply
constexpr std::uint32_t kGroupId = 68;
constexpr std::uint32_t kKeyCount = 72;
constexpr std::uint32_t kKeyListOffset = 76;
constexpr std::uint32_t kAttributeId = 80;
constexpr std::uint32_t kGetSize = 84;  // a get request holds at least its fields up to here
constexpr std::uint32_t kSetSize = 52;  // a set request up to SetItemsOffset
// An entry of a request's key list holds the key value's offset at byte 8.
constexpr std::uint32_t kKeyEntryValueOffset = 8;
}  // namespace ci_request

// CiReply, the dispatcher's answer: LevelCheck, Request (the 32-bit handle of the CiRequest),
// Status.
namespace ci_reply {
constexpr std::uint32_t kLevelCheck = 0;
constexpr std::uint32_t kRequest = 4;
constexpr std::uint32_t kStatus = 8;
constexpr std::uint32_t kSize = 12;
}  // namespace ci_reply
