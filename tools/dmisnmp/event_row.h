// The event group row an indication block carries, read generically (any event group, any
// attribute), every offset checked against the block: its group id and each attribute's id
// with its value as the manager library gives values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace dmisnmp {

struct EventRow {
  std::int32_t group = 0;
  std::vector<ntorsa::manager::Value> values;  // integers and display strings, in block order
};

// nullopt for a block whose row does not lie inside it.
std::optional<EventRow> DecodeEventRow(std::span<const std::uint8_t> block);

}  // namespace dmisnmp
