// The JSON link's answers read back into what the instrumentation answered.
#include <cstdint>
#include <optional>
#include <string>

#include "servicelayer/dmisl/routing.h"
#include "servicelayer/wire/bytes.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// A JSON number that is a 32-bit unsigned word.
std::optional<std::uint32_t> Word32(const json& number) {
  if (number.is_number_unsigned()) {
    if (number.get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
    return number.get<std::uint32_t>();
  }
  if (number.is_number_integer()) {
    auto value = number.get<std::int64_t>();
    if (value < 0 || value > 0xffffffffLL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

// A value of the JSON link. Fields of the wrong JSON kind make the answer ill-formed
// (nullopt); numbers that are no 32-bit word and raw bytes that are no hexadecimal make a value
// that is kept as unreadable, for the manager to be told.
std::optional<CiValue> ValueOfJson(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  CiValue value;
  for (auto [name, out] : {std::pair{"id", &value.id}, std::pair{"type", &value.type},
                           std::pair{"status", &value.status}}) {
    auto found = entry.find(name);
    if (found == entry.end()) continue;
    if (!found->is_number_integer()) return std::nullopt;
    auto word = Word32(*found);
    if (!word) value.readable = false;
    *out = word.value_or(0);
  }
  if (value.status != 0 || !value.readable) return value;
  auto raw = entry.find("raw");
  if (raw == entry.end() || !raw->is_string()) return std::nullopt;
  auto bytes = wire::FromHex(raw->get<std::string>());
  if (bytes) {
    value.raw = std::move(*bytes);
  } else {
    value.readable = false;
  }
  return value;
}

std::optional<CiRow> RowOfJson(const json& row) {
  if (!row.is_object()) return std::nullopt;
  CiRow out;
  auto status = row.find("status");
  if (status != row.end()) {
    auto word = Word32(*status);
    if (!word) return std::nullopt;
    out.status = *word;
  }
  auto values = row.find("values");
  if (values != row.end()) {
    if (!values->is_array()) return std::nullopt;
    for (const json& value : *values) {
      auto one = ValueOfJson(value);
      if (!one) return std::nullopt;
      out.values.push_back(std::move(*one));
    }
  }
  return out;
}

}  // namespace

std::optional<CiAnswer> AnswerOfJson(const json& reply, std::string* why) {
  CiAnswer answer;
  auto status = reply.find("status");
  std::optional<std::uint32_t> word;
  if (status != reply.end()) word = Word32(*status);
  if (!word) {
    *why = "the answer has no status of 32 bits";
    return std::nullopt;
  }
  answer.status = *word;
  if (auto value = reply.find("value"); value != reply.end()) {
    auto one = ValueOfJson(*value);
    if (!one) {
      *why = "the answer's value is malformed";
      return std::nullopt;
    }
    answer.rows.push_back({0, {std::move(*one)}});
  }
  if (auto row = reply.find("row"); row != reply.end()) {
    auto one = RowOfJson(*row);
    if (!one) {
      *why = "the answer's row is malformed";
      return std::nullopt;
    }
    answer.rows.push_back(std::move(*one));
  }
  if (auto rows = reply.find("rows"); rows != reply.end()) {
    if (!rows->is_array()) {
      *why = "the answer's rows are not a list";
      return std::nullopt;
    }
    for (const json& row : *rows) {
      auto one = RowOfJson(row);
      if (!one) {
        *why = "a row of the answer is malformed";
        return std::nullopt;
      }
      answer.rows.push_back(std::move(*one));
    }
  }
  return answer;
}

}  // namespace sl::dmisl
