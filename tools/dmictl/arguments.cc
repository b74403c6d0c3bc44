/*
 * Turns command-line words into checked ids and addresses. Ids go through ParseId to ParseInteger,
 * and both address parsers share ComponentAndGroup for the first two words. What stands after the
 * group, up to the attribute if there is one, becomes the key and is not interpreted here.
 */
#include "tools/dmictl/arguments.h"

#include <charconv>
#include <limits>

namespace dmictl {

std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minimum,
                                         std::int64_t maximum) {
  if (text.empty() || (text.front() == '+')) return std::nullopt;
  std::int64_t value = 0;
  // from_chars stops at the first character that is no digit: for "1x" end points at the x, so the
  // test below refuses the word. A number too large for 64 bits comes back as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

std::optional<std::int32_t> ParseId(const std::string& word, const char* what, std::string* why) {
  auto value = ParseInteger(word, 0, std::numeric_limits<std::int32_t>::max());
  if (!value) {
    *why = std::string("the ") + what + " is a number from 0 to 2147483647, not \"" + word + "\"";
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*value);
}

namespace {

// Reads words[0] and words[1] unchecked, so callers test the count first. The address is written
// only once both ids are good.
bool ComponentAndGroup(const std::vector<std::string>& words, Address* address, std::string* why) {
  auto component = ParseId(words[0], "component id", why);
  if (!component) return false;
  auto group = ParseId(words[1], "group", why);
  if (!group) return false;
  address->component = *component;
  address->group = *group;
  return true;
}

}  // namespace

std::optional<Address> ParseAddress(const std::vector<std::string>& words, std::size_t trailing,
                                    std::string* why) {
  if (words.size() < 3 + trailing) {
    *why = trailing == 0 ? "give the component id, the group, the key (if the group has one) "
                           "and the attribute"
                         : "give the component id, the group, the key (if the group has one), "
                           "the attribute and the value";
    return std::nullopt;
  }
  Address address;
  if (!ComponentAndGroup(words, &address, why)) return std::nullopt;
  // Counted from the end, as the key's length is not known here: in "1 15 7 4 9" with one trailing
  // word the attribute is at 5 - 1 - 1 = 3, which makes 7 the key and 4 the attribute.
  std::size_t attribute = words.size() - 1 - trailing;
  auto id = ParseId(words[attribute], "attribute", why);
  if (!id) return std::nullopt;
  address.attribute = *id;
  for (std::size_t i = 2; i < attribute; ++i) address.key.emplace_back(words[i]);
  return address;
}

std::optional<Address> ParseRowAddress(const std::vector<std::string>& words, std::string* why) {
  if (words.size() < 2) {
    *why = "give the component id and the group";
    return std::nullopt;
  }
  Address address;
  if (!ComponentAndGroup(words, &address, why)) return std::nullopt;
  for (std::size_t i = 2; i < words.size(); ++i) address.key.emplace_back(words[i]);
  return address;
}

}  // namespace dmictl
