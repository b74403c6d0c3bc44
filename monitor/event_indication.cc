// Builds the event block of one predicted failure and hands it to the Service Layer.
#include "monitor/event_indication.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <optional>
#include <span>

#include "kernel/byte_fields.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"
#include "monitor/monitor.h"

namespace event_indication {

// The write stands outside the assert because the assert's operand is not evaluated when NDEBUG is
// defined.
void PutWord(std::uint8_t* block, std::size_t offset, std::uint32_t value) {
  [[maybe_unused]] bool fits = bytes::PutLe32(std::span<std::uint8_t>(block, kSize), offset, value);
  assert(fits);
}

// An offset that does not fit trips the assertion, or reads as 0 in a build without assertions.
std::uint32_t GetWord(const std::uint8_t* block, std::size_t offset) {
  std::optional<std::uint32_t> value =
      bytes::GetLe32(std::span<const std::uint8_t>(block, kSize), offset);
  assert(value.has_value());
  return value.value_or(0);
}

namespace {

// A count word, then the characters with no terminator; the rest of the area stays zero.
void PutCountedString(std::uint8_t* block, std::size_t offset, [[maybe_unused]] std::size_t area,
                      std::string_view text) {
  // The area excludes the count word. For the 27-character group class at 220, the count fills 220
  // to 223, the text 224 to 250, and 251 to 263 stay zero.
  assert(text.size() <= area && offset + 4 + area <= kSize);
  PutWord(block, offset, static_cast<std::uint32_t>(text.size()));
  std::memcpy(block + offset + 4, text.data(), text.size());
}

// One attribute as the row describes it; value_offset counts from the start of the block, not of
// the row.
struct AttributeEntry {
  std::uint32_t id;
  std::uint32_t type;
  std::size_t value_offset;
};

// Attribute 5 is the one string: its offset leads to a count word followed by text, while the
// others lead straight to their value.
constexpr AttributeEntry kAttributes[kNumberOfAttributes] = {
    {1, kTypeInteger, kEventType},
    {2, kTypeInteger, kSeverity},
    {3, kTypeInteger, kStateBased},
    {4, kTypeInteger, kStateKey},
    {5, kTypeDisplayString, kAssociatedGroup},
    {6, kTypeInteger, kEventSystemValue},
    {7, kTypeInteger, kEventSubsystemValue},
};

}  // namespace
}  // namespace event_indication

// The caller owns the result and must pass it to SendEventIndication or ReleaseEventIndication.
// References inside the block are offsets from its start, so the block can be copied whole and
// still be read.
std::uint8_t* BuildEventIndication(CiContext* context, std::uint32_t device_id,
                                   std::uint32_t severity) {
  using namespace event_indication;
  const ServicePlatform& platform = Platform();
  auto* block = static_cast<std::uint8_t*>(platform.Allocate(kSize));
  if (block == nullptr) return nullptr;
  // Header words that are not written below and the tails of the string areas have to read as
  // zero.
  std::memset(block, 0, kSize);

  PutWord(block, kLevelCheckOffset, kLevelCheck);
  PutWord(block, kHeaderOne, 1);
  PutWord(block, kLength, kSize);
  PutWord(block, kComponentId, context->ComponentId);
  // The Service Layer's interface has 32 bits for the routine: it carries a handle.
  PutWord(block, kCompletionRoutine,
          platform.DmiHandleOf(reinterpret_cast<const void*>(&ReleaseEventIndication)));
  PutWord(block, kBodyOffset, kBody);

  PutWord(block, kBodyOne, 1);
  PutWord(block, kBodyComponentId, context->ComponentId);
  PutWord(block, kEventClassOffset, kEventClassString);
  PutWord(block, kRowCount, 1);
  PutWord(block, kRowTableOffset, kRowTable);

  PutWord(block, kRowGroupId, kEventGroupId);
  PutWord(block, kKeyCount, 1);
  PutWord(block, kKeyListOffset, kKeyList);
  PutWord(block, kAttributeCount, kNumberOfAttributes);
  for (std::size_t i = 0; i < kNumberOfAttributes; ++i) {
    // Entries are 16 bytes apart: for i = 1 the entry starts at 88 + 16 = 104 and holds group 6,
    // attribute 2, type 5 and value offset 208.
    std::size_t entry = kAttributeEntries + i * kAttributeEntrySize;
    PutWord(block, entry, kEventGroupId);
    PutWord(block, entry + 4, kAttributes[i].id);
    PutWord(block, entry + 8, kAttributes[i].type);
    PutWord(block, entry + 12, static_cast<std::uint32_t>(kAttributes[i].value_offset));
  }
  // The row table has one element, the offset 72 of the row itself.
  PutWord(block, kRowTable, kRow);

  PutWord(block, kEventType, kEventTypeSelfMonitor);
  PutWord(block, kSeverity, severity);
  PutWord(block, kStateBased, 0);
  PutWord(block, kStateKey, device_id);
  PutCountedString(block, kAssociatedGroup, kGroupClassArea, kGroupClass);
  PutWord(block, kEventSystemValue, kEventSystem);
  PutWord(block, kEventSubsystemValue, kEventSubsystem);

  PutCountedString(block, kEventClassString, kEventClassArea, kEventClass);

  // The key: attribute 5 of the event group, a display string holding the event class.
  PutWord(block, kKeyList, 5);
  PutWord(block, kKeyList + 4, kTypeDisplayString);
  // The key's value is its own copy of the event class at 368, apart from the one at 272 that the
  // body refers to.
  PutWord(block, kKeyList + 8, kKeyValue);
  PutCountedString(block, kKeyValue, kEventClassArea, kEventClass);
  return block;
}

namespace {

// How often the send path looks again while the alert bridge is still starting.
constexpr DWORD kAlertStatePollMilliseconds = 50;

std::uint32_t ReadAlertState() {
  // Without a service state there is no bridge to wait for.
  if (CurrentState == nullptr) return ALERT_NONE;
  // Acquire order makes what was written before a matching release store of the state visible to
  // this thread.
  return AtomicWord(CurrentState->AlertState).load(std::memory_order_acquire);
}

}  // namespace

// Takes ownership of the block; the caller must not touch it afterwards. Null is accepted, so the
// result of BuildEventIndication can be passed on unchecked.
void SendEventIndication(std::uint8_t* block) {
  if (block == nullptr) return;
  const ServicePlatform& platform = Platform();
  std::uint32_t alert_state = ReadAlertState();
  // This wait has no time limit: the event is held until the state leaves ALERT_STARTING, whatever
  // it becomes.
  while (alert_state == ALERT_STARTING) {
    platform.Sleep(kAlertStatePollMilliseconds);
    alert_state = ReadAlertState();
  }
  // The alert must come first: once DmiIndicate takes the block, the completion routine may free
  // it at any moment, and RaiseAlert reads from it.
  if (alert_state == ALERT_READY) RaiseAlert(block);
  // Zero means the Service Layer has taken the block and will release it through the completion
  // routine. On any other result it is still ours and is freed here; doing both would free it
  // twice.
  if (platform.DmiIndicate(block) != 0) platform.Release(block);
}

// The completion routine named in the block. It frees through the same platform table that
// allocated the storage.
void ReleaseEventIndication(void* block) {
  if (block == nullptr) return;
  Platform().Release(block);
}
