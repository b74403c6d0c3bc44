// The EventIndication block: where each word and string lies. Every offset of the block is
// named here once; the builder and the alert bridge read and write through these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dmi_blocks.h"

namespace event_indication {

constexpr std::size_t kSize = 452;

constexpr std::uint32_t kLevelCheck = DMI_INDICATION_LEVEL_CHECK;
constexpr std::uint32_t kEventGroupId = 6;
constexpr std::uint32_t kEventTypeSelfMonitor = 4;
constexpr std::uint32_t kEventSystem = 2;
constexpr std::uint32_t kEventSubsystem = 2;
constexpr std::uint32_t kTypeInteger = 5;
constexpr std::uint32_t kTypeDisplayString = 8;

constexpr std::string_view kGroupClass = "VARNELL|Storage Devices|001";
constexpr std::string_view kEventClass = "EventGeneration|VARNELL^^Storage Devices|001";

// Header.
constexpr std::size_t kLevelCheckOffset = 0;
constexpr std::size_t kHeaderOne = 4;
constexpr std::size_t kLength = 8;
constexpr std::size_t kComponentId = 12;
constexpr std::size_t kCompletionRoutine = 44;
constexpr std::size_t kBodyOffset = 48;
// Event body.
constexpr std::size_t kBody = 52;
constexpr std::size_t kBodyOne = 52;
constexpr std::size_t kBodyComponentId = 56;
constexpr std::size_t kEventClassOffset = 60;
constexpr std::size_t kRowCount = 64;
constexpr std::size_t kRowTableOffset = 68;
// The one row.
constexpr std::size_t kRow = 72;
constexpr std::size_t kRowGroupId = 72;
constexpr std::size_t kKeyCount = 76;
constexpr std::size_t kKeyListOffset = 80;
constexpr std::size_t kAttributeCount = 84;
constexpr std::size_t kAttributeEntries = 88;
constexpr std::size_t kAttributeEntrySize = 16;
constexpr std::size_t kNumberOfAttributes = 7;
constexpr std::size_t kRowTable = 200;
// Attribute values.
constexpr std::size_t kEventType = 204;            // attribute 1
constexpr std::size_t kSeverity = 208;             // attribute 2
constexpr std::size_t kStateBased = 212;           // attribute 3
constexpr std::size_t kStateKey = 216;             // attribute 4: the device's Id
constexpr std::size_t kAssociatedGroup = 220;      // attribute 5: counted string, 40-byte area
constexpr std::size_t kEventSystemValue = 264;     // attribute 6
constexpr std::size_t kEventSubsystemValue = 268;  // attribute 7
// Strings.
constexpr std::size_t kEventClassString = 272;  // counted string, 80-byte area
constexpr std::size_t kKeyList = 356;
constexpr std::size_t kKeyValue = 368;  // counted string, 80-byte area

constexpr std::size_t kGroupClassArea = 40;
constexpr std::size_t kEventClassArea = 80;

static_assert(kAttributeEntries + kNumberOfAttributes * kAttributeEntrySize == kRowTable);
static_assert(kAssociatedGroup + 4 + kGroupClassArea == kEventSystemValue);
static_assert(kEventClassString + 4 + kEventClassArea == kKeyList);
static_assert(kKeyValue + 4 + kEventClassArea == kSize);
static_assert(kGroupClass.size() == 27 && kEventClass.size() == 44);
// The block is one instance of the Service Layer's indication format: its words lie where the
// format reads them.
namespace format = indication_block;
static_assert(kLevelCheckOffset == format::kLevelCheck && kLength == format::kLength &&
              kComponentId == format::kComponentId &&
              kCompletionRoutine == format::kCompletionRoutine &&
              kBodyOffset == format::kBodyOffset && kBody == format::kHeadSize);
static_assert(kBodyComponentId == kBody + format::kBodyComponentId &&
              kEventClassOffset == kBody + format::kBodyClassStringOffset &&
              kRowCount == kBody + format::kBodyRowCount &&
              kRowTableOffset == kBody + format::kBodyRowTableOffset);
static_assert(kRowGroupId == kRow + format::kRowGroupId &&
              kKeyCount == kRow + format::kRowKeyCount &&
              kKeyListOffset == kRow + format::kRowKeyListOffset &&
              kAttributeCount == kRow + format::kRowAttributeCount &&
              kAttributeEntries == kRow + format::kRowAttributes &&
              kAttributeEntrySize == format::kEntrySize);

// Little-endian 32-bit words inside a block of kSize bytes; offsets past the end are refused
// at compile time where they are constants and by assertion otherwise.
void PutWord(std::uint8_t* block, std::size_t offset, std::uint32_t value);
std::uint32_t GetWord(const std::uint8_t* block, std::size_t offset);

}  // namespace event_indication
