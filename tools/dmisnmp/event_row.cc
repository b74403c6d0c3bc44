/*
 * Decodes an indication by following its offsets: the block leads to the body, the body to the row
 * table, and the table to a row with its attribute entries. Each read yields nothing when it falls
 * outside the block, and any such miss gives up the whole event, so callers never get a partly
 * read row.
 */
#include "tools/dmisnmp/event_row.h"

#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"

namespace dmisnmp {

namespace mgr = ntorsa::manager;
namespace ind = sl::blocks::indication;
using sl::wire::ReadCountedString;
using sl::wire::ReadWord;

namespace {
constexpr std::uint32_t kMaxAttributes = 256;  // no event group comes near it
}  // namespace

std::optional<EventRow> DecodeEventRow(std::span<const std::uint8_t> block) {
  auto body = ReadWord(block, ind::kBodyOffset);
  if (!body) return std::nullopt;
  // Widened before adding, so that with a 64-bit size_t a huge offset cannot wrap round to a small
  // one that looks valid.
  auto row_count = ReadWord(block, std::size_t{*body} + ind::kBodyRowCount);
  auto row_table = ReadWord(block, std::size_t{*body} + ind::kBodyRowTableOffset);
  // Without this test an empty table's offset would be followed as if a row were there. Only the
  // first row is decoded, even when the count is higher.
  if (!row_count || *row_count == 0 || !row_table) return std::nullopt;
  auto row = ReadWord(block, *row_table);
  if (!row) return std::nullopt;
  auto group = ReadWord(block, std::size_t{*row} + ind::kRowGroupId);
  auto count = ReadWord(block, std::size_t{*row} + ind::kRowAttributeCount);
  // The count comes from the block, so it is limited before it drives the loop.
  if (!group || !count || *count > kMaxAttributes) return std::nullopt;
  EventRow event;
  event.group = static_cast<std::int32_t>(*group);
  for (std::uint32_t i = 0; i < *count; ++i) {
    std::size_t entry = std::size_t{*row} + ind::kRowAttributes + std::size_t{i} * ind::kEntrySize;
    auto attribute = ReadWord(block, entry + ind::kEntryAttributeId);
    auto type = ReadWord(block, entry + ind::kEntryDataType);
    auto offset = ReadWord(block, entry + ind::kEntryValueOffset);
    if (!attribute || !type || !offset) return std::nullopt;
    mgr::Value value;
    value.attribute = static_cast<std::int32_t>(*attribute);
    value.type = static_cast<mgr::DataType>(*type);
    if (value.type == mgr::DataType::kInteger) {
      auto number = ReadWord(block, *offset);
      if (!number) return std::nullopt;
      value.kind = mgr::Value::Kind::kInteger;
      // Words are read unsigned; the cast restores the sign, so 0xffffffff becomes -1.
      value.integer = static_cast<std::int32_t>(*number);
    } else if (value.type == mgr::DataType::kDisplayString) {
      auto text = ReadCountedString(block, *offset, 1024);
      if (!text) return std::nullopt;
      value.kind = mgr::Value::Kind::kText;
      value.text = std::move(*text);
    } else {
      // Other types are left out of the result without failing the row, so `values` can be shorter
      // than the attribute count.
      continue;  // the event groups of our components carry only these two
    }
    event.values.push_back(std::move(value));
  }
  return event;
}

}  // namespace dmisnmp
