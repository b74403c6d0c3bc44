#include "iscsi_sense.h"

#include <algorithm>

#include "machine/bytes.h"

namespace machine {
namespace {

using bytes::Get8;
using bytes::GetBe32;
using bytes::Put8;

// Descriptor types (SPC sense data descriptors).
constexpr std::uint8_t kInformation = 0x00;
constexpr std::uint8_t kCommandSpecific = 0x01;
constexpr std::uint8_t kSenseKeySpecific = 0x02;
constexpr std::uint8_t kFieldReplaceableUnit = 0x03;
constexpr std::uint8_t kStreamCommands = 0x04;
constexpr std::uint8_t kBlockCommands = 0x05;

// Fixed-format offsets.
constexpr std::size_t kResponseCode = 0;
constexpr std::size_t kFlagsAndKey = 2;  // FILEMARK 80h, EOM 40h, ILI 20h, key in bits 3-0
constexpr std::size_t kInformationField = 3;
constexpr std::size_t kAdditionalLength = 7;
constexpr std::size_t kCommandSpecificField = 8;
constexpr std::size_t kAsc = 12;
constexpr std::size_t kAscq = 13;
constexpr std::size_t kFru = 14;
constexpr std::size_t kSenseKeySpecificField = 15;
constexpr std::uint8_t kValid = 0x80;

// An 8-byte descriptor field goes into a 4-byte fixed field only when its upper half is 0.
bool FitsFourBytes(std::span<const std::uint8_t> field) { return GetBe32(field, 0) == 0; }

void CopyLowFour(std::span<const std::uint8_t> field, std::span<std::uint8_t> fixed,
                 std::size_t offset) {
  for (std::size_t i = 0; i < 4; ++i) Put8(fixed, offset + i, Get8(field, 4 + i));
}

}  // namespace

std::vector<std::uint8_t> FixedFormatSense(std::span<const std::uint8_t> sense) {
  std::uint8_t code = Get8(sense, kResponseCode) & 0x7F;
  if (code == 0x70 || code == 0x71) {
    std::size_t length =
        std::min(sense.size(), kAdditionalLength + 1 + Get8(sense, kAdditionalLength));
    return {sense.begin(), sense.begin() + length};
  }
  if ((code != 0x72 && code != 0x73) || sense.size() < 4) {
    return {sense.begin(), sense.end()};
  }

  std::vector<std::uint8_t> fixed(kFixedSenseLength, 0);
  fixed[kResponseCode] = code == 0x72 ? 0x70 : 0x71;
  fixed[kFlagsAndKey] = Get8(sense, 1) & 0x0F;
  fixed[kAdditionalLength] = kFixedSenseLength - kAdditionalLength - 1;
  fixed[kAsc] = Get8(sense, 2);
  fixed[kAscq] = Get8(sense, 3);

  std::size_t end = std::min(sense.size(), std::size_t{8} + Get8(sense, kAdditionalLength));
  for (std::size_t at = 8; at + 2 <= end;) {
    std::size_t length = std::size_t{2} + Get8(sense, at + 1);
    if (at + length > end) break;  // a descriptor cut short by the target: stop there
    auto descriptor = sense.subspan(at, length);
    // Descriptor fields start at byte 2; 8-byte values at byte 4.
    auto value = descriptor.size() >= 12 ? descriptor.subspan(4, 8) : descriptor.subspan(0, 0);
    switch (Get8(descriptor, 0)) {
      case kInformation:
        if (value.size() == 8 && FitsFourBytes(value)) {
          CopyLowFour(value, fixed, kInformationField);
          if (Get8(descriptor, 2) & kValid) fixed[kResponseCode] |= kValid;
        }
        break;
      case kCommandSpecific:
        if (value.size() == 8 && FitsFourBytes(value)) {
          CopyLowFour(value, fixed, kCommandSpecificField);
        }
        break;
      case kSenseKeySpecific:
        if (descriptor.size() >= 7) {
          for (std::size_t i = 0; i < 3; ++i) fixed[kSenseKeySpecificField + i] = descriptor[4 + i];
        }
        break;
      case kFieldReplaceableUnit:
        fixed[kFru] = Get8(descriptor, 3);
        break;
      case kStreamCommands:
        fixed[kFlagsAndKey] |= Get8(descriptor, 3) & 0xE0;  // FILEMARK, EOM, ILI
        break;
      case kBlockCommands:
        fixed[kFlagsAndKey] |= Get8(descriptor, 3) & 0x20;  // ILI
        break;
      default:
        break;  // vendor and other descriptors have no place in fixed data
    }
    at += length;
  }
  return fixed;
}

}  // namespace machine
