/*
 * Answers attribute and row requests from a table held in memory, and builds a ready-made event
 * block. Sample fills the table through AddRow with values already encoded by Integer, Integer64
 * and DisplayString; Answer decodes a request, finds the value and has Place copy it into the
 * caller's reply. A keyed row is read over several calls: the key is filled in first, then
 * attributes are fetched by that key. Between calls the object remembers the last row found by a
 * row command, where GET_NEXT_ROW goes on from, and set requests change the table itself.
 */
#include "servicelayer/testing/fixed_table_ci.h"

#include <cstring>
#include <span>

#include "dmiapi.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"

namespace sl::testing {
namespace {

// Statuses that Answer returns besides 0 for success. kNoSuchRow also stands for an attribute the
// row lacks and for a missing value header.
constexpr std::uint32_t kNotSettable = 262;
constexpr std::uint32_t kNoSuchRow = 266;
constexpr std::uint32_t kReplyFull = 512;
constexpr std::uint32_t kBadCommand = 514;

// A view of `size` bytes at `pointer`, when the library says they are there.
std::span<std::uint8_t> Checked(void* pointer, std::size_t size) {
  if (pointer == nullptr || DmiBlockExtent(pointer) < size) return {};
  return {static_cast<std::uint8_t*>(pointer), size};
}

}  // namespace

Bytes Integer(std::int32_t value) {
  Bytes raw(4);
  wire::WriteWord(raw, 0, static_cast<std::uint32_t>(value));
  return raw;
}

// Low word first, then the high word: 1 << 33 becomes the words 0 and 2.
Bytes Integer64(std::int64_t value) {
  Bytes raw(8);
  wire::WriteWord(raw, 0, static_cast<std::uint32_t>(value));
  wire::WriteWord(raw, 4, static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32));
  return raw;
}

// A length word, then the characters with no terminator: "1.0" takes 7 bytes, an empty string just
// the 4 of its length.
Bytes DisplayString(const std::string& text) {
  Bytes raw(4 + text.size());
  wire::WriteWord(raw, 0, static_cast<std::uint32_t>(text.size()));
  std::memcpy(raw.data() + 4, text.data(), text.size());
  return raw;
}

Bytes SampleIndication(std::uint32_t component, std::uint32_t device, std::uint32_t severity,
                       std::uint32_t completion) {
  Bytes block(452, 0);
  const std::string group_class = "VARNELL|Storage Devices|001";
  const std::string event_class = "EventGeneration|VARNELL^^Storage Devices|001";
  // Pairs of byte offset and word; bytes that nothing writes stay 0. The string lengths 27 and 44
  // are written out by hand, so a change to either class string must change them too. The 27
  // characters at 224 end at 251, below the next word at 264.
  const std::uint32_t words[][2] = {{0, DMI_INDICATION_LEVEL_CHECK},
                                    {4, 1},
                                    {8, 452},
                                    {12, component},
                                    {44, completion},
                                    {48, 52},
                                    {52, 1},
                                    {56, component},
                                    {60, 272},
                                    {64, 1},
                                    {68, 200},
                                    {72, 6},
                                    {76, 1},
                                    {80, 356},
                                    {84, 7},
                                    {200, 72},
                                    {204, 4},
                                    {208, severity},
                                    {212, 0},
                                    {216, device},
                                    {220, 27},
                                    {264, 2},
                                    {268, 2},
                                    {272, 44},
                                    {356, 5},
                                    {360, 8},
                                    {364, 368},
                                    {368, 44}};
  for (const auto& [offset, value] : words) wire::WriteWord(block, offset, value);
  const std::uint32_t types[] = {5, 5, 5, 5, 8, 5, 5};
  const std::uint32_t offsets[] = {204, 208, 212, 216, 220, 264, 268};
  for (std::uint32_t i = 0; i < 7; ++i) {
    // Seven 16-byte entries start at 88, so the last begins at 184 and ends at 200, where the next
    // words begin. The entry with i = 4 points to 220, the length word of the group class string.
    std::size_t entry = 88 + 16 * i;
    wire::WriteWord(block, entry, 6);
    wire::WriteWord(block, entry + 4, i + 1);
    wire::WriteWord(block, entry + 8, types[i]);
    wire::WriteWord(block, entry + 12, offsets[i]);
  }
  std::memcpy(block.data() + 224, group_class.data(), group_class.size());
  std::memcpy(block.data() + 276, event_class.data(), event_class.size());
  std::memcpy(block.data() + 372, event_class.data(), event_class.size());
  return block;
}

// Groups 5 and 15 get one row per device under the same keys, from 1 up. With `devices` at 0 or
// below, only group 1 has a row.
FixedTableCi FixedTableCi::Sample(std::int32_t devices) {
  FixedTableCi ci;
  ci.AddRow(1, 1,
            {{1, {8, DisplayString("Varnell")}},
             {2, {8, DisplayString("Trivial Storage")}},
             {3, {8, DisplayString("1.0")}},
             {4, {8, DisplayString("")}},
             {5, {11, Bytes(32, 0)}},
             {6, {5, Integer(7)}}});
  for (std::int32_t key = 1; key <= devices; ++key) {
    // Most values follow from the key: key 2 gives "Varnell VD-200", 1 in attribute 4 and
    // PhysicalDrive1. Attribute 2 is 1 for key 3 alone. Attribute 8 has nothing in its low word,
    // so a reader that drops the high word sees 0.
    std::map<std::uint32_t, FixedValue> device = {
        {1, {5, Integer(key)}},
        {2, {5, Integer(key == 3 ? 1 : 0)}},
        {3, {8, DisplayString("Varnell VD-" + std::to_string(100 * key))}},
        {4, {5, Integer(key - 1)}},
        {5, {8, DisplayString("SN000" + std::to_string(key))}},
        {6, {8, DisplayString("\\\\.\\PhysicalDrive" + std::to_string(key - 1))}},
        {7, {5, Integer(512)}},
        {8, {6, Integer64(std::int64_t{key} << 33)}}};
    for (std::uint32_t attribute = 9; attribute <= 16; ++attribute) {
      device[attribute] = {5, Integer(static_cast<std::int32_t>(attribute))};
    }
    ci.AddRow(5, static_cast<std::uint32_t>(key), device);
    ci.AddRow(15, static_cast<std::uint32_t>(key),
              {{1, {5, Integer(key)}},
               {2, {5, Integer(0)}},
               {3, {5, Integer(1)}},
               {4, {5, Integer(30)}}});
  }
  return ci;
}

// A second call with the same group and key replaces the whole row; attributes are not merged.
void FixedTableCi::AddRow(std::uint32_t group, std::uint32_t key,
                          std::map<std::uint32_t, FixedValue> values) {
  groups_[group][key] = std::move(values);
}

// Null when the group, row or attribute is missing. The pointer leads into the table, so a later
// set request changes what it shows.
const FixedValue* FixedTableCi::Value(std::uint32_t group, std::uint32_t key,
                                      std::uint32_t attribute) const {
  auto g = groups_.find(group);
  if (g == groups_.end()) return nullptr;
  auto row = g->second.find(key);
  if (row == g->second.end()) return nullptr;
  auto value = row->second.find(attribute);
  return value == row->second.end() ? nullptr : &value->second;
}

// Copies the value to the very end of the `space` bytes and reports its offset: 4 bytes in a space
// of 100 land at 96. Nothing is kept between calls, so a second call with the same reply and space
// writes over the first value.
std::uint32_t FixedTableCi::Place(std::uint8_t* reply, std::uint32_t space, const FixedValue& value,
                                  std::uint32_t overhead, std::uint32_t* offset) {
  std::uint32_t length = static_cast<std::uint32_t>(value.raw.size());
  // An exact fit is refused too: at least one byte must be left over. The 64-bit sum cannot wrap.
  if (static_cast<std::int64_t>(space) <= std::int64_t{length} + overhead) return kReplyFull;
  if (DmiBlockExtent(reply) < space) return kReplyFull;
  *offset = space - length;
  std::memcpy(reply + *offset, value.raw.data(), length);
  // A nonzero bad_offset_ changes only the reported offset; the bytes stay where they were copied
  // and the status is still 0.
  if (bad_offset_ != 0) *offset = bad_offset_;
  return 0;
}

std::uint32_t FixedTableCi::Answer(std::uint8_t* request_start) {
  std::span<std::uint8_t> request = Checked(request_start, ci_request::kGetSize);
  if (request.empty()) return kBadCommand;
  std::uint32_t command = *wire::ReadWord(request, ci_request::kCommand);
  std::uint32_t group = *wire::ReadWord(request, ci_request::kGroupId);
  std::uint32_t key_count = *wire::ReadWord(request, ci_request::kKeyCount);
  std::uint32_t attribute = *wire::ReadWord(request, ci_request::kAttributeId);
  std::uint32_t space = *wire::ReadWord(request, ci_request::kReplySpace);
  auto* reply =
      static_cast<std::uint8_t*>(DmiAddressOf(*wire::ReadWord(request, ci_request::kReplyBuffer)));
  std::span<std::uint8_t> header = Checked(
      DmiAddressOf(*wire::ReadWord(request, ci_request::kReplyHeader)), value_header::kSize);
  std::span<std::uint8_t> whole_request = Checked(request_start, DmiBlockExtent(request_start));
  // Indexing adds an empty group for an unknown id, so a read of it finds no row and ends in
  // kNoSuchRow.
  auto& rows = groups_[group];

  // The commands in this range run the same checks on each item, but only SET_ATTRIBUTE stores the
  // value.
  if (command >= SET_ATTRIBUTE && command <= RELEASE_ATTRIBUTE) {
    std::uint32_t count = *wire::ReadWord(request, ci_request::kSetItemCount);
    std::uint32_t items = *wire::ReadWord(request, ci_request::kSetItemsOffset);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t item = items + std::size_t{i} * set_item::kSize;
      auto item_group = wire::ReadWord(whole_request, item + set_item::kGroupId);
      auto item_keys = wire::ReadWord(whole_request, item + set_item::kKeyCount);
      auto key_list = wire::ReadWord(whole_request, item + set_item::kKeyListOffset);
      auto item_attribute = wire::ReadWord(whole_request, item + set_item::kAttributeId);
      auto value_offset = wire::ReadWord(whole_request, item + set_item::kValueOffset);
      if (!item_group || !item_keys || !key_list || !item_attribute || !value_offset) {
        return kBadCommand;
      }
      std::uint32_t key = 0;
      if (*item_keys != 0) {
        auto key_at = wire::ReadWord(whole_request, *key_list + key_entry::kValueOffset);
        if (!key_at) return kBadCommand;
        key = wire::ReadWord(whole_request, *key_at).value_or(0);
      }
      auto value = wire::ReadWord(whole_request, *value_offset);
      if (!value) return kBadCommand;
      // Only attributes 2 to 4 of group 15 can be set. This comes before the row lookup, so an
      // item for group 5 gives kNotSettable even when its key does not exist.
      if (*item_group != 15 || *item_attribute < 2 || *item_attribute > 4) return kNotSettable;
      auto row = groups_[15].find(key);
      if (row == groups_[15].end()) return kNoSuchRow;
      // Attribute 2 takes 0, 1 or 2. The word is unsigned, so -1 reads as 4294967295 and is
      // refused as well.
      if (*item_attribute == 2 && *value > 2) return kNotSettable;
      if (command == SET_ATTRIBUTE) {
        row->second[*item_attribute] = {5, Integer(static_cast<std::int32_t>(*value))};
      }
    }
    return 0;
  }

  if (command == GET_ATTRIBUTE) {
    // Without keys the request reads row 1, the key under which Sample files the single row of
    // group 1.
    std::uint32_t key = 1;
    if (key_count != 0) {
      auto list = wire::ReadWord(request, ci_request::kKeyListOffset);
      auto key_at = wire::ReadWord(whole_request, *list + key_entry::kValueOffset);
      if (!key_at) return kBadCommand;
      key = wire::ReadWord(whole_request, *key_at).value_or(0);
    }
    auto row = rows.find(key);
    if (row == rows.end()) return kNoSuchRow;
    auto value = row->second.find(attribute);
    if (value == row->second.end() || header.empty()) return kNoSuchRow;
    std::uint32_t offset = 0;
    // The value is placed before the header is written, so a full reply leaves the header
    // untouched.
    if (std::uint32_t status = Place(reply, space, value->second, value_header::kSize, &offset))
      return status;
    wire::WriteWord(header, value_header::kGroupId, group);
    wire::WriteWord(header, value_header::kAttributeId, attribute);
    wire::WriteWord(header, value_header::kDataType, value->second.data_type);
    wire::WriteWord(header, value_header::kValueOffset, offset);
    return 0;
  }

  if (command < GET_ROW || command > GET_NEXT_ROW) return kBadCommand;
  // Row commands keep their progress in the reply block: keys filled, key list and values
  // returned. The span may share its name with row_reply::, because a name before :: is looked up
  // only among namespaces and types.
  std::span<std::uint8_t> row_reply = Checked(reply, DmiBlockExtent(reply));
  auto keys_filled = wire::ReadWord(row_reply, row_reply::kKeysFilled);
  auto key_list = wire::ReadWord(row_reply, row_reply::kKeyListOffset);
  if (!keys_filled || !key_list) return kBadCommand;
  std::uint32_t key = 0;
  if (key_count != 0) {
    auto key_at = wire::ReadWord(row_reply, *key_list + key_entry::kValueOffset);
    if (!key_at) return kBadCommand;
    key = wire::ReadWord(row_reply, *key_at).value_or(0);
  }
  // With key_count 1 and no key filled, a call writes the key. Once 1 is filled, the same command
  // takes the key from the list and returns an attribute, without moving to another row.
  bool key_phase = key_count > *keys_filled;
  // A group without key attributes has its one row whatever the key.
  if (key_count == 0 && !rows.empty()) key = rows.begin()->first;
  if (key_phase && command == GET_FIRST_ROW) {
    key = rows.empty() ? 0 : rows.begin()->first;
  } else if (key_phase && command == GET_NEXT_ROW) {
    // The next larger key: 2 leads to 3, and the last key leads to 0, which stands for no row, so
    // keys must start above 0. If the cached row is in another group, the walk starts at this
    // group's first row.
    auto next = rows.upper_bound(cached_group_ == group ? cached_key_ : 0);
    key = next == rows.end() ? 0 : next->first;
  }
  auto row = rows.find(key);
  if (row == rows.end()) return kNoSuchRow;
  // All the row commands set this, so GET_NEXT_ROW after a GET_ROW for key 2 goes on at 3. A miss
  // has already returned and leaves the position alone.
  cached_group_ = group;
  cached_key_ = key;
  if (key_phase) {
    std::size_t slot = *key_list + std::size_t{*keys_filled} * key_entry::kSize;
    auto slot_attribute = wire::ReadWord(row_reply, slot + key_entry::kAttributeId);
    if (!slot_attribute) return kBadCommand;
    auto value = row->second.find(*slot_attribute);
    if (value == row->second.end()) return kNoSuchRow;
    std::uint32_t offset = 0;
    if (std::uint32_t status = Place(reply, space, value->second, key_entry::kSize, &offset)) {
      return status;
    }
    wire::WriteWord(row_reply, slot + key_entry::kDataType, value->second.data_type);
    wire::WriteWord(row_reply, slot + key_entry::kValueOffset, offset);
    // Counted up last, so a call that fails leaves the same slot to be filled.
    wire::WriteWord(row_reply, row_reply::kKeysFilled, *keys_filled + 1);
    return 0;
  }
  auto value = row->second.find(attribute);
  if (value == row->second.end() || header.empty()) return kNoSuchRow;
  std::uint32_t offset = 0;
  if (std::uint32_t status = Place(reply, space, value->second, value_header::kSize, &offset))
    return status;
  wire::WriteWord(header, value_header::kGroupId, group);
  wire::WriteWord(header, value_header::kAttributeId, attribute);
  wire::WriteWord(header, value_header::kDataType, value->second.data_type);
  wire::WriteWord(header, value_header::kValueOffset, offset);
  // Adds to the count already in the block, so it grows with each attribute returned into the same
  // reply.
  wire::WriteWord(row_reply, row_reply::kValuesReturned,
                  wire::ReadWord(row_reply, row_reply::kValuesReturned).value_or(0) + 1);
  return 0;
}

}  // namespace sl::testing
