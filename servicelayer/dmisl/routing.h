// A manager's request, planned against the component's MIF: answered by the Service Layer
// itself (literal values, errors), or turned into one exchange with the instrumentation and
// a way to turn the instrumentation's answer into the manager's reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "servicelayer/store/mif_model.h"

namespace sl::dmisl {

struct Plan {
  // Answered at once when `to_ci` is false.
  bool to_ci = false;
  nlohmann::json reply;  // with "status"
  // Otherwise: the group whose instrumentation answers, the exchange it is sent, and what
  // makes the manager's reply of the instrumentation's answer.
  std::int32_t group_id = 0;
  nlohmann::json exchange;
  std::function<nlohmann::json(const nlohmann::json& answer)> finish;
};

// "get", "row", "table", "set", "reserve", "release": the request's "op" decides. The
// component stays alive as long as the plan.
Plan PlanRequest(std::shared_ptr<const Component> component, const nlohmann::json& request);

// The manager's view of one attribute value: id, name, type, value (and enumeration text).
nlohmann::json ValueJson(const Attribute& attribute, std::uint32_t data_type,
                         const std::vector<std::uint8_t>& raw);

// The component as a manager browses it: groups, attributes, types, access, enumerations.
nlohmann::json ComponentJson(const Component& component);

}  // namespace sl::dmisl
