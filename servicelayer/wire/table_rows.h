// A table walk's rows as dmisl sends them to a manager that asked for them in binary: each
// part of the walk is one JSON line (the part's id, status and "more", with "bytes": N) and
// then N bytes of rows in this encoding, so a walk costs no JSON per value either way.
//
// Little-endian throughout. A part is a 32-bit row count, then the rows. A row is a 32-bit
// key count and its key values (a datum each), a 32-bit value count and its values. A datum
// is a kind byte (0 none, 1 integer, 2 text) and for an integer 8 bytes (two's complement),
// for a text a 32-bit count and the UTF-8 bytes. A value is its attribute id and data type
// (32 bits each), a flags byte, its datum, then the status and the error text (when flag
// kFailed is set) and the raw bytes (kRaw).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sl::wire {

enum class DatumKind : std::uint8_t { kNone = 0, kInteger = 1, kText = 2 };

struct TableDatum {
  DatumKind kind = DatumKind::kNone;
  std::int64_t integer = 0;
  std::string_view text;  // kText: the UTF-8 bytes
};

struct TableValue {
  std::uint32_t attribute = 0;
  std::uint32_t type = 0;
  TableDatum datum;
  std::uint32_t status = 0;  // 0: answered
  std::string_view error;    // when status is not 0
  bool has_raw = false;
  std::string_view raw;  // the value's bytes as the block carries them, when asked
};

// Appends one part's rows as they are made: Begin, then Row per row (key, then values),
// then Finish, which writes the row count in front.
class TableRowsWriter {
 public:
  explicit TableRowsWriter(std::string* out);
  void BeginRow(std::size_t keys);
  void Key(const TableDatum& datum);
  void BeginValues(std::size_t values);
  void Value(const TableValue& value);
  std::size_t rows() const { return rows_; }
  // Fills in the row count; the part is complete in `out`.
  void Finish();

 private:
  void Datum(const TableDatum& datum);
  void Word(std::uint32_t word);
  void Counted(std::string_view bytes);
  std::string* out_;
  std::size_t start_;
  std::size_t rows_ = 0;
};

// One decoded row; its views point into the part it was read from.
struct TableRow {
  std::vector<TableDatum> key;
  std::vector<TableValue> values;
};

// Reads a part row by row. Next answers false at the end or at bytes that cannot be read,
// which failed() then tells apart, with why().
class TableRowsReader {
 public:
  explicit TableRowsReader(std::string_view part);
  bool Next(TableRow* row);
  bool failed() const { return !why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  bool Byte(std::uint8_t* value);
  bool Word(std::uint32_t* value);
  bool Counted(std::string_view* bytes);
  bool Datum(TableDatum* datum);
  bool Count(std::uint32_t* count, std::size_t least_bytes);
  bool Fail(const char* why);
  std::string_view data_;
  std::size_t at_ = 0;
  std::uint32_t rows_left_ = 0;
  std::string why_;
};

}  // namespace sl::wire
