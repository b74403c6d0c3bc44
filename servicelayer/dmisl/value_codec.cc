/*
 * Converts attribute values between the raw bytes of a block and the forms a manager sees. Decode
 * is the one reader: DecodedJson turns its result into JSON, and CheckValue takes a null from it
 * to mean that the bytes do not fit. EncodeValue goes the other way, from JSON or command-line
 * text to bytes, and LiteralRaw uses it for values written in a MIF. Integers lie low byte first,
 * strings follow a four-byte count, and dates fill 32 bytes.
 */
#include "servicelayer/dmisl/value_codec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "servicelayer/wire/bytes.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// Callers must check the size first, as raw has to hold at least length bytes, and length may be
// at most 8.
std::uint64_t Little(const Bytes& raw, std::size_t length) {
  std::uint64_t value = 0;
  // Starts at the highest byte and shifts it up: 2c 01 00 00 gives 0x012c, which is 300.
  for (std::size_t i = length; i-- > 0;) value = value << 8 | raw[i];
  return value;
}

// Keeps the low length bytes of value, so a negative number cast to unsigned comes out in two's
// complement: -2 in four bytes is fe ff ff ff.
void PutLittle(Bytes* out, std::uint64_t value, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes CountedBytes(const std::string& text) {
  Bytes out(4 + text.size());
  wire::WriteWord(out, 0, static_cast<std::uint32_t>(text.size()));
  std::copy_n(text.begin(), text.size(), out.begin() + 4);
  return out;
}

std::optional<std::int64_t> IntegerOf(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  // Fractions, booleans, null, arrays and objects are no integers; text is tried below.
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  int base = 10;
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // The sign is already off, so "-0x10" is read as hexadecimal 10 and gives -16. A bare "0x" is
  // too short for this branch and fails as decimal, because the x is left over.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The whole text must be digits: "12a" stops early, and a plus or a second minus is not
  // accepted. Keeping the magnitude within the signed maximum means the negation below cannot
  // overflow.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

// The cases use the same type numbers as DataType, which CheckValue relies on. An unknown type or
// a wrong length returns out untouched, which is kNull.
DecodedValue Decode(std::uint32_t data_type, const Bytes& raw) {
  DecodedValue out;
  auto text = [&out](std::string value) {
    out.kind = DecodedValue::Kind::kText;
    out.text = std::move(value);
    return out;
  };
  auto signed_value = [&out](std::int64_t value) {
    out.kind = DecodedValue::Kind::kSigned;
    out.integer = value;
    return out;
  };
  auto unsigned_value = [&out](std::uint64_t value) {
    out.kind = DecodedValue::Kind::kUnsigned;
    out.unsigned_integer = value;
    return out;
  };
  switch (data_type) {
    case 5:
      if (raw.size() != 4) return out;
      // The step through 32 bits brings back the sign: 00 00 00 80 becomes -2147483648, not
      // 2147483648.
      return signed_value(static_cast<std::int32_t>(static_cast<std::uint32_t>(Little(raw, 4))));
    case 1:
    case 3:
      if (raw.size() != 4) return out;
      return unsigned_value(static_cast<std::uint32_t>(Little(raw, 4)));
    case 6:  // low word first, as the blocks carry it
      if (raw.size() != 8) return out;
      return signed_value(static_cast<std::int64_t>(Little(raw, 8)));
    case 2:
      if (raw.size() != 8) return out;
      return unsigned_value(Little(raw, 8));
    case 8: {
      // The size test must come first, since Little reads four bytes. A count of 0 with nothing
      // after it is a valid empty text, not a null.
      if (raw.size() < 4 || Little(raw, 4) != raw.size() - 4) return out;
      // Display strings are ISO 8859-1; managers get UTF-8.
      std::string utf8;
      // A lower bound only, as characters from 0x80 up take two bytes.
      utf8.reserve(raw.size() - 4);
      for (auto c = raw.begin() + 4; c != raw.end(); ++c) {
        if (*c < 0x80) {
          utf8.push_back(static_cast<char>(*c));
        } else {
          // For 0xe9 the top two bits give 0xc3 and the low six give 0xa9, the UTF-8 form of that
          // character.
          utf8.push_back(static_cast<char>(0xC0 | *c >> 6));
          utf8.push_back(static_cast<char>(0x80 | (*c & 0x3F)));
        }
      }
      return text(std::move(utf8));
    }
    case 7:
      if (raw.size() < 4 || Little(raw, 4) != raw.size() - 4) return out;
      return text(wire::ToHex({raw.data() + 4, raw.size() - 4}));
    case 11: {
      // The text ends at the first zero byte, or fills all 32 bytes if there is none.
      if (raw.size() != 32) return out;
      std::size_t length = 0;
      while (length < raw.size() && raw[length] != 0) ++length;
      return text(std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length)));
    }
    default:
      return out;
  }
}

json DecodedJson(const DecodedValue& value) {
  switch (value.kind) {
    case DecodedValue::Kind::kSigned:
      return value.integer;
    case DecodedValue::Kind::kUnsigned:
      return value.unsigned_integer;
    case DecodedValue::Kind::kText:
      return value.text;
    case DecodedValue::Kind::kNull:
      break;
  }
  return nullptr;
}

json DecodeValue(std::uint32_t data_type, const Bytes& raw) {
  return DecodedJson(Decode(data_type, raw));
}

std::string CheckValue(const Attribute& attribute, std::uint32_t data_type, const Bytes& raw) {
  auto declared = static_cast<std::uint32_t>(attribute.type);
  // The type is compared first, so that the length is then judged by the type the MIF declares.
  if (data_type != declared) {
    return "type " + std::to_string(data_type) + " where the MIF declares " +
           std::string(DataTypeName(attribute.type)) + " (" + std::to_string(declared) + ")";
  }
  // An empty string decodes to "" and passes; only bytes that do not fit the type give null.
  if (DecodeValue(data_type, raw).is_null()) {
    return std::to_string(raw.size()) + " bytes that are no " +
           std::string(DataTypeName(attribute.type));
  }
  return {};
}

// Writes to why only when it returns nullopt, so why must point to a string.
std::optional<Bytes> EncodeValue(const Attribute& attribute, const json& value, std::string* why) {
  Bytes out;
  switch (attribute.type) {
    case DataType::kInteger:
    case DataType::kCounter:
    case DataType::kGauge: {
      std::optional<std::int64_t> number = IntegerOf(value);
      // Numbers win over names: an enumeration text is looked up only when the value does not read
      // as an integer.
      if (!number && attribute.enumeration && value.is_string()) {
        number = attribute.enumeration->ValueOf(value.get<std::string>());
      }
      bool is_signed = attribute.type == DataType::kInteger;
      // The signed type takes -2147483648 to 2147483647, the counter and gauge 0 to 4294967295.
      // Without this check PutLittle would silently drop the high bytes.
      if (!number ||
          (is_signed && (*number < std::numeric_limits<std::int32_t>::min() ||
                         *number > std::numeric_limits<std::int32_t>::max())) ||
          (!is_signed && (*number < 0 || *number > std::numeric_limits<std::uint32_t>::max()))) {
        *why = "attribute " + std::to_string(attribute.id) + " takes a 32-bit integer";
        return std::nullopt;
      }
      PutLittle(&out, static_cast<std::uint64_t>(*number), 4);
      return out;
    }
    case DataType::kInteger64:
    case DataType::kCounter64: {
      std::optional<std::int64_t> number = IntegerOf(value);
      if (!number) {
        *why = "attribute " + std::to_string(attribute.id) + " takes a 64-bit integer";
        return std::nullopt;
      }
      PutLittle(&out, static_cast<std::uint64_t>(*number), 8);
      return out;
    }
    case DataType::kDisplayString:
    case DataType::kOctetString: {
      if (!value.is_string()) {
        *why = "attribute " + std::to_string(attribute.id) + " takes a string";
        return std::nullopt;
      }
      std::string text = value.get<std::string>();
      if (attribute.type == DataType::kOctetString) {
        auto bytes = wire::FromHex(text);
        if (!bytes) {
          *why = "attribute " + std::to_string(attribute.id) + " takes hexadecimal octets";
          return std::nullopt;
        }
        text.assign(bytes->begin(), bytes->end());
      }
      // The limit counts bytes after hexadecimal is decoded and leaves out the four-byte count, so
      // "01ab" has size 2. A max_size of 0 or less sets no limit.
      if (attribute.max_size > 0 && text.size() > static_cast<std::size_t>(attribute.max_size)) {
        *why = "attribute " + std::to_string(attribute.id) + " holds at most " +
               std::to_string(attribute.max_size) + " characters";
        return std::nullopt;
      }
      return CountedBytes(text);
    }
    case DataType::kDate: {
      if (!value.is_string() || value.get<std::string>().size() > 32) {
        *why = "attribute " + std::to_string(attribute.id) + " takes a date text";
        return std::nullopt;
      }
      std::string text = value.get<std::string>();
      out.assign(text.begin(), text.end());
      // Zeros fill the rest of the field, and Decode stops at the first of them.
      out.resize(32, 0);
      return out;
    }
  }
  *why = "attribute " + std::to_string(attribute.id) + " has a type values cannot be given for";
  return std::nullopt;
}

// A literal meets the same range and size checks as a manager's value; one that fails them also
// gives nullopt, and the reason is dropped.
std::optional<Bytes> LiteralRaw(const Attribute& attribute) {
  std::string why;
  switch (attribute.value.kind) {
    case ValueKind::kInteger:
      return EncodeValue(attribute, json(attribute.value.integer), &why);
    case ValueKind::kString:
      return EncodeValue(attribute, json(attribute.value.text), &why);
    default:
      return std::nullopt;
  }
}

}  // namespace sl::dmisl
