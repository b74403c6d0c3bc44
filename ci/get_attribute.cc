// Get attribute and get row: one attribute per request, answered from a one-row cache that
// the group's row handler fills.
#include <cstring>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/request_engine.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"

namespace {

// The Service Layer names blocks by 32-bit handles; resolve one to the view of its block.
BlockView ResolveBlock(std::uint32_t handle) {
  return BlockView::Of(static_cast<std::uint8_t*>(Platform().DmiAddressOf(handle)));
}

// The registry and the row cache are allocated at start-up; without them nothing can answer.
bool HasRecords(const CiContext* context) {
  return context->Instances != nullptr && context->RowCache != nullptr;
}

bool GroupInRange(const CiContext* context, std::int32_t group) {
  // Row 0 of the group table is empty, so group 0 and below are refused like those above.
  return group >= 1 && group <= context->NumberOfGroups && context->GroupTable != nullptr;
}

// Fields common to both get commands.
bool ReadAttributeRequest(const BlockView& request, AttributeRequest* out) {
  std::uint32_t group = 0, attribute = 0, space = 0, reply = 0, header = 0;
  if (!request.Read32(ci_request::kGroupId, &group) ||
      !request.Read32(ci_request::kAttributeId, &attribute) ||
      !request.Read32(ci_request::kReplySpace, &space) ||
      !request.Read32(ci_request::kReplyBuffer, &reply) ||
      !request.Read32(ci_request::kReplyHeader, &header)) {
    return false;
  }
  out->GroupId = static_cast<std::int32_t>(group);
  out->AttributeId = static_cast<std::int32_t>(attribute);
  out->FreeSpace = static_cast<std::int32_t>(space);
  out->ReplyBase = ResolveBlock(reply);
  out->HeaderSlot = ResolveBlock(header);
  out->KeyListForm = false;
  return true;
}

}  // namespace

std::uint32_t GetAttribute(CiContext* context, std::uint8_t* request) {
  const BlockView block = BlockView::Of(request);
  std::uint32_t key_count = 0;
  if (!block.Contains(0, ci_request::kGetSize) ||
      !block.Read32(ci_request::kKeyCount, &key_count)) {
    return CI_STATUS_BAD_COMMAND;
  }
  AttributeRequest attribute_request{};
  attribute_request.Key = 1;
  if (key_count != 0) {
    // Only the first key is read: every keyed group here has exactly one key attribute.
    std::uint32_t key_list = 0, value_offset = 0;
    if (!block.Read32(ci_request::kKeyListOffset, &key_list) ||
        !block.Read32(std::uint64_t{key_list} + key_entry::kValueOffset, &value_offset) ||
        !block.Read32(value_offset, &attribute_request.Key)) {
      return CI_STATUS_BAD_COMMAND;
    }
  }
  if (!ReadAttributeRequest(block, &attribute_request)) return CI_STATUS_BAD_COMMAND;
  if (!GroupInRange(context, attribute_request.GroupId)) return CI_STATUS_NO_SUCH_GROUP;
  if (!HasRecords(context)) return CI_STATUS_NOT_READY;
  const std::uint32_t status = ResolveKey(context, &attribute_request, GET_ATTRIBUTE);
  if (status != CI_STATUS_OK) return status;
  attribute_request.KeyListForm = false;
  return FetchAttribute(context, &attribute_request);
}

std::uint32_t GetRowAttribute(CiContext* context, std::uint8_t* request) {
  const BlockView block = BlockView::Of(request);
  std::uint32_t command = 0, key_count = 0;
  if (!block.Contains(0, ci_request::kGetSize) || !block.Read32(ci_request::kCommand, &command) ||
      !block.Read32(ci_request::kKeyCount, &key_count)) {
    return CI_STATUS_BAD_COMMAND;
  }
  AttributeRequest attribute_request{};
  if (!ReadAttributeRequest(block, &attribute_request)) return CI_STATUS_BAD_COMMAND;
  if (!GroupInRange(context, attribute_request.GroupId)) return CI_STATUS_NO_SUCH_GROUP;
  if (!HasRecords(context)) return CI_STATUS_NOT_READY;

  // The reply buffer carries the RowReply between the calls of one exchange.
  const BlockView& reply = attribute_request.ReplyBase;
  std::uint32_t keys_filled = 0, key_list = 0;
  if (!reply.Contains(0, row_reply::kSize) || !reply.Read32(row_reply::kKeysFilled, &keys_filled) ||
      !reply.Read32(row_reply::kKeyListOffset, &key_list)) {
    return CI_STATUS_REPLY_FULL;
  }
  const bool key_phase = key_count > keys_filled;
  // The first key-phase call chooses the row; with more than one key slot the later ones
  // answer for that row instead of stepping on to another.
  const bool choose_row = key_phase && keys_filled == 0;
  if (choose_row && command == GET_FIRST_ROW) {
    attribute_request.Key = 1;
  } else if (choose_row && command == GET_NEXT_ROW) {
    // Counts from whatever row the cache holds, as the Service Layer's protocol expects.
    attribute_request.Key = context->RowCache->CachedKey + 1;
  } else if (key_count != 0) {
    // Slot 0 holds the row's key: given by the Service Layer for GET_ROW, or answered by the
    // first call of this exchange.
    std::uint32_t value_offset = 0;
    if (!reply.Read32(std::uint64_t{key_list} + key_entry::kValueOffset, &value_offset) ||
        !reply.Read32(value_offset, &attribute_request.Key)) {
      return CI_STATUS_REPLY_FULL;
    }
  } else {
    attribute_request.Key = 0;
  }

  std::uint32_t status = ResolveKey(context, &attribute_request, command);
  if (status != CI_STATUS_OK) return status;
  if (key_phase) return FillKeyEntry(context, request, &attribute_request);

  attribute_request.KeyListForm = false;
  status = FetchAttribute(context, &attribute_request);
  if (status == CI_STATUS_OK) {
    std::uint32_t values_returned = 0;
    if (reply.Read32(row_reply::kValuesReturned, &values_returned)) {
      (void)reply.Write32(row_reply::kValuesReturned, values_returned + 1);
    }
  }
  return status;
}

std::uint32_t FillKeyEntry(CiContext* context, std::uint8_t* /*request*/,
                           AttributeRequest* attribute_request) {
  const BlockView& reply = attribute_request->ReplyBase;
  std::uint32_t keys_filled = 0, key_list = 0, attribute = 0;
  if (!reply.Read32(row_reply::kKeysFilled, &keys_filled) ||
      !reply.Read32(row_reply::kKeyListOffset, &key_list)) {
    return CI_STATUS_REPLY_FULL;
  }
  const std::uint64_t slot =
      std::uint64_t{key_list} + std::uint64_t{keys_filled} * key_entry::kSize;
  if (!reply.Contains(slot, key_entry::kSize) ||
      !reply.Read32(slot + key_entry::kAttributeId, &attribute)) {
    return CI_STATUS_REPLY_FULL;
  }
  attribute_request->KeyListForm = true;
  attribute_request->AttributeId = static_cast<std::int32_t>(attribute);
  attribute_request->HeaderSlot = reply.From(slot);
  const std::uint32_t status = FetchAttribute(context, attribute_request);
  if (status == CI_STATUS_OK) (void)reply.Write32(row_reply::kKeysFilled, keys_filled + 1);
  return status;
}

std::uint32_t ResolveKey(CiContext* context, AttributeRequest* request, std::uint32_t command) {
  if (!IsKeyedGroup(context->KeyedGroups, request->GroupId)) return CI_STATUS_OK;
  const KeyHandlerFunction key_handler = context->GroupTable[request->GroupId].KeyHandler;
  if (key_handler == nullptr) return CI_STATUS_NO_SUCH_ROW;
  KeyRange range{};
  std::uint32_t status = key_handler(context, &range, request->Key);
  if (status == CI_STATUS_OK) return CI_STATUS_OK;
  if (command == GET_FIRST_ROW) {
    request->Key = range.FirstKey;
    return key_handler(context, &range, request->Key);
  }
  if (command == GET_NEXT_ROW) {
    // Steps over gaps in the group's ids (group 13 shows only some associations).
    do {
      request->Key += 1;
      status = key_handler(context, &range, request->Key);
    } while (request->Key <= range.LastKey && status != CI_STATUS_OK);
  }
  return status;
}

std::uint32_t FetchAttribute(CiContext* context, AttributeRequest* request) {
  RowCacheRecord* cache = context->RowCache;
  InstanceRegistry* registry = context->Instances;
  if (cache == nullptr || registry == nullptr) return CI_STATUS_NOT_READY;
  const GroupDescriptor& group = context->GroupTable[request->GroupId];
  if (group.Layout == nullptr || group.RowHandler == nullptr) return CI_STATUS_NO_SUCH_ROW;
  // An attribute outside the layout names no value of the row.
  const std::uint32_t count = AttributeCount(group.Layout);
  if (request->AttributeId < 1 || static_cast<std::uint32_t>(request->AttributeId) > count) {
    return CI_STATUS_NO_SUCH_ROW;
  }

  const std::uint32_t now = Platform().Now();
  const double elapsed = static_cast<double>(now) - static_cast<double>(registry->RowCacheTime);
  // A clock set back makes the elapsed time negative: the row's age is then unknown.
  const bool fresh = elapsed >= 0.0 && elapsed < ROW_CACHE_LIFETIME;
  if (cache->CachedGroup != static_cast<std::uint32_t>(request->GroupId) ||
      cache->CachedKey != request->Key || !fresh) {
    std::memset(cache, 0, sizeof(RowCacheRecord));
    cache->CachedGroup = static_cast<std::uint32_t>(request->GroupId);
    cache->CachedKey = request->Key;
    registry->RowCacheTime = now;
    const std::uint32_t status = group.RowHandler(context);
    if (status != CI_STATUS_OK) {
      cache->CachedGroup = 0;
      return status;
    }
  }

  const AttributeSpec& layout_entry = group.Layout[request->AttributeId];
  const std::uint32_t offset = AttributeOffset(group.Layout, request->AttributeId);
  if (offset > ROW_DATA_SIZE || layout_entry.Size > ROW_DATA_SIZE - offset) return CI_STATUS_NO_SUCH_ROW;
  const std::uint8_t* value = cache->RowData + offset;
  std::uint32_t length = layout_entry.Size;
  if (layout_entry.DataType == DATA_DISPLAY_STRING) {
    const std::uint32_t characters = LoadLe32(value);
    length = (characters <= layout_entry.Size - 4 ? characters : layout_entry.Size - 4) + 4;
  }

  const std::int64_t header_size = request->KeyListForm ? key_entry::kSize : value_header::kSize;
  const std::int64_t free_space = request->FreeSpace;
  if (!(free_space > std::int64_t{length} + header_size)) return CI_STATUS_REPLY_FULL;
  // The declared free space and the header slot must lie inside the blocks the Service Layer
  // gave; a reply that cannot be placed there is as full as one without room.
  if (!request->ReplyBase.Contains(0, static_cast<std::uint64_t>(free_space)) ||
      !request->HeaderSlot.Contains(0, static_cast<std::uint64_t>(header_size))) {
    return CI_STATUS_REPLY_FULL;
  }
  const std::uint32_t value_offset = static_cast<std::uint32_t>(free_space) - length;
  const BlockView& slot = request->HeaderSlot;
  if (request->KeyListForm) {
    (void)slot.Write32(key_entry::kAttributeId, static_cast<std::uint32_t>(request->AttributeId));
    (void)slot.Write32(key_entry::kDataType, layout_entry.DataType);
    (void)slot.Write32(key_entry::kValueOffset, value_offset);
  } else {
    (void)slot.Write32(value_header::kGroupId, cache->CachedGroup);
    (void)slot.Write32(value_header::kAttributeId,
                       static_cast<std::uint32_t>(request->AttributeId));
    (void)slot.Write32(value_header::kDataType, layout_entry.DataType);
    (void)slot.Write32(value_header::kValueOffset, value_offset);
  }
  std::memmove(request->ReplyBase.base() + value_offset, value, length);
  return CI_STATUS_OK;
}
