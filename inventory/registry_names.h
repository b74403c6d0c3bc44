// Reading the SCSI device map's key names and values: the numbers Windows writes into the key
// names and the maker's driver names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Where the number starts in each key name: "Scsi Port 2", "Target Id 3", "Logical Unit Id 0".
constexpr std::size_t kPortNumberPosition = 10;
constexpr std::size_t kTargetIdPosition = 10;
constexpr std::size_t kLunPosition = 16;

// The run of decimal digits that begins at position, kept in 8 bits; 0 when there is none.
std::uint8_t NumberAt(std::string_view name, std::size_t position);

// DRIVER_KIND_VARMINI or DRIVER_KIND_VAR_HI for the maker's drivers (any letter case), 0 for
// every other driver.
std::uint8_t DriverKindOf(std::string_view driver);

// Target keys begin with "Target Id"; the initiator's own key does not.
bool IsTargetKey(std::string_view name);

// Compares the first prefix.size() characters without regard to ASCII letter case.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
