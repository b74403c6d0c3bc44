/*
 * Screens a request before a handler reads it. NestsDeeperThan works on the raw text and so can
 * run ahead of the parser; FieldRefusal then looks up each declared field in the parsed object and
 * has Fits judge its type and range. The first misfit becomes a message worded from kKindRules, so
 * Fits and that table must be changed together. NumberField reads an integer afterwards and relies
 * on the range check having been made.
 */
#include "servicelayer/dmisl/request_fields.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "servicelayer/store/event_history.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// An integer (never a fraction: 1.0 and 1.9 alike are refused) from 0 to `max`.
bool IsCount(const json& value, std::uint64_t max) {
  // The parser stores a non-negative integer as unsigned, so 4294967296 is compared here in full
  // width and refused for a max of 4294967295, not cut down to 0.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= max;
  if (value.is_number_integer()) {
    // A signed number can still be non-negative when it was built in code. The sign test comes
    // first because -1 cast to unsigned would be a huge value.
    return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
  }
  return false;
}

bool IsScalar(const json& value) { return value.is_number() || value.is_string(); }

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::int64_t>::max();

// What a field of each kind must be, as the refusal says it.
struct KindRule {
  FieldKind kind;
  const char* must_be;
};
constexpr KindRule kKindRules[] = {
    {FieldKind::kId, "an integer from 0 to 4294967295"},
    {FieldKind::kIdList, "an array of integers from 0 to 4294967295"},
    {FieldKind::kSequence, "an integer from 0 to 9223372036854775807"},
    {FieldKind::kEventLimit, "an integer from 0 to 100000"},
    {FieldKind::kText, "a string"},
    {FieldKind::kRowMode, "\"key\", \"first\" or \"next\""},
    {FieldKind::kScalar, "a number or a string"},
    {FieldKind::kKeys, "a number, a string, null or an array of numbers and strings"},
    {FieldKind::kRequestId, "a number, a string or null"},
};
// The text for kEventLimit spells the bound out, so a change of the constant stops the build until
// the message is changed too.
static_assert(EventHistory::kDefaultMaxEvents == 100000);

bool Fits(const json& value, FieldKind kind) {
  switch (kind) {
    case FieldKind::kId:
      return IsCount(value, kMaxId);
    case FieldKind::kIdList:
      if (!value.is_array()) return false;
      for (const json& item : value) {
        if (!IsCount(item, kMaxId)) return false;
      }
      return true;
    case FieldKind::kSequence:
      return IsCount(value, kMaxSequence);
    case FieldKind::kEventLimit:
      return IsCount(value, EventHistory::kDefaultMaxEvents);
    case FieldKind::kText:
      return value.is_string();
    case FieldKind::kRowMode:
      return value.is_string() &&
             (value == "key" || value == "first" || value == "next");
    case FieldKind::kScalar:
      return IsScalar(value);
    case FieldKind::kKeys:
      // A lone key needs no array. Inside an array null is refused, and an empty array passes.
      if (!value.is_array()) return IsScalar(value) || value.is_null();
      for (const json& item : value) {
        if (!IsScalar(item)) return false;
      }
      return true;
    case FieldKind::kRequestId:
      return IsScalar(value) || value.is_null();
  }
  return false;
}

const char* MustBe(FieldKind kind) {
  for (const KindRule& rule : kKindRules) {
    if (rule.kind == kind) return rule.must_be;
  }
  return "of another kind";
}

}  // namespace

bool NestsDeeperThan(std::string_view line, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With a limit of 3, {"a":[[[1]]]} reaches depth 4 at its third square bracket and the
        // scan stops there.
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

std::optional<std::string> FieldRefusal(const json& request, std::span<const FieldRule> rules) {
  for (const FieldRule& rule : rules) {
    auto found = request.find(std::string(rule.name));
    // An absent field passes; a field present as null does not, unless its kind admits null.
    if (found == request.end() || Fits(*found, rule.kind)) continue;
    return std::string("\"").append(rule.name).append("\" must be ").append(MustBe(rule.kind));
  }
  return std::nullopt;
}

std::int64_t NumberField(const json& request, std::string_view name, std::int64_t fallback) {
  auto found = request.find(std::string(name));
  if (found == request.end() || !found->is_number_integer()) return fallback;
  // Both accepted ranges end at or below 2^63 - 1, so the cast from unsigned keeps the value.
  return found->is_number_unsigned() ? static_cast<std::int64_t>(found->get<std::uint64_t>())
                                     : found->get<std::int64_t>();
}

}  // namespace sl::dmisl
