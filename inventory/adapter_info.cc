/*
 * Reads single fields out of the raw AdapterInfo bytes, adding the target number to a table's
 * offset. Both table readers check the target first, since 16 would land just past the table, in a
 * neighbouring field.
 */
#include "inventory/adapter_info.h"

#include <cstring>

namespace ai = adapter_info;

namespace {
constexpr std::uint8_t kAsynchronous = 0;
constexpr std::uint8_t kNarrowBits = 8;
}  // namespace

std::uint8_t TargetSyncPeriod(const AdapterEntry& adapter, std::uint8_t target_id) {
  if (target_id >= ai::kTargets) return kAsynchronous;
  return adapter.AdapterInfo[ai::kSyncPeriod + target_id];
}

std::uint8_t TargetDataWidth(const AdapterEntry& adapter, std::uint8_t target_id) {
  if (target_id >= ai::kTargets) return kNarrowBits;
  return adapter.AdapterInfo[ai::kDataWidth + target_id];
}

std::string_view DriverVersionText(const AdapterEntry& adapter) {
  const char* text = reinterpret_cast<const char*>(adapter.AdapterInfo) + ai::kDriverVersion;
  return std::string_view(text, strnlen(text, ADAPTER_INFO_SIZE - ai::kDriverVersion));
}
