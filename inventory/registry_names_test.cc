/*
 * Checks the key-name and driver-name helpers against literal inputs; they depend on nothing but
 * their arguments, so no registry or machine is set up.
 */
#include "inventory/registry_names.h"

#include <gtest/gtest.h>

#include "kernel/scsi_table.h"

namespace {

TEST(RegistryNames, NumbersInKeyNames) {
  const struct {
    const char* name;
    std::size_t position;
    std::uint8_t expected;
  } cases[] = {
      {"Scsi Port 0", kPortNumberPosition, 0},    {"Scsi Port 12", kPortNumberPosition, 12},
      {"Scsi Port 7x", kPortNumberPosition, 7},    // a leading run of digits
      {"Scsi Port 300", kPortNumberPosition, 44},  // kept in 8 bits
      {"Scsi Port", kPortNumberPosition, 0},       // shorter than the position
      {"Target Id 15", kTargetIdPosition, 15},    {"Logical Unit Id 0", kLunPosition, 0},
      {"Logical Unit Id 5", kLunPosition, 5},     {"Logical Unit Id ", kLunPosition, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberAt(c.name, c.position), c.expected) << c.name;
  }
}

// "varminix" is one character longer than a known name and "var_h" one shorter, so a comparison
// that accepted a prefix in either direction would fail here.
TEST(RegistryNames, DriverNamesInAnyLetterCase) {
  const struct {
    const char* driver;
    std::uint8_t kind;
  } cases[] = {
      {"varmini", DRIVER_KIND_VARMINI},
      {"VarMini", DRIVER_KIND_VARMINI},
      {"var_hi", DRIVER_KIND_VAR_HI},
      {"VAR_HI", DRIVER_KIND_VAR_HI},
      {"varminix", 0},
      {"var_h", 0},
      {"otherscsi", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DriverKindOf(c.driver), c.kind) << c.driver;
}

// Key names are matched exactly, unlike driver names. "Target I" is one character short of the
// nine-character prefix and must be refused.
TEST(RegistryNames, TargetKeysAreCaseSensitive) {
  EXPECT_TRUE(IsTargetKey("Target Id 0"));
  EXPECT_FALSE(IsTargetKey("Initiator Id 7"));
  EXPECT_FALSE(IsTargetKey("target id 0"));
  EXPECT_FALSE(IsTargetKey("Target I"));
}

}  // namespace
