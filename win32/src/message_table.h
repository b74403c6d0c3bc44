// The system message table: one text of our own for every error code the substitutes set.
#pragma once

#include <optional>
#include <string_view>

#include "win32/base.h"

namespace win32 {

// The text of an error code, ending in CR LF as system texts do; nothing for an unknown code.
std::optional<std::string_view> MessageText(DWORD code);

}  // namespace win32
