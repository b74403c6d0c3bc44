// DMI values as they lie in blocks (raw bytes) and as managers see them (JSON numbers and
// strings).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "servicelayer/store/mif_model.h"

namespace sl::dmisl {

using Bytes = std::vector<std::uint8_t>;

// The manager's view of a raw value: integers as numbers, display strings and dates as
// text, octet strings as hexadecimal. Null when the bytes do not fit the type.
struct DecodedValue {
  enum class Kind { kNull, kSigned, kUnsigned, kText } kind = Kind::kNull;
  std::int64_t integer = 0;            // kSigned
  std::uint64_t unsigned_integer = 0;  // kUnsigned: counters and gauges
  std::string text;                    // kText; a date's bytes as they are: maybe no UTF-8
};
DecodedValue Decode(std::uint32_t data_type, const Bytes& raw);
nlohmann::json DecodedJson(const DecodedValue& value);
nlohmann::json DecodeValue(std::uint32_t data_type, const Bytes& raw);

// Why `raw`, answered as `data_type`, is not a value of `attribute`'s MIF type (another type,
// a length the type does not have, a string whose count lies); empty when it is one.
std::string CheckValue(const Attribute& attribute, std::uint32_t data_type, const Bytes& raw);

// A value a manager gave (a JSON number or string, or text from a command line) in the raw
// form of `attribute`'s type. nullopt, with `why`, when it does not fit.
std::optional<Bytes> EncodeValue(const Attribute& attribute, const nlohmann::json& value,
                                 std::string* why);

// The raw bytes of a literal MIF value (integer or string), nullopt for any other kind.
std::optional<Bytes> LiteralRaw(const Attribute& attribute);

}  // namespace sl::dmisl
