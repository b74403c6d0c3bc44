/*
 * Turns device map key names and driver names into small numbers and yes-or-no answers, using
 * plain character arithmetic that does not depend on the locale.
 */
#include "inventory/registry_names.h"

#include "kernel/scsi_table.h"

namespace {
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::uint8_t NumberAt(std::string_view name, std::size_t position) {
  std::uint8_t value = 0;
  for (std::size_t i = position; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // The cast drops the high bits after each digit, so "300" runs 3, 30, 44 (300 - 256).
    value = static_cast<std::uint8_t>(value * 10 + (name[i] - '0'));
  }
  return value;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Without the size check "varminix" would pass as "varmini".
  return a.size() == b.size() && StartsWithIgnoringCase(a, b);
}

std::uint8_t DriverKindOf(std::string_view driver) {
  if (EqualsIgnoringCase(driver, "varmini")) return DRIVER_KIND_VARMINI;
  if (EqualsIgnoringCase(driver, "var_hi")) return DRIVER_KIND_VAR_HI;
  return 0;
}

bool IsTargetKey(std::string_view name) { return name.starts_with("Target Id"); }
