// Sense data as the pass-through's sense area carries it: fixed format (response code 70h or
// 71h). Targets may answer in descriptor format (72h, 73h); the callers read the sense key
// from byte 2 and the additional sense code from bytes 12 and 13, so it is rewritten.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace machine {

constexpr std::size_t kFixedSenseLength = 18;

// Fixed-format sense from what the target sent. Fixed data is kept as sent, cut to its own
// additional length; descriptor data becomes 18 fixed bytes with the information,
// command-specific, sense-key-specific, FRU and stream/block bits carried over where they
// fit. Anything else (vendor formats, empty data) is returned unchanged.
std::vector<std::uint8_t> FixedFormatSense(std::span<const std::uint8_t> sense);

}  // namespace machine
