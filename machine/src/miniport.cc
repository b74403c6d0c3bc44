// The maker's miniport drivers' adapter information reply, laid out as the service reads it.
#include <algorithm>

#include "machine/bytes.h"
#include "machine/machine.h"

namespace machine {
namespace {

// Offsets of the reply's data area; they bind any driver that answers this request.
constexpr std::size_t kSyncPeriod = 0;
// The widths follow the 16 period bytes: target 5 has its period at 5 and its width at 21.
constexpr std::size_t kDataWidth = 16;
constexpr std::size_t kPortValue = 32;
constexpr std::size_t kPortMaxRate = 33;
constexpr std::size_t kPortDataWidth = 34;
constexpr std::size_t kChipDeviceId = 35;
constexpr std::size_t kChipRevision = 36;
constexpr std::size_t kDriverVersion = 39;
constexpr std::size_t kTargets = 16;

}  // namespace

AdapterReply AdapterInformation(const AdapterDescription& adapter) {
  AdapterReply reply;
  // A raw reply replaces the whole layout, so the other adapter fields are then ignored, except
  // length.
  if (adapter.raw) {
    reply.data = *adapter.raw;
  } else {
    // The extra byte ends the text with a zero: a three-character version gives 43 bytes, text at
    // 39 to 41.
    reply.data.assign(kDriverVersion + adapter.driver_version.size() + 1, 0);
    std::span<std::uint8_t> data(reply.data);
    for (std::size_t id = 0; id < kTargets; ++id) {
      bytes::Put8(data, kSyncPeriod + id, adapter.default_period);
      bytes::Put8(data, kDataWidth + id, adapter.default_width);
    }
    // Runs after the defaults so that listed targets override them. Ids must stay below 16, or a
    // period would overwrite a width.
    for (const TargetTransfer& target : adapter.targets) {
      bytes::Put8(data, kSyncPeriod + target.id, target.period);
      bytes::Put8(data, kDataWidth + target.id, target.width);
    }
    bytes::Put8(data, kPortValue, adapter.port_value);
    bytes::Put8(data, kPortMaxRate, adapter.max_rate);
    bytes::Put8(data, kPortDataWidth, adapter.data_width);
    bytes::Put8(data, kChipDeviceId, adapter.chip_id);
    bytes::Put8(data, kChipRevision, adapter.chip_revision);
    std::copy(adapter.driver_version.begin(), adapter.driver_version.end(),
              reply.data.begin() + kDriverVersion);
  }
  // A described length may differ from the number of bytes held.
  reply.length = adapter.length.value_or(static_cast<std::uint32_t>(reply.data.size()));
  return reply;
}

}  // namespace machine
