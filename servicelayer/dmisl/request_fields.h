// What a request line may hold before any handler sees it: how deeply it nests, and the JSON
// type and range of each field an operation declares. Peers are not trusted: a field of the
// wrong kind is refused with a message that names it, never converted.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sl::dmisl {

// Deeper lines are refused before they are parsed: nothing nested further is copied or
// printed, so no peer can exhaust the stack.
constexpr int kMaxRequestDepth = 32;

// True when `line` opens more than `max_depth` arrays or objects inside one another (text
// inside JSON strings does not count).
bool NestsDeeperThan(std::string_view line, int max_depth);

enum class FieldKind {
  kId,         // an integer from 0 to 2^32 - 1: components, groups, attributes, handles
  kIdList,     // an array of kId
  kSequence,   // an integer from 0 to 2^63 - 1
  kEventLimit, // an integer from 0 to the history's bound
  kText,       // a string
  kRowMode,    // "key", "first" or "next"
  kScalar,     // a number or a string (a value or key given for an attribute; its MIF type
               // is checked where the attribute is known)
  kKeys,       // null (no key), a kScalar or an array of them
  kRequestId,  // a number, a string or null: echoed in the reply
};

struct FieldRule {
  std::string_view name;
  FieldKind kind;
};

// The first declared field of `request` (an object) that is present but not of its kind, as
// a message naming it; nullopt when every present field fits. Absent fields are left to the
// handler's defaults.
std::optional<std::string> FieldRefusal(const nlohmann::json& request,
                                        std::span<const FieldRule> rules);

// The value of a field that FieldRefusal accepted as kId or kSequence; `fallback` when absent.
std::int64_t NumberField(const nlohmann::json& request, std::string_view name,
                         std::int64_t fallback = 0);

}  // namespace sl::dmisl
