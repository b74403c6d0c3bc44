// The offsets of the blocks the Service Layer and the instrumentation exchange, pinned as plain
// numbers: the tests' own Service Layer builds requests with the same constants as the engine,
// so only this table catches a constant that has moved.
#include <gtest/gtest.h>

#include "ci/request_engine.h"
#include "kernel/ci_protocol.h"

namespace {

// One pinned number: the constant the engine is compiled with beside the literal it must equal.
struct Offset {
  const char* name;
  std::uint32_t constant;
  // Written out by hand from the block layout. Filling it in from the constant would make the
  // comparison true whatever the constant became.
  std::uint32_t expected;
};

const Offset kOffsets[] = {
    {"CiRequest.Command", ci_request::kCommand, 4},
    {"CiRequest.ReplyBuffer", ci_request::kReplyBuffer, 32},
    {"CiRequest.SetItemCount", ci_request::kSetItemCount, 36},
    {"CiRequest.SetItemsOffset", ci_request::kSetItemsOffset, 48},
    {"CiRequest.ReplySpace", ci_request::kReplySpace, 52},
    {"CiRequest.ReplyHeader", ci_request::kReplyHeader, 56},
    {"CiRequest.ReplyCallback", ci_request::kReplyCallback, 60},
    {"CiRequest.GroupId", ci_request::kGroupId, 68},
    {"CiRequest.KeyCount", ci_request::kKeyCount, 72},
    {"CiRequest.KeyListOffset", ci_request::kKeyListOffset, 76},
    {"CiRequest.AttributeId", ci_request::kAttributeId, 80},
    {"CiRequest key entry value offset", key_entry::kValueOffset, 8},
    {"CiReply.LevelCheck", ci_reply::kLevelCheck, 0},
    {"CiReply.Request", ci_reply::kRequest, 4},
    {"CiReply.Status", ci_reply::kStatus, 8},
    {"CiReply size", ci_reply::kSize, 12},
    {"RowReply.KeysFilled", row_reply::kKeysFilled, 4},
    {"RowReply.KeyListOffset", row_reply::kKeyListOffset, 8},
    {"RowReply.ValuesReturned", row_reply::kValuesReturned, 12},
    {"RowReply size", row_reply::kSize, 16},
    {"KeyEntry.AttributeId", key_entry::kAttributeId, 0},
    {"KeyEntry.DataType", key_entry::kDataType, 4},
    {"KeyEntry.ValueOffset", key_entry::kValueOffset, 8},
    {"KeyEntry size", key_entry::kSize, 12},
    {"ValueHeader.GroupId", value_header::kGroupId, 0},
    {"ValueHeader.AttributeId", value_header::kAttributeId, 4},
    {"ValueHeader.DataType", value_header::kDataType, 8},
    {"ValueHeader.ValueOffset", value_header::kValueOffset, 12},
    {"ValueHeader size", value_header::kSize, 16},
    {"SetItem.GroupId", set_item::kGroupId, 0},
    {"SetItem.KeyCount", set_item::kKeyCount, 4},
    {"SetItem.KeyListOffset", set_item::kKeyListOffset, 8},
    {"SetItem.AttributeId", set_item::kAttributeId, 12},
    {"SetItem.ValueOffset", set_item::kValueOffset, 16},
    {"SetItem size", set_item::kSize, 20},
};

TEST(BlockOffsets, AreTheServiceLayersOwn) {
  // EXPECT rather than ASSERT, so one run reports every constant that moved, each under its name.
  for (const Offset& offset : kOffsets) EXPECT_EQ(offset.constant, offset.expected) << offset.name;
  // Stands outside the table because it is a value stored in a block, not an offset into one.
  EXPECT_EQ(DMI_LEVEL_CHECK, 0x444D4931u);
}

}  // namespace
