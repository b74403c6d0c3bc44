/*
 * Encodes table rows into binary parts, one row at a time. Add splits a row into cells, converts
 * each to a datum and feeds the writer, which fills part_; TakePart finishes that part and hands
 * it over. The first Add of a part opens the writer and TakePart drops it, so rows() counts only
 * the part in progress.
 */
#include "servicelayer/dmisl/table_stream.h"

#include <nlohmann/json.hpp>

#include "servicelayer/wire/utf8.h"

namespace sl::dmisl {
namespace {

// Text as a JSON writer would carry it: ill-formed UTF-8 (a date's bytes may be anything)
// becomes what the JSON form of the reply would have made of it, replacement characters.
std::string_view Carried(const std::string& text, std::string* scratch) {
  // The view points into text here and into scratch below, so it lasts only until that string
  // changes or scratch is used again.
  if (wire::WellFormedUtf8(text)) return text;
  using nlohmann::json;
  *scratch = json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
                 .get<std::string>();
  return *scratch;
}

wire::TableDatum DatumOf(const RowCell& cell, std::string* scratch) {
  wire::TableDatum datum;
  // A cell with an error status keeps the default datum, whatever bytes came with it.
  if (cell.status != 0) return datum;
  switch (cell.value.kind) {
    case DecodedValue::Kind::kSigned:
      datum.kind = wire::DatumKind::kInteger;
      datum.integer = cell.value.integer;
      break;
    case DecodedValue::Kind::kUnsigned:
      // As the JSON form reaches a manager's 64-bit integer: the same bits.
      datum.kind = wire::DatumKind::kInteger;
      // A counter of eight 0xff bytes becomes -1 here.
      datum.integer = static_cast<std::int64_t>(cell.value.unsigned_integer);
      break;
    case DecodedValue::Kind::kText:
      datum.kind = wire::DatumKind::kText;
      datum.text = Carried(cell.value.text, scratch);
      break;
    case DecodedValue::Kind::kNull:
      break;
  }
  return datum;
}

std::string_view View(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

TableStream::TableStream(std::shared_ptr<const Component> component, const Group* group,
                         bool raw)
    : component_(std::move(component)), group_(group), raw_(raw) {}

void TableStream::Add(CiRow&& row, const std::string& instrumentation) {
  if (!writer_) writer_.emplace(&part_);
  RowCells(*group_, row.values, instrumentation, &cells_);
  std::size_t keys = 0;
  // BeginRow takes the key count before the first key is written, hence a pass of its own.
  for (const RowCell& cell : cells_) keys += IsKeyAttribute(*group_, cell.attribute->id);
  writer_->BeginRow(keys);
  for (const RowCell& cell : cells_) {
    if (IsKeyAttribute(*group_, cell.attribute->id)) writer_->Key(DatumOf(cell, &text_));
  }
  // Key cells are written a second time here, so the values cover the whole row.
  writer_->BeginValues(cells_.size());
  std::string error;
  for (const RowCell& cell : cells_) {
    wire::TableValue value;
    value.attribute = static_cast<std::uint32_t>(cell.attribute->id);
    value.type = cell.type;
    value.datum = DatumOf(cell, &text_);
    value.status = cell.status;
    if (cell.status != 0) value.error = Carried(cell.error, &error);
    value.has_raw = raw_ && cell.status == 0;
    if (value.has_raw) value.raw = View(cell.raw);
    writer_->Value(value);
  }
}

std::string TableStream::TakePart() {
  // With no row since the last part, a writer is opened just so that Finish has one to close.
  if (!writer_) writer_.emplace(&part_);
  writer_->Finish();
  writer_.reset();
  std::string part = std::move(part_);
  // A moved-from string has unspecified contents, so the next part needs this clear to begin
  // empty.
  part_.clear();
  return part;
}

}  // namespace sl::dmisl
