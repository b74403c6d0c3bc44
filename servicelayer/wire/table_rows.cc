/*
 * Encodes the rows of one part of a table walk into a string and decodes them again. The writer
 * reserves a word for the row count, appends rows behind it, and Finish patches the count in. The
 * reader checks every length and count against the bytes left before using it, and its first
 * failure ends the reading for good. Decoded texts are views into the part, which must therefore
 * outlive the rows.
 */
#include "servicelayer/wire/table_rows.h"

namespace sl::wire {
namespace {

constexpr std::uint8_t kFailed = 1;
constexpr std::uint8_t kRaw = 2;

// The fewest bytes a row and a value can take: what a count may claim is checked against it.
constexpr std::size_t kLeastRowBytes = 8;
// Attribute and type words, the flags byte and the datum's kind byte: 4 + 4 + 1 + 1. The 8 for a
// row is its two counts, both zero.
constexpr std::size_t kLeastValueBytes = 10;
constexpr std::size_t kLeastDatumBytes = 1;

}  // namespace

// `out` may already hold other text, so the place of the count is remembered. It is kept as an
// offset because appending can move the string's storage.
TableRowsWriter::TableRowsWriter(std::string* out) : out_(out), start_(out->size()) { Word(0); }

void TableRowsWriter::Word(std::uint32_t word) {
  char bytes[4] = {static_cast<char>(word), static_cast<char>(word >> 8),
                   static_cast<char>(word >> 16), static_cast<char>(word >> 24)};
  out_->append(bytes, 4);
}

void TableRowsWriter::Counted(std::string_view bytes) {
  Word(static_cast<std::uint32_t>(bytes.size()));
  out_->append(bytes);
}

void TableRowsWriter::Datum(const TableDatum& datum) {
  out_->push_back(static_cast<char>(datum.kind));
  if (datum.kind == DatumKind::kInteger) {
    // Unsigned bits make the split well defined: -5 gives the low word 0xfffffffb and the high
    // word 0xffffffff.
    auto bits = static_cast<std::uint64_t>(datum.integer);
    Word(static_cast<std::uint32_t>(bits));
    Word(static_cast<std::uint32_t>(bits >> 32));
  } else if (datum.kind == DatumKind::kText) {
    Counted(datum.text);
  }
}

// Exactly `keys` calls of Key must follow, then BeginValues and as many calls of Value as it was
// told. The writer doesn't check this, and a mismatch makes the reader take later bytes for the
// wrong fields.
void TableRowsWriter::BeginRow(std::size_t keys) {
  ++rows_;
  Word(static_cast<std::uint32_t>(keys));
}

void TableRowsWriter::Key(const TableDatum& datum) { Datum(datum); }

void TableRowsWriter::BeginValues(std::size_t values) {
  Word(static_cast<std::uint32_t>(values));
}

void TableRowsWriter::Value(const TableValue& value) {
  Word(value.attribute);
  Word(value.type);
  // The flags tell the reader which optional fields follow the datum, so the order of the writes
  // below must match the one in Next.
  out_->push_back(static_cast<char>((value.status != 0 ? kFailed : 0) | (value.has_raw ? kRaw : 0)));
  Datum(value.datum);
  if (value.status != 0) {
    Word(value.status);
    Counted(value.error);
  }
  if (value.has_raw) Counted(value.raw);
}

void TableRowsWriter::Finish() {
  auto count = static_cast<std::uint32_t>(rows_);
  for (int i = 0; i < 4; ++i) (*out_)[start_ + i] = static_cast<char>(count >> (8 * i));
}

// A part too short for its count fails here already; the first Next then answers false and
// failed() is true.
TableRowsReader::TableRowsReader(std::string_view part) : data_(part) {
  if (!Count(&rows_left_, kLeastRowBytes)) rows_left_ = 0;
}

// Keeps the first reason and sets the rows left to zero, so later calls of Next stop at once.
bool TableRowsReader::Fail(const char* why) {
  if (why_.empty()) why_ = std::string("the table rows ") + why;
  rows_left_ = 0;
  return false;
}

bool TableRowsReader::Byte(std::uint8_t* value) {
  // at_ never passes the end, so the subtraction can't wrap; adding to at_ and comparing could,
  // for a large count.
  if (data_.size() - at_ < 1) return Fail("end inside a byte");
  *value = static_cast<std::uint8_t>(data_[at_++]);
  return true;
}

bool TableRowsReader::Word(std::uint32_t* value) {
  if (data_.size() - at_ < 4) return Fail("end inside a word");
  std::uint32_t result = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast to unsigned comes first because a plain char of 0xff may be negative and would fill
    // the higher bits.
    result |= std::uint32_t{static_cast<std::uint8_t>(data_[at_ + i])} << (8 * i);
  }
  at_ += 4;
  *value = result;
  return true;
}

bool TableRowsReader::Counted(std::string_view* bytes) {
  std::uint32_t count = 0;
  if (!Word(&count)) return false;
  if (count > data_.size() - at_) return Fail("hold a string longer than the part");
  *bytes = data_.substr(at_, count);
  at_ += count;
  return true;
}

bool TableRowsReader::Count(std::uint32_t* count, std::size_t least_bytes) {
  if (!Word(count)) return false;
  // Checked before the caller resizes a vector: a claim of 3 values needs at least 30 bytes, and
  // with 29 left it is refused without allocating.
  if (std::size_t{*count} * least_bytes > data_.size() - at_) {
    return Fail("hold a count larger than the part");
  }
  return true;
}

bool TableRowsReader::Datum(TableDatum* datum) {
  std::uint8_t kind = 0;
  if (!Byte(&kind)) return false;
  datum->kind = static_cast<DatumKind>(kind);
  datum->integer = 0;
  datum->text = {};
  switch (datum->kind) {
    case DatumKind::kNone:
      return true;
    case DatumKind::kInteger: {
      std::uint32_t low = 0, high = 0;
      if (!Word(&low) || !Word(&high)) return false;
      datum->integer = static_cast<std::int64_t>(std::uint64_t{high} << 32 | low);
      return true;
    }
    case DatumKind::kText:
      return Counted(&datum->text);
  }
  // Reached for a kind byte above 2, which the cast above lets through.
  return Fail("hold a value of unknown kind");
}

bool TableRowsReader::Next(TableRow* row) {
  if (rows_left_ == 0) {
    if (why_.empty() && at_ != data_.size()) Fail("have bytes after the last row");
    return false;
  }
  std::uint32_t keys = 0, values = 0;
  if (!Count(&keys, kLeastDatumBytes)) return false;
  row->key.resize(keys);
  for (TableDatum& datum : row->key) {
    if (!Datum(&datum)) return false;
  }
  if (!Count(&values, kLeastValueBytes)) return false;
  row->values.resize(values);
  for (TableValue& value : row->values) {
    std::uint8_t flags = 0;
    if (!Word(&value.attribute) || !Word(&value.type) || !Byte(&flags) || !Datum(&value.datum)) {
      return false;
    }
    // The caller's row may be reused and resize keeps old elements, so fields that this value
    // leaves out must be cleared.
    value.status = 0;
    value.error = {};
    if ((flags & kFailed) != 0 && (!Word(&value.status) || !Counted(&value.error))) return false;
    value.has_raw = (flags & kRaw) != 0;
    value.raw = {};
    if (value.has_raw && !Counted(&value.raw)) return false;
  }
  // Counted only once the row is whole; when Next answers false, `row` may be partly filled.
  --rows_left_;
  return true;
}

}  // namespace sl::wire
