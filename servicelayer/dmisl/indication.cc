/*
 * Turns an indication block into an event record by following the offsets stored in it: head to
 * body, body to class string and row table, row table to the first row, and row to its attribute
 * values. A read that falls outside the block ends the decoding with a reason. The record is
 * returned only when the whole path holds, so callers never see a half-filled one.
 */
#include "servicelayer/dmisl/indication.h"

#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "settings/severity.h"

namespace sl::dmisl {
namespace {

namespace ind = blocks::indication;
using wire::ReadWord;

// An event-generation group's standard attributes.
constexpr std::uint32_t kEventType = 1;
constexpr std::uint32_t kEventSeverity = 2;
constexpr std::uint32_t kEventStateKey = 4;
constexpr std::uint32_t kAssociatedGroup = 5;

constexpr std::uint32_t kDataInteger = 5;
constexpr std::uint32_t kDataDisplayString = 8;

// Nothing in one indication comes near these.
constexpr std::uint32_t kMaxRows = 64;
constexpr std::uint32_t kMaxAttributes = 256;

}  // namespace

const char* SeverityName(std::int32_t severity) {
  return ntorsa::settings::DmiSeverityName(severity);
}

std::optional<EventRecord> DecodeIndication(std::span<const std::uint8_t> block, std::string* why) {
  // Writes the reason on failure only; a successful decode leaves the caller's string untouched.
  auto fail = [why](const char* text) -> std::optional<EventRecord> {
    *why = text;
    return std::nullopt;
  };
  // The head words below are dereferenced without a test of their own, which relies on this length
  // check coming first.
  if (block.size() < ind::kMinimumLength) return fail("the indication is shorter than its head");
  if (*ReadWord(block, ind::kLevelCheck) != DMI_INDICATION_LEVEL_CHECK) {
    return fail("the indication's level check is wrong");
  }
  // Must match exactly: a length word of 453 on a 452-byte block is refused, as is a block with
  // extra bytes at its end.
  if (*ReadWord(block, ind::kLength) != block.size()) {
    return fail("the indication's length word does not match its size");
  }
  EventRecord record;
  record.component_id = static_cast<std::int32_t>(*ReadWord(block, ind::kComponentId));
  std::uint32_t body = *ReadWord(block, ind::kBodyOffset);
  // Offsets come from the block, so sums are taken in size_t: a body offset of 0xfffffff0 plus 16
  // gives 0x100000000 where size_t has 64 bits, past the block, while 32-bit arithmetic would wrap
  // to 0.
  auto class_offset = ReadWord(block, std::size_t{body} + ind::kBodyClassStringOffset);
  auto row_count = ReadWord(block, std::size_t{body} + ind::kBodyRowCount);
  auto row_table = ReadWord(block, std::size_t{body} + ind::kBodyRowTableOffset);
  if (!class_offset || !row_count || !row_table)
    return fail("the event body lies outside the block");
  auto event_class = wire::ReadCountedString(block, *class_offset, 1024);
  if (!event_class) return fail("the event class string lies outside the block");
  record.event_class = *event_class;
  if (*row_count == 0 || *row_count > kMaxRows) return fail("the indication carries no row");

  // The first row describes the event; further rows would be more of the same group.
  auto row = ReadWord(block, *row_table);
  if (!row) return fail("the row table lies outside the block");
  auto attribute_count = ReadWord(block, std::size_t{*row} + ind::kRowAttributeCount);
  if (!attribute_count || *attribute_count > kMaxAttributes) {
    return fail("the row's attribute list lies outside the block");
  }
  // Severity is the one attribute that must be present. Others may be missing and leave their
  // field at its initial value; if an id repeats, the later entry wins.
  bool has_severity = false;
  for (std::uint32_t i = 0; i < *attribute_count; ++i) {
    std::size_t entry = std::size_t{*row} + ind::kRowAttributes + std::size_t{i} * ind::kEntrySize;
    auto attribute = ReadWord(block, entry + ind::kEntryAttributeId);
    auto type = ReadWord(block, entry + ind::kEntryDataType);
    auto value_offset = ReadWord(block, entry + ind::kEntryValueOffset);
    if (!attribute || !type || !value_offset)
      return fail("an attribute entry lies outside the block");
    // An integer's value is read before its id is looked at, so a bad offset fails the block even
    // for an attribute that is not kept. Entries of other types are skipped without following
    // their value offset, except the associated group's string.
    if (*type == kDataInteger) {
      auto value = ReadWord(block, *value_offset);
      if (!value) return fail("an attribute value lies outside the block");
      auto number = static_cast<std::int32_t>(*value);
      if (*attribute == kEventType) record.event_type = number;
      if (*attribute == kEventSeverity) {
        record.severity = number;
        has_severity = true;
      }
      if (*attribute == kEventStateKey) record.row_key = number;
    } else if (*type == kDataDisplayString && *attribute == kAssociatedGroup) {
      auto text = wire::ReadCountedString(block, *value_offset, 1024);
      if (!text) return fail("the associated group string lies outside the block");
      record.associated_group = *text;
    }
  }
  if (!has_severity) return fail("the event row has no severity");
  record.raw.assign(block.begin(), block.end());
  return record;
}

}  // namespace sl::dmisl
