// The registry below HKEY_LOCAL_MACHINE as the machine shows it: the SCSI device map that
// Windows writes at boot, derived from the description, with the description's overrides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machine/description.h"
#include "machine/result.h"

namespace machine {

struct RegistryValue {
  std::string name;
  std::uint32_t type = 1;          // REG_SZ
  std::vector<std::uint8_t> data;  // REG_SZ data includes its NUL
  std::uint32_t query_error = 0;   // non-zero: reading the value fails with it
};

struct RegistryKey {
  std::string name;
  std::vector<RegistryValue> values;
  std::vector<RegistryKey> subkeys;  // in enumeration order: sorted as the hive keeps them
  std::uint32_t open_error = 0;      // non-zero: opening this key fails with it
  std::uint32_t enum_error = 0;      // non-zero: enumerating from enum_error_index fails
  std::uint32_t enum_error_index = 0;

  const RegistryKey* Subkey(std::string_view name) const;  // any letter case
  RegistryKey* Subkey(std::string_view name);
  const RegistryValue* Value(std::string_view name) const;
};

inline constexpr std::string_view kDeviceMapKey = "HARDWARE\\DEVICEMAP\\Scsi";

// The root key (HKEY_LOCAL_MACHINE) with the device map and the overrides applied. An
// override naming a key that does not exist (and is not to be created) is an error.
Result<RegistryKey> BuildRegistry(const MachineDescription& description);

// The "Identifier" text Windows writes: vendor (8), product (16) and revision (4), blank-padded.
std::string RegistryIdentifier(const UnitDescription& unit);

// Follows a backslash-separated path of subkeys (any letter case); null when one is missing.
const RegistryKey* FindKey(const RegistryKey& root, std::string_view path);

}  // namespace machine
