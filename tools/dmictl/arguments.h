// dmictl's command-line words turned into numbers and addresses, strictly: "1x" is no number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace dmictl {

// A decimal integer in [minimum, maximum], with an optional leading '-', nothing else.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t minimum,
                                         std::int64_t maximum);

// What the component, group and attribute arguments of a request name.
struct Address {
  std::int32_t component = 0;
  std::int32_t group = 0;
  ntorsa::manager::Key key;  // as given: the Service Layer reads each part in its key's type
  std::int32_t attribute = 0;
};

// Splits "component group [key...] attribute" (plus `trailing` words after it, the value of a
// set). On a bad word, nullopt and `why` says which word and why.
std::optional<Address> ParseAddress(const std::vector<std::string>& words, std::size_t trailing,
                                    std::string* why);

// "component group [key...]" for row: the attribute is not given.
std::optional<Address> ParseRowAddress(const std::vector<std::string>& words, std::string* why);

// One id argument (component, group, attribute); `what` names it in `why`.
std::optional<std::int32_t> ParseId(const std::string& word, const char* what, std::string* why);

}  // namespace dmictl
