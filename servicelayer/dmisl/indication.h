// The event indication block, decoded: the event group row it carries, with every offset
// checked against the block's length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "servicelayer/store/event_history.h"

namespace sl::dmisl {

// Fills everything of the record but its sequence and time. nullopt, with `why`, for a block
// that is not a well-formed indication.
std::optional<EventRecord> DecodeIndication(std::span<const std::uint8_t> block, std::string* why);

// "Non-Recoverable" for 32; "" for a number that is no DMI severity.
const char* SeverityName(std::int32_t severity);

}  // namespace sl::dmisl
