// The informational exceptions control mode page (1Ch) inside MODE SENSE(6) parameter data,
// and the edit that switches failure-prediction reporting on or off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace mode_parameters {
// Mode parameter header (6-byte commands).
constexpr std::size_t kModeDataLength = 0;
constexpr std::size_t kBlockDescriptorLength = 3;
constexpr std::size_t kHeaderSize = 4;
// Offsets inside the informational exceptions control page.
constexpr std::size_t kPageCode = 0;       // bit 7: PS
constexpr std::size_t kFlags = 2;          // bit 3: DEXCPT
constexpr std::size_t kMrie = 3;           // method of reporting, low four bits
constexpr std::size_t kIntervalTimer = 4;  // big-endian, units of 100 ms
constexpr std::size_t kPageSize = 12;
constexpr std::uint8_t kPsBit = 0x80;
constexpr std::uint8_t kDexcptBit = 0x08;
// Report on request: the predicted failure waits in the sense data for REQUEST SENSE.
constexpr std::uint8_t kMrieReportOnRequest = 6;
constexpr std::uint32_t kIntervalTimerValue = 1700;
// Beyond this the page would end past the 255 bytes MODE SENSE(6) can return, and the
// parameter list length would not fit MODE SELECT(6)'s one-byte field.
constexpr std::size_t kMaxBlockDescriptorLength = 255 - kHeaderSize - kPageSize;  // 239
}  // namespace mode_parameters

// Edits mode data as read by MODE SENSE(6) in place, ready to be sent back with MODE
// SELECT(6), and returns the parameter list length (header, block descriptors, 12-byte page).
// Refuses (nullopt, data untouched) a block descriptor length that puts the page outside the
// data.
std::optional<std::uint8_t> EditExceptionsPage(std::span<std::uint8_t> mode_data, bool enable);
