/*
 * Turns a get, walk or set into request blocks in the request buffer, hands them one at a time to
 * the deliver callback and copies the answers out of the reply buffer. GetAttribute and Set put
 * keys and values behind the request header; RunRow keeps the keys in the reply and asks for one
 * key or attribute per delivery. GetRow and Walk are built on RunRow. The buffers and the count of
 * request bytes in use carry over from call to call, so each request starts with ClearRequest.
 */
#include "dmiapi/src/exchange.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "dmiapi.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace dmiapi {
namespace {

using sl::wire::ReadWord;
using sl::wire::WriteBytes;
using sl::wire::WriteWord;

// A key slot with no value given still needs a value of its type for the instrumentation to
// read: zero, or an empty string.
Bytes KeyValueOrZero(const KeySlot& slot) {
  if (!slot.value.empty()) return slot.value;
  switch (slot.data_type) {
    case 2:
    case 6:
      return Bytes(8, 0);
    case 11:
      return Bytes(32, 0);
    default:
      return Bytes(4, 0);
  }
}

// The value the instrumentation placed at `offset`, when it lies wholly in [low, high).
bool TakeValue(std::span<const std::uint8_t> reply, std::uint32_t data_type, std::uint32_t offset,
               std::size_t low, std::size_t high, Bytes* value) {
  // The offset comes from the instrumentation, so it is checked against the window before anything
  // is read there, and ValueLength is told of no bytes past `high`. On failure `value` is left
  // alone.
  if (offset < low || offset >= high || high > reply.size()) return false;
  std::size_t length = sl::blocks::ValueLength(data_type, reply.data() + offset, high - offset);
  if (length == 0 || length > high - offset) return false;
  value->assign(reply.begin() + offset, reply.begin() + offset + length);
  return true;
}

// The RowReply's KeyEntry slots, their values at the very end of the reply buffer: where the
// lowest of them begins, or 0 when they do not fit above `values_low`.
std::size_t PlaceKeys(std::span<std::uint8_t> reply, const std::vector<KeySlot>& keys,
                      std::size_t values_low) {
  // Filled from the last key down, so the first key ends up lowest. With a 1000-byte reply and two
  // 4-byte keys, the second goes to 996 and the first to 992, and 992 is returned; without keys
  // the result is the buffer's size.
  std::size_t top = reply.size();
  for (std::size_t i = keys.size(); i-- > 0;) {
    Bytes value = KeyValueOrZero(keys[i]);
    if (value.size() + values_low >= top) return 0;
    top -= value.size();
    WriteBytes(reply, top, value);
    std::size_t slot = row_reply::kSize + i * key_entry::kSize;
    WriteWord(reply, slot + key_entry::kAttributeId, keys[i].attribute_id);
    WriteWord(reply, slot + key_entry::kDataType, keys[i].data_type);
    WriteWord(reply, slot + key_entry::kValueOffset, static_cast<std::uint32_t>(top));
  }
  return values_low >= top ? 0 : top;
}

}  // namespace

Exchange::Exchange(std::uint32_t component_id, std::uint32_t reply_callback,
                   ExchangeBuffers* buffers, DeliverRequest deliver)
    : component_id_(component_id),
      reply_callback_(reply_callback),
      buffers_(buffers),
      deliver_(std::move(deliver)) {}

// Must come before any other write to the request. It resets the used size to the bare header, so
// a caller that writes further has to raise `request_used_`, or its leftovers reach the next
// request. The reply header starts out as the start of the reply; RunRow then overrides it.
void Exchange::ClearRequest(std::uint32_t command, std::uint32_t group_id) {
  std::span<std::uint8_t> request(buffers_->request);
  // Only what the last request used needs clearing; the rest is still zero.
  std::fill(request.begin(), request.begin() + std::min(request_used_, request.size()), 0);
  request_used_ = ci_request::kGetSize;
  WriteWord(request, ci_request::kLevelCheck, DMI_LEVEL_CHECK);
  WriteWord(request, ci_request::kCommand, command);
  WriteWord(request, ci_request::kLength, ci_request::kGetSize);
  WriteWord(request, ci_request::kReplyBuffer, DmiHandleOf(buffers_->reply.data()));
  WriteWord(request, ci_request::kReplySpace, static_cast<std::uint32_t>(buffers_->reply.size()));
  WriteWord(request, ci_request::kReplyHeader, DmiHandleOf(buffers_->reply.data()));
  WriteWord(request, ci_request::kReplyCallback, reply_callback_);
  WriteWord(request, ci_request::kComponentId, component_id_);
  WriteWord(request, ci_request::kGroupId, group_id);
}

ValueOut Exchange::GetAttribute(std::uint32_t group_id, const std::vector<KeySlot>& keys,
                                std::uint32_t attribute_id, std::uint32_t data_type) {
  ValueOut out;
  out.attribute_id = attribute_id;
  out.data_type = data_type;
  ClearRequest(GET_ATTRIBUTE, group_id);
  std::span<std::uint8_t> request(buffers_->request);
  // Should the loop return early, the next ClearRequest then wipes the whole buffer, entries
  // already written included.
  request_used_ = request.size();  // until the key list is known to fit
  std::vector<const KeySlot*> given;
  for (const KeySlot& key : keys) {
    if (!key.value.empty()) given.push_back(&key);
  }
  std::size_t list = ci_request::kGetSize;
  std::size_t value_at = list + given.size() * key_entry::kSize;
  for (std::size_t i = 0; i < given.size(); ++i) {
    std::size_t entry = list + i * key_entry::kSize;
    // Values follow the whole entry array, so a value that fits proves its entry fits too, and the
    // WriteWord calls below need no check.
    if (!WriteBytes(request, value_at, given[i]->value)) {
      out.status = sl::kStatusBufferFull;
      return out;
    }
    WriteWord(request, entry + key_entry::kAttributeId, given[i]->attribute_id);
    WriteWord(request, entry + key_entry::kDataType, given[i]->data_type);
    WriteWord(request, entry + key_entry::kValueOffset, static_cast<std::uint32_t>(value_at));
    value_at += given[i]->value.size();
  }
  request_used_ = value_at;
  WriteWord(request, ci_request::kLength, static_cast<std::uint32_t>(value_at));
  WriteWord(request, ci_request::kKeyCount, static_cast<std::uint32_t>(given.size()));
  WriteWord(request, ci_request::kKeyListOffset,
            given.empty() ? 0 : static_cast<std::uint32_t>(list));
  WriteWord(request, ci_request::kAttributeId, attribute_id);
  std::span<std::uint8_t> reply(buffers_->reply);
  // Zeroed so that a success with an unfilled header is caught: offset 0 lies below kSize and
  // TakeValue refuses it.
  std::fill(reply.begin(), reply.begin() + value_header::kSize, 0);

  out.status = deliver_(buffers_->request.data());
  if (out.status != 0) return out;
  std::uint32_t type = *ReadWord(reply, value_header::kDataType);
  std::uint32_t offset = *ReadWord(reply, value_header::kValueOffset);
  if (!TakeValue(reply, type, offset, value_header::kSize, reply.size(), &out.raw)) {
    out.status = sl::kStatusIllFormed;
    return out;
  }
  out.data_type = type;
  return out;
}

// Reads one row with one delivery per key and per attribute: two keys and three attributes take
// five. The reply holds the RowReply, the key entries, one value header per attribute, then free
// space, with values packed down from the end. `top` marks the lowest byte taken and falls with
// each accepted answer. A failed key ends the row, while a failed attribute is recorded in its own
// value and the rest are still asked for.
RowOut Exchange::RunRow(std::uint32_t command, std::uint32_t group_id,
                        const std::vector<KeySlot>& keys, const std::vector<KeySlot>& attributes,
                        bool key_phase_only) {
  RowOut row;
  std::span<std::uint8_t> reply(buffers_->reply);
  const std::size_t key_count = keys.size();
  const std::size_t headers = row_reply::kSize + key_count * key_entry::kSize;
  const std::size_t values_low = headers + attributes.size() * value_header::kSize;
  std::fill(reply.begin(), reply.begin() + std::min(values_low, reply.size()), 0);

  // The key values sit at the very end; every answer is placed below what is already there.
  std::size_t top = PlaceKeys(reply, keys, values_low);
  // Also covers headers larger than the reply, so the writes that follow stay inside it; nothing
  // has been delivered yet.
  if (top == 0) {
    row.status = sl::kStatusBufferFull;
    return row;
  }
  WriteWord(reply, row_reply::kKeyListOffset, row_reply::kSize);

  auto prepare = [&](std::uint32_t attribute_id, std::size_t header) {
    ClearRequest(command, group_id);
    std::span<std::uint8_t> request(buffers_->request);
    WriteWord(request, ci_request::kKeyCount, static_cast<std::uint32_t>(key_count));
    WriteWord(request, ci_request::kAttributeId, attribute_id);
    // Fresh on every call: the room left below the values answered so far.
    WriteWord(request, ci_request::kReplySpace, static_cast<std::uint32_t>(top));
    WriteWord(request, ci_request::kReplyHeader, DmiHandleOf(buffers_->reply.data() + header));
  };

  for (std::size_t i = 0; i < key_count; ++i) {
    prepare(keys[i].attribute_id, headers);
    row.status = deliver_(buffers_->request.data());
    if (row.status != 0) return row;
    std::size_t slot = row_reply::kSize + i * key_entry::kSize;
    ValueOut value;
    value.attribute_id = *ReadWord(reply, slot + key_entry::kAttributeId);
    value.data_type = *ReadWord(reply, slot + key_entry::kDataType);
    std::uint32_t offset = *ReadWord(reply, slot + key_entry::kValueOffset);
    // The count was zeroed above, so it has to rise by one per key. The window ends at `top`, and
    // the offset PlaceKeys wrote is at or above that, so a slot the instrumentation left untouched
    // is refused instead of being taken as its answer.
    if (*ReadWord(reply, row_reply::kKeysFilled) != i + 1 ||
        !TakeValue(reply, value.data_type, offset, values_low, top, &value.raw)) {
      row.status = sl::kStatusIllFormed;
      return row;
    }
    // With `top` at 992, a key answered at 988 leaves the next answer the bytes below 988.
    top = offset;
    row.values.push_back(std::move(value));
  }
  if (key_phase_only) return row;

  for (std::size_t j = 0; j < attributes.size(); ++j) {
    std::size_t header = headers + j * value_header::kSize;
    prepare(attributes[j].attribute_id, header);
    ValueOut value;
    value.attribute_id = attributes[j].attribute_id;
    value.data_type = attributes[j].data_type;
    value.status = deliver_(buffers_->request.data());
    if (value.status == 0) {
      value.data_type = *ReadWord(reply, header + value_header::kDataType);
      std::uint32_t offset = *ReadWord(reply, header + value_header::kValueOffset);
      if (TakeValue(reply, value.data_type, offset, values_low, top, &value.raw)) {
        top = offset;
      } else {
        // An answer out of bounds spoils this attribute alone; `top` stays put, so the same room
        // is offered to the next one.
        value.status = sl::kStatusIllFormed;
        value.raw.clear();
      }
    }
    row.values.push_back(std::move(value));
  }
  return row;
}

// GET_NEXT_ROW with keys takes two passes: a GET_ROW that reads just the keys, then the real
// command. If the first fails, its status is returned and the next row isn't asked for.
RowOut Exchange::GetRow(std::uint32_t command, std::uint32_t group_id,
                        const std::vector<KeySlot>& keys, const std::vector<KeySlot>& attributes) {
  if (command == GET_NEXT_ROW && !keys.empty()) {
    // The instrumentation counts on from the row it read last: make that the manager's row.
    RowOut prime = RunRow(GET_ROW, group_id, keys, {}, true);
    if (prime.status != 0) return prime;
  }
  return RunRow(command, group_id, keys, attributes, false);
}

std::uint32_t Exchange::Walk(std::uint32_t group_id, const std::vector<KeySlot>& keys,
                             const std::vector<KeySlot>& attributes, std::size_t max_rows,
                             std::vector<RowOut>* rows) {
  return Walk(group_id, keys, attributes, max_rows,
              [rows](RowOut&& row) { rows->push_back(std::move(row)); });
}

// The keys give ids and types; their values are dropped, since the instrumentation keeps the
// position itself. No priming is done, so reading another row from inside `each` would shift where
// the walk goes on. Reaching `max_rows`, the end of the group or a repeated row returns 0; another
// failure returns its status after the earlier rows were handed over.
std::uint32_t Exchange::Walk(std::uint32_t group_id, const std::vector<KeySlot>& keys,
                             const std::vector<KeySlot>& attributes, std::size_t max_rows,
                             const std::function<void(RowOut&&)>& each) {
  std::vector<KeySlot> slots = keys;
  for (KeySlot& slot : slots) slot.value.clear();
  std::set<std::string> seen;
  std::uint32_t command = GET_FIRST_ROW;
  for (std::size_t count = 0; count < max_rows; ++count) {
    RowOut row = RunRow(command, group_id, slots, attributes, false);
    if (row.status == sl::kStatusRowNotFound) return 0;  // past the last row
    if (row.status != 0) return row.status;
    // A group without keys has one row; an instrumentation that answers a row again has
    // nothing more to show.
    std::string key;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // RunRow puts the keys first in `values`, and status 0 means all were answered, so each slot
      // has its entry.
      key.append(row.values[i].raw.begin(), row.values[i].raw.end());
    }
    if (!seen.insert(key).second) return 0;
    each(std::move(row));
    if (slots.empty()) return 0;
    command = GET_NEXT_ROW;
  }
  return 0;
}

// Lays out the header, an array of all items, then per item its key entries, key values and new
// value. With two items the first key list starts at kGetSize + 2 * set_item::kSize, and the
// second right after the first item's value. All items go in one delivery, and a lack of room
// returns before it, so no part of the set is sent.
std::uint32_t Exchange::Set(std::uint32_t command, const std::vector<SetItemIn>& items) {
  ClearRequest(command, items.empty() ? 0 : items.front().group_id);
  std::span<std::uint8_t> request(buffers_->request);
  request_used_ = request.size();  // items are written as they come, up to the end at worst
  std::size_t items_at = ci_request::kGetSize;
  std::size_t data_at = items_at + items.size() * set_item::kSize;
  if (data_at > request.size()) return sl::kStatusBufferFull;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SetItemIn& item = items[i];
    std::size_t at = items_at + i * set_item::kSize;
    std::size_t key_list = data_at;
    data_at += item.keys.size() * key_entry::kSize;
    if (data_at > request.size()) return sl::kStatusBufferFull;
    for (std::size_t k = 0; k < item.keys.size(); ++k) {
      std::size_t entry = key_list + k * key_entry::kSize;
      if (!WriteBytes(request, data_at, item.keys[k])) return sl::kStatusBufferFull;
      // Nothing but the offset is filled in: the item's keys are bare values, so id and type stay
      // zero from ClearRequest.
      WriteWord(request, entry + key_entry::kValueOffset, static_cast<std::uint32_t>(data_at));
      data_at += item.keys[k].size();
    }
    std::size_t value_at = data_at;
    if (!WriteBytes(request, value_at, item.value)) return sl::kStatusBufferFull;
    data_at += item.value.size();
    WriteWord(request, at + set_item::kGroupId, item.group_id);
    WriteWord(request, at + set_item::kKeyCount, static_cast<std::uint32_t>(item.keys.size()));
    WriteWord(request, at + set_item::kKeyListOffset, static_cast<std::uint32_t>(key_list));
    WriteWord(request, at + set_item::kAttributeId, item.attribute_id);
    WriteWord(request, at + set_item::kValueOffset, static_cast<std::uint32_t>(value_at));
  }
  WriteWord(request, ci_request::kLength, static_cast<std::uint32_t>(data_at));
  WriteWord(request, ci_request::kSetItemCount, static_cast<std::uint32_t>(items.size()));
  WriteWord(request, ci_request::kSetItemsOffset, static_cast<std::uint32_t>(items_at));
  return deliver_(buffers_->request.data());
}

}  // namespace dmiapi
