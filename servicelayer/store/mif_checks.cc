/*
 * Decides whether the parsed pieces of a MIF agree with each other once their syntax has been
 * accepted. ResolveValue turns a written value into the AttributeValue the model stores, using
 * IsIntegerType to choose between number and string rules and RangeOf for the numeric bounds.
 * CompareShape holds two groups of one class against each other. Neither keeps state: a problem
 * comes back as text and an empty optional means success, so the caller adds the file position.
 */
#include "servicelayer/store/mif_checks.h"

#include <limits>

namespace sl::internal {

namespace {

// A date value is 28 characters at most ("yyyymmddHHMMSS.uuuuuu+ooo" and padding).
constexpr std::size_t kDateCharacters = 28;

struct Range {
  int64_t low, high;
};

// Bounds are inclusive and held as int64_t, so kCounter64 stops at the int64_t maximum, the
// largest number the model can store. For a gauge, 4294967295 passes while 4294967296 and -1 do
// not.
Range RangeOf(DataType type) {
  switch (type) {
    case DataType::kCounter:
    case DataType::kGauge:
      return {0, std::numeric_limits<uint32_t>::max()};
    case DataType::kCounter64:
      return {0, std::numeric_limits<int64_t>::max()};
    case DataType::kInteger64:
      return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    // Reached for kInteger. ResolveValue rejects non-integer types before it asks for a range.
    default:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  }
}

}  // namespace

bool IsIntegerType(DataType type) {
  return type == DataType::kCounter || type == DataType::kCounter64 || type == DataType::kGauge ||
         type == DataType::kInteger || type == DataType::kInteger64;
}

std::optional<std::string> ResolveValue(const Attribute& attribute, const WrittenValue& written,
                                        AttributeValue& out) {
  const std::string who = "attribute " + std::to_string(attribute.id);
  const std::string type(DataTypeName(attribute.type));
  switch (written.form) {
    case WrittenValue::Form::kNone:
      out = {};
      return std::nullopt;
    case WrittenValue::Form::kUnsupported:
      out = {ValueKind::kUnsupported, 0, {}};
      return std::nullopt;
    case WrittenValue::Form::kUnknown:
      out = {ValueKind::kUnknown, 0, {}};
      return std::nullopt;
    case WrittenValue::Form::kStar:
      out = {ValueKind::kInstrumented, 0, written.text};
      return std::nullopt;
    case WrittenValue::Form::kInteger: {
      if (!IsIntegerType(attribute.type)) {
        return who + " is a " + type + ": expected a string value, found the number " +
               std::to_string(written.integer);
      }
      Range range = RangeOf(attribute.type);
      if (written.integer < range.low || written.integer > range.high) {
        return "the value " + std::to_string(written.integer) + " of " + who +
               " does not fit its type " + type;
      }
      out = {ValueKind::kInteger, written.integer, {}};
      return std::nullopt;
    }
    case WrittenValue::Form::kString: {
      // The enumeration is tried before the type test, because an attribute of integer type may
      // still be written as text. With an item 3 named "Other", the text "other" is stored as the
      // integer 3 together with the text as written.
      if (attribute.enumeration) {
        std::optional<int32_t> value = attribute.enumeration->ValueOf(written.text);
        if (!value) {
          return "\"" + written.text + "\" is not a value of the enumeration" +
                 (attribute.enumeration->name.empty() ? " of " + who
                                                      : " \"" + attribute.enumeration->name + "\"");
        }
        out = {ValueKind::kInteger, *value, written.text};
        return std::nullopt;
      }
      if (IsIntegerType(attribute.type)) {
        return who + " is a " + type + ": expected a number, found the string \"" + written.text +
               "\"";
      }
      // A date ignores max_size, which the model leaves at 0 for types other than display and
      // octet strings.
      std::size_t most = attribute.type == DataType::kDate
                             ? kDateCharacters
                             : static_cast<std::size_t>(attribute.max_size);
      if (written.text.size() > most) {
        return "the value of " + who + " has " + std::to_string(written.text.size()) +
               " characters, more than the " + std::to_string(most) + " its type allows";
      }
      out = {ValueKind::kString, 0, written.text};
      return std::nullopt;
    }
  }
  return "a value of no known form";
}

std::optional<std::string> CompareShape(const Group& earlier, const Group& later) {
  if (earlier.attributes.size() != later.attributes.size()) {
    return std::to_string(later.attributes.size()) + " attributes instead of " +
           std::to_string(earlier.attributes.size());
  }
  // Looking up one way is enough: the counts are equal and ParseGroup refuses repeated ids, so the
  // id sets match if each later id exists in the earlier group. Ids 1, 2 against 1, 3 fail at 3.
  // Order, names and enumerations are not compared.
  for (const Attribute& mine : later.attributes) {
    const Attribute* theirs = earlier.FindAttribute(mine.id);
    std::string attribute = "attribute " + std::to_string(mine.id);
    if (theirs == nullptr) return "an " + attribute + " the earlier group lacks";
    if (theirs->type != mine.type || theirs->max_size != mine.max_size) {
      return "another type for " + attribute;
    }
    if (theirs->access != mine.access) return "another access for " + attribute;
    if (theirs->storage != mine.storage) return "another storage for " + attribute;
  }
  return std::nullopt;
}

}  // namespace sl::internal
