/*
 * Sorts DOS names into those worth opening and the rest, and splits the raw list into views that
 * point into the caller's buffer, which must outlive them.
 */
#include "inventory/dos_names.h"

#include "inventory/registry_names.h"

DosNameKind ClassifyDosName(std::string_view name) {
  // Only upper-case letters match, so "e:" ends up as kOther, while the prefixes below ignore
  // case.
  if (name.size() == 2 && name[1] == ':' && name[0] >= 'C' && name[0] <= 'Z') {
    return DosNameKind::kDriveLetter;
  }
  for (std::string_view prefix : {"PhysicalDrive", "TAPE", "Scanner"}) {
    if (StartsWithIgnoringCase(name, prefix)) return DosNameKind::kCandidate;
  }
  return DosNameKind::kOther;
}

bool IsCdRomTarget(std::string_view target) {
  return StartsWithIgnoringCase(target, "\\Device\\CdRom");
}

std::vector<std::string_view> SplitDosDeviceList(std::span<const char> list) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = start;
    while (end < list.size() && list[end] != '\0') ++end;
    if (end == start) break;  // the empty name ends the list
    names.emplace_back(list.data() + start, end - start);
    start = end + 1;
  }
  return names;
}
