/*
 * Writes a row as compact JSON by appending straight to a caller's string, with no json object in
 * between except for text that is not valid UTF-8. A row is its key parts followed by its values,
 * and strings in either go through the same escaping. The result has to match RowJson dumped on
 * one line byte for byte, so the order of fields and the conditions for optional ones follow
 * ValueJson and the library's sorting by name.
 */
#include "tools/dmictl/row_writer.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/utf8.h"

namespace dmictl {

namespace mgr = ntorsa::manager;

namespace {

template <class Integer>
void AppendNumber(Integer number, std::string* out) {
  // The longest 64-bit number, -9223372036854775808, takes 20 characters, so the conversion cannot
  // run out of room and its error code is not looked at.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out->append(digits, end);
}

void AppendDatum(const mgr::Datum& datum, std::string* out) {
  if (const auto* number = std::get_if<std::int64_t>(&datum)) {
    AppendNumber(*number, out);
  } else {
    AppendJsonString(std::get<std::string>(datum), out);
  }
}

// Fields in the order a JSON object keeps them (by name): error, id, raw, status, text, type,
// value.
void AppendValue(const mgr::Value& value, const mgr::AttributeInfo* attribute, bool raw,
                 std::string* out) {
  out->push_back('{');
  // "error" is the one field that sorts before "id", so it brings a trailing comma. Since "id" is
  // always written, each later field can simply lead with a comma.
  if (value.status != mgr::kOk) {
    out->append("\"error\":");
    AppendJsonString(value.error.empty() ? mgr::StatusName(value.status) : value.error, out);
    out->push_back(',');
  }
  out->append("\"id\":");
  AppendNumber(value.attribute, out);
  if (raw) {
    out->append(",\"raw\":\"");
    out->append(sl::wire::ToHex(value.raw));
    out->push_back('"');
  }
  if (value.status != mgr::kOk) {
    out->append(",\"status\":");
    AppendNumber(value.status, out);
  }
  bool known = value.known();
  // Worked out before "value" is reached because "text" sorts ahead of it, and an unknown integer
  // must not get an enumeration name.
  if (known && value.kind == mgr::Value::Kind::kInteger && attribute != nullptr) {
    if (const std::string* name = attribute->EnumerationText(value.integer)) {
      out->append(",\"text\":");
      AppendJsonString(*name, out);
    }
  }
  out->append(",\"type\":");
  AppendNumber(static_cast<std::int32_t>(value.type), out);
  out->append(",\"value\":");
  if (!known) {
    out->append("null");
  } else if (value.kind == mgr::Value::Kind::kInteger) {
    AppendNumber(value.integer, out);
  } else {
    AppendJsonString(value.text, out);
  }
  out->push_back('}');
}

}  // namespace

void AppendJsonString(std::string_view text, std::string* out) {
  // Checking the whole text first is what lets the loop below copy bytes from 0x80 up untouched.
  if (!sl::wire::WellFormedUtf8(text)) {
    // Rare (bytes that are no UTF-8): the JSON library's replacement characters, as ever.
    using nlohmann::json;
    out->append(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Ordinary bytes only lengthen the current run, which is copied in one piece when an escape or
    // the end is reached. 0x7f counts as ordinary, as it does for the library.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out->append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default: {
        char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(escaped, sizeof escaped);
      }
    }
  }
  // Copies what follows the last escape, or the whole text when nothing needed one.
  out->append(text.data() + plain, text.size() - plain);
  out->push_back('"');
}

// Adds to what `out` already holds and ends without a newline; separating rows is left to the
// caller. With a null group no enumeration text is written.
void AppendRowJson(const mgr::Row& row, const mgr::GroupInfo* group, bool raw,
                   std::string* out) {
  out->append("{\"key\":[");
  for (std::size_t i = 0; i < row.key.size(); ++i) {
    if (i != 0) out->push_back(',');
    AppendDatum(row.key[i], out);
  }
  out->append("],\"values\":[");
  for (std::size_t i = 0; i < row.values.size(); ++i) {
    if (i != 0) out->push_back(',');
    const mgr::Value& value = row.values[i];
    AppendValue(value, group != nullptr ? group->FindAttribute(value.attribute) : nullptr, raw,
                out);
  }
  out->append("]}");
}

}  // namespace dmictl
