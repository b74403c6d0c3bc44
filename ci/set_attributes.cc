// Set, reserve and release: each item goes through its attribute's Check and Validate, and
// through Commit only for a set, so a reserve or a release changes nothing.
#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/request_engine.h"
#include "kernel/service_state.h"

namespace {

// Resolves item number index of the request; false when any of its offsets leaves the block.
bool ReadSetItem(const BlockView& block, std::uint64_t item, std::uint32_t command,
                 SetRequest* out) {
  std::uint32_t group = 0, key_count = 0, key_list = 0, attribute = 0, value_offset = 0;
  if (!block.Contains(item, set_item::kSize) || !block.Read32(item + set_item::kGroupId, &group) ||
      !block.Read32(item + set_item::kKeyCount, &key_count) ||
      !block.Read32(item + set_item::kKeyListOffset, &key_list) ||
      !block.Read32(item + set_item::kAttributeId, &attribute) ||
      !block.Read32(item + set_item::kValueOffset, &value_offset)) {
    return false;
  }
  std::uint32_t key = 0;
  if (key_count != 0) {
    std::uint32_t key_value_offset = 0;
    if (!block.Read32(std::uint64_t{key_list} + key_entry::kValueOffset, &key_value_offset) ||
        !block.Read32(key_value_offset, &key)) {
      return false;
    }
  }
  // Every settable attribute is a 32-bit integer.
  if (!block.Contains(value_offset, 4)) return false;
  *out = SetRequest{static_cast<std::int32_t>(group), key, static_cast<std::int32_t>(attribute),
                    command, block.base() + value_offset};
  return true;
}

}  // namespace

std::uint32_t SetAttributes(CiContext* context, std::uint8_t* request) {
  const BlockView block = BlockView::Of(request);
  std::uint32_t command = 0, item_count = 0, items_offset = 0;
  if (!block.Contains(0, ci_request::kSetSize) || !block.Read32(ci_request::kCommand, &command) ||
      !block.Read32(ci_request::kSetItemCount, &item_count) ||
      !block.Read32(ci_request::kSetItemsOffset, &items_offset)) {
    return CI_STATUS_BAD_COMMAND;
  }
  if (context->Instances == nullptr) return CI_STATUS_NOT_READY;
  // No rollback across items: a failing item ends the walk and earlier commits stay.
  std::uint32_t status = CI_STATUS_OK;
  const std::int32_t count = static_cast<std::int32_t>(item_count);
  for (std::int32_t index = 0; index < count && status == CI_STATUS_OK; ++index) {
    SetRequest item{};
    const std::uint64_t item_offset =
        std::uint64_t{items_offset} + static_cast<std::uint64_t>(index) * set_item::kSize;
    if (!ReadSetItem(block, item_offset, command, &item)) return CI_STATUS_BAD_COMMAND;
    status = ApplySetting(context, &item);
  }
  return status;
}

std::uint32_t ApplySetting(CiContext* context, const SetRequest* request) {
  if (request->GroupId > context->NumberOfGroups || request->GroupId < 1) {
    return CI_STATUS_NO_SUCH_SET_GROUP;
  }
  // A negative attribute id would index before the table's first row.
  if (request->GroupId != PREDICTION_CONTROL_GROUP ||
      request->AttributeId > context->NumberOfSettable || request->AttributeId < 0 ||
      context->SettableTable == nullptr) {
    return CI_STATUS_NOT_SETTABLE;
  }
  const SettableAttribute& attribute = context->SettableTable[request->AttributeId];
  if (attribute.Check == nullptr) return CI_STATUS_NOT_SETTABLE;
  std::uint32_t status = attribute.Check(context, request);
  if (status == CI_STATUS_OK && attribute.Validate != nullptr) {
    status = attribute.Validate(context, request);
  }
  if (status == CI_STATUS_OK && request->Command == SET_ATTRIBUTE && attribute.Commit != nullptr) {
    status = attribute.Commit(context, request);
  }
  return status;
}
