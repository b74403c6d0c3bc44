// dmisl's replies (JSON) turned into the library's records.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "servicelayer/manager/manager.h"

namespace ntorsa::manager {

ComponentInfo ComponentOf(const nlohmann::json& component);
GroupInfo GroupOf(const nlohmann::json& group);
Value ValueOf(const nlohmann::json& value, bool keep_raw);
Row RowOf(const nlohmann::json& row, bool keep_raw);
Event EventOf(const nlohmann::json& event, bool keep_raw);

}  // namespace ntorsa::manager
