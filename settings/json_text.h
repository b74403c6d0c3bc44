// The one way every program of NtOrsa writes JSON. Text that is not UTF-8 (a device's bytes, a
// file name) comes out with U+FFFD in place of each byte that is not, never as an exception
// that ends the program: a report with one odd character is still a report.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ntorsa::settings {

// `value` as JSON text; `indent` as nlohmann's dump takes it (-1: one line).
inline std::string JsonText(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ntorsa::settings
