/*
 * Locates page 1Ch behind the header and block descriptors and checks that it fits before changing
 * any byte, so a refusal leaves the data as it was read.
 */
#include "ci/nt_cmds/mode_page_1c.h"

#include "kernel/byte_fields.h"

namespace mp = mode_parameters;

std::optional<std::uint8_t> EditExceptionsPage(std::span<std::uint8_t> mode_data, bool enable) {
  const auto block_descriptor_length = bytes::Get8(mode_data, mp::kBlockDescriptorLength);
  if (!block_descriptor_length || *block_descriptor_length > mp::kMaxBlockDescriptorLength) {
    return std::nullopt;
  }
  // An 8-byte block descriptor puts the page at 12 and makes the list 24 bytes long; the largest
  // accepted one, 239, gives 243 and 255, which still fits the returned byte.
  const std::size_t page = mp::kHeaderSize + *block_descriptor_length;
  const std::size_t list_length = page + mp::kPageSize;
  if (!bytes::Fits(mode_data.size(), page, mp::kPageSize)) return std::nullopt;

  // MODE SELECT reserves the mode data length and the PS bit; both must be sent as zero.
  mode_data[mp::kModeDataLength] = 0;
  mode_data[page + mp::kPageCode] &= static_cast<std::uint8_t>(~mp::kPsBit);
  if (enable) {
    mode_data[page + mp::kFlags] &= static_cast<std::uint8_t>(~mp::kDexcptBit);
  } else {
    mode_data[page + mp::kFlags] |= mp::kDexcptBit;
  }
  mode_data[page + mp::kMrie] = enable ? mp::kMrieReportOnRequest : 0;
  bytes::PutBe32(mode_data, page + mp::kIntervalTimer, mp::kIntervalTimerValue);
  return static_cast<std::uint8_t>(list_length);
}
