// What the instrumentation and the dispatcher share, each defined once: the statuses a reply
// carries and the number of groups the component serves. The request codes and the offsets of
// the CiRequest and CiReply blocks are the DMI interface's own (dmi_blocks.h).
#pragma once

#include <cstdint>

#include "dmi_blocks.h"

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

// Groups 1 to 15.
constexpr std::int32_t NUMBER_OF_GROUPS = 15;
