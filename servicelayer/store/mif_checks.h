// Internal: the checks that tie a MIF's values and groups together, apart from its syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "servicelayer/store/mif_model.h"

namespace sl::internal {

// A value as written, before it is checked against the attribute it belongs to.
struct WrittenValue {
  enum class Form { kNone, kInteger, kString, kStar, kUnsupported, kUnknown } form = Form::kNone;
  int64_t integer = 0;
  std::string text;  // kString: the literal; kStar: the path name, if one was given
  int line = 0;
};

bool IsIntegerType(DataType type);

// Checks `written` against the attribute's type, size and enumeration and sets `out` to the
// value the model keeps. On a mismatch returns what is wrong, and `out` is unspecified.
std::optional<std::string> ResolveValue(const Attribute& attribute, const WrittenValue& written,
                                        AttributeValue& out);

// Two groups of one class must look alike to a manager: the same attribute ids, each with the
// same type, size, access and storage. Returns how `later` differs, phrased to follow
// "... but ".
std::optional<std::string> CompareShape(const Group& earlier, const Group& later);

}  // namespace sl::internal
