// The names of the DMI event severities, spelt as the component's MIF spells them. The event
// history and the alert log both show them, so they are defined once, here.
#pragma once

#include <cstdint>

namespace ntorsa::settings {

// "Critical" for 16, "Non-Recoverable" for 32; "" for a number that is no DMI severity.
const char* DmiSeverityName(std::int64_t severity);

}  // namespace ntorsa::settings
