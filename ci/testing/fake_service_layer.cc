/*
 * Builds attribute requests in zeroed heap blocks, passes them to the engine and copies the
 * answers into plain values that a test can compare. Blocks refer to one another by 32-bit handles
 * from the fake platform, while positions inside a block are byte offsets from its start. NewBlock
 * supplies every block, and blocks_ keeps them until Forget or destruction, so the pointers from
 * GetRequest and SetRequestBlock stay usable across later calls. Get and Set make one engine call
 * each; GetRow makes a series of calls that share one reply block, the key first.
 */
#include "ci/testing/fake_service_layer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/nt_cmds/nt_cmds.h"
#include "ci/request_engine.h"

namespace {

// Derives the size from the type, since callers read only a type and an offset from the reply. A
// display string includes its own four-byte count, so a count of 6 gives 10. Types not listed
// count as one 32-bit word.
std::uint32_t ValueLength(std::uint32_t type, const std::uint8_t* value) {
  switch (type) {
    case DATA_DISPLAY_STRING:
      return Le32(value) + 4;
    case DATA_INTEGER64:
      return 8;
    case DATA_DATE:
      return 32;
    default:
      return 4;
  }
}

}  // namespace

// No length is passed here or to PutLe32, so the caller must know that four bytes are there.
std::uint32_t Le32(const std::uint8_t* bytes) { return LoadLe32(bytes); }
void PutLe32(std::uint8_t* bytes, std::uint32_t value) { StoreLe32(bytes, value); }

FakeServiceLayer::FakeServiceLayer() = default;
FakeServiceLayer::~FakeServiceLayer() { Forget(); }

// Growing blocks_ moves only the owning pointers, so base stays valid until Forget. The block is
// named even when the caller wants no handle.
std::uint8_t* FakeServiceLayer::NewBlock(std::size_t size, std::uint32_t* handle) {
  blocks_.push_back(std::make_unique<std::vector<std::uint8_t>>(size));
  std::uint8_t* base = blocks_.back()->data();
  const std::uint32_t h = FakeNameBlock(base, size);
  if (handle != nullptr) *handle = h;
  return base;
}

void FakeServiceLayer::Forget() {
  // Unnaming needs the block's address, so it has to come before the storage is released.
  for (const auto& block : blocks_) FakeForgetBlock(block->data());
  blocks_.clear();
}

// A value shorter than four bytes reads as 0, the same as a stored zero; check Status or Bytes
// where the difference matters.
std::uint32_t FakeServiceLayer::Value::Integer() const {
  return Bytes.size() >= 4 ? Le32(Bytes.data()) : 0;
}
std::uint64_t FakeServiceLayer::Value::Integer64() const {
  if (Bytes.size() < 8) return 0;
  // The low word comes first, and the high word is widened before the shift so its bits are not
  // lost. Words 1 and 2 give 1 + 2 * 2^32 = 8589934593.
  return std::uint64_t{Le32(Bytes.data())} | std::uint64_t{Le32(Bytes.data() + 4)} << 32;
}
std::string FakeServiceLayer::Value::Text() const {
  if (Bytes.size() < 4) return {};
  // Skips the count and takes the rest, because Bytes was already cut to the counted length.
  return std::string(Bytes.begin() + 4, Bytes.end());
}

std::uint8_t* FakeServiceLayer::GetRequest(std::int32_t group, std::uint32_t attribute,
                                           std::optional<std::uint32_t> key,
                                           std::int32_t reply_space, std::uint8_t** reply_buffer,
                                           std::uint8_t** header) {
  std::uint32_t request_handle = 0, reply_handle = 0, header_handle = 0;
  std::uint8_t* request = NewBlock(100, &request_handle);
  // A reply space of 0 or less still gets a one-byte block, so there is an address to name; the
  // request carries the figure the test asked for.
  std::uint8_t* reply =
      NewBlock(static_cast<std::size_t>(std::max<std::int32_t>(reply_space, 1)), &reply_handle);
  std::uint8_t* value_header = NewBlock(value_header::kSize, &header_handle);
  PutLe32(request + ci_request::kCommand, GET_ATTRIBUTE);
  PutLe32(request + ci_request::kReplyBuffer, reply_handle);
  PutLe32(request + ci_request::kReplySpace, static_cast<std::uint32_t>(reply_space));
  PutLe32(request + ci_request::kReplyHeader, header_handle);
  PutLe32(request + ci_request::kGroupId, static_cast<std::uint32_t>(group));
  PutLe32(request + ci_request::kAttributeId, attribute);
  // Without a key, the key count and list offset keep the 0 of the fresh block.
  if (key) {
    // The key list at 84: one entry whose byte 8 holds the key value's offset, 96.
    PutLe32(request + ci_request::kKeyCount, 1);
    PutLe32(request + ci_request::kKeyListOffset, 84);
    PutLe32(request + 84, 1);
    PutLe32(request + 88, DATA_INTEGER);
    PutLe32(request + 92, 96);
    // Fills bytes 96 to 99, the last of the 100-byte block; a second or wider key needs a larger
    // one.
    PutLe32(request + 96, *key);
  }
  if (reply_buffer != nullptr) *reply_buffer = reply;
  if (header != nullptr) *header = value_header;
  return request;
}

FakeServiceLayer::Value FakeServiceLayer::Get(CiContext* context, std::int32_t group,
                                              std::uint32_t attribute,
                                              std::optional<std::uint32_t> key,
                                              std::int32_t reply_space) {
  std::uint8_t* reply = nullptr;
  std::uint8_t* header = nullptr;
  std::uint8_t* request = GetRequest(group, attribute, key, reply_space, &reply, &header);
  Value value;
  value.Status = GetAttribute(context, request);
  // On failure neither header nor reply is read, so only Status has meaning in the result.
  if (value.Status != 0) return value;
  value.GroupId = Le32(header + value_header::kGroupId);
  value.AttributeId = Le32(header + value_header::kAttributeId);
  value.DataType = Le32(header + value_header::kDataType);
  // The offset counts from the start of the reply buffer, not from the header it is read from.
  const std::uint32_t offset = Le32(header + value_header::kValueOffset);
  const std::uint32_t length = ValueLength(value.DataType, reply + offset);
  value.Bytes.assign(reply + offset, reply + offset + length);
  return value;
}

FakeServiceLayer::Row FakeServiceLayer::GetRow(CiContext* context, std::uint32_t command,
                                               std::int32_t group,
                                               const std::vector<std::uint32_t>& attributes,
                                               std::uint32_t key, std::uint32_t key_attribute) {
  constexpr std::uint32_t kReplySize = 1024;
  constexpr std::uint32_t kKeyList = row_reply::kSize;
  std::uint32_t reply_handle = 0;
  std::uint8_t* reply = NewBlock(kReplySize, &reply_handle);
  // The key list sits in the shared reply block, straight after the row header, so the engine's
  // changes to it carry over from one request to the next.
  PutLe32(reply + row_reply::kKeyListOffset, kKeyList);
  PutLe32(reply + kKeyList + key_entry::kAttributeId, key_attribute);
  // The given key of GET_ROW lies at the end of the buffer, below which values are placed.
  std::uint32_t space = kReplySize;
  if (command == GET_ROW) {
    // The key takes the last four bytes, leaving 1020 of 1024 as the space offered for values. For
    // other commands the key argument is unused and all 1024 are offered.
    space -= 4;
    PutLe32(reply + space, key);
    PutLe32(reply + kKeyList + key_entry::kDataType, DATA_INTEGER);
    PutLe32(reply + kKeyList + key_entry::kValueOffset, space);
  }

  // Each attribute gets a fresh request and value header, but all name the same reply block.
  // reply_space is the end of the area still open to values.
  auto request_for = [&](std::uint32_t attribute, std::uint32_t reply_space,
                         std::uint8_t** header) {
    std::uint32_t request_handle = 0, header_handle = 0;
    std::uint8_t* request = NewBlock(100, &request_handle);
    *header = NewBlock(value_header::kSize, &header_handle);
    PutLe32(request + ci_request::kCommand, command);
    PutLe32(request + ci_request::kReplyBuffer, reply_handle);
    PutLe32(request + ci_request::kReplySpace, reply_space);
    PutLe32(request + ci_request::kReplyHeader, header_handle);
    PutLe32(request + ci_request::kGroupId, static_cast<std::uint32_t>(group));
    PutLe32(request + ci_request::kKeyCount, 1);
    PutLe32(request + ci_request::kAttributeId, attribute);
    return request;
  };

  Row row;
  std::uint8_t* header = nullptr;
  std::uint8_t* request = request_for(key_attribute, space, &header);
  row.Status = GetRowAttribute(context, request);
  // Read before the status test, so a failed key request still reports its count.
  row.KeysFilled = Le32(reply + row_reply::kKeysFilled);
  if (row.Status != 0) return row;
  // The key's value stays in the buffer for the rest of the exchange; every later value is
  // placed below it and copied out at once.
  const std::uint32_t key_offset = Le32(reply + kKeyList + key_entry::kValueOffset);
  // Takes the first four bytes whatever the key's type; the Values entry made below holds the key
  // in full.
  row.Key = Le32(reply + key_offset);
  Value key_value;
  key_value.Status = 0;
  key_value.GroupId = static_cast<std::uint32_t>(group);
  key_value.AttributeId = Le32(reply + kKeyList + key_entry::kAttributeId);
  key_value.DataType = Le32(reply + kKeyList + key_entry::kDataType);
  key_value.Bytes.assign(reply + key_offset,
                         reply + key_offset + ValueLength(key_value.DataType, reply + key_offset));
  row.Values[key_attribute] = key_value;
  // Lowered once, to protect the key, and not again in the loop: successive values may land on the
  // same bytes, which is why each is copied before the next request.
  space = key_offset;

  for (std::uint32_t attribute : attributes) {
    if (attribute == key_attribute) continue;
    request = request_for(attribute, space, &header);
    Value value;
    value.Status = GetRowAttribute(context, request);
    if (value.Status != 0) {
      // Values fetched before the failure stay in the row, and ValuesReturned is still read after
      // the loop.
      row.Status = value.Status;
      break;
    }
    value.GroupId = Le32(header + value_header::kGroupId);
    value.AttributeId = Le32(header + value_header::kAttributeId);
    value.DataType = Le32(header + value_header::kDataType);
    const std::uint32_t offset = Le32(header + value_header::kValueOffset);
    value.Bytes.assign(reply + offset,
                       reply + offset + ValueLength(value.DataType, reply + offset));
    row.Values[attribute] = value;
  }
  row.ValuesReturned = Le32(reply + row_reply::kValuesReturned);
  return row;
}

std::uint8_t* FakeServiceLayer::SetRequestBlock(std::uint32_t command,
                                                const std::vector<Item>& items) {
  // Items at 84, then per item a key list entry, the key value and the new value.
  const std::size_t items_offset = 84;
  const std::size_t extras_offset = items_offset + items.size() * set_item::kSize;
  // Each item has 20 bytes of extras: a 12-byte key list entry, the key at 12 and the new value at
  // 16. For the second item these fall at extras_offset + 32 and + 36.
  std::uint8_t* request = NewBlock(extras_offset + items.size() * 20 + 4);
  PutLe32(request + ci_request::kCommand, command);
  PutLe32(request + ci_request::kSetItemCount, static_cast<std::uint32_t>(items.size()));
  PutLe32(request + ci_request::kSetItemsOffset, items_offset);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::uint8_t* item = request + items_offset + i * set_item::kSize;
    const std::uint32_t extra = static_cast<std::uint32_t>(extras_offset + i * 20);
    PutLe32(item + set_item::kGroupId, static_cast<std::uint32_t>(items[i].GroupId));
    // An absent key is signalled by this count alone; its list entry and a key of 0 are written
    // all the same.
    PutLe32(item + set_item::kKeyCount, items[i].Key ? 1 : 0);
    PutLe32(item + set_item::kKeyListOffset, extra);
    PutLe32(item + set_item::kAttributeId, static_cast<std::uint32_t>(items[i].AttributeId));
    PutLe32(item + set_item::kValueOffset, extra + 16);
    // Offsets count from the start of the request, not from the item or its extras.
    PutLe32(request + extra + 8, extra + 12);
    PutLe32(request + extra + 12, items[i].Key.value_or(0));
    PutLe32(request + extra + 16, static_cast<std::uint32_t>(items[i].Value));
  }
  return request;
}

std::uint32_t FakeServiceLayer::Set(CiContext* context, std::uint32_t command,
                                    const std::vector<Item>& items) {
  // The request stays in blocks_ after the call, until Forget.
  return SetAttributes(context, SetRequestBlock(command, items));
}
