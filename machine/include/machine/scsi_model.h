// The simulated SCSI devices: a unit's answers to the commands the service sends, as pure
// functions of its description and its state.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "machine/description.h"
#include "machine/transport.h"

namespace machine {

namespace sense_key {
constexpr std::uint8_t kNoSense = 0x0;
constexpr std::uint8_t kNotReady = 0x2;
constexpr std::uint8_t kIllegalRequest = 0x5;
constexpr std::uint8_t kUnitAttention = 0x6;
}  // namespace sense_key

// Additional sense codes the models answer with (ASC, ASCQ).
namespace asc {
constexpr std::uint8_t kParameterListLengthError = 0x1A;  // 1A/00
constexpr std::uint8_t kInvalidOperationCode = 0x20;      // 20/00
constexpr std::uint8_t kInvalidFieldInCdb = 0x24;         // 24/00
constexpr std::uint8_t kInvalidFieldInParameters = 0x26;  // 26/00
constexpr std::uint8_t kPowerOnReset = 0x29;              // 29/00
constexpr std::uint8_t kMediumNotPresent = 0x3A;          // 3A/00
constexpr std::uint8_t kFailurePredicted = 0x5D;          // 5D/00; 5D/FF a test prediction
}  // namespace asc

namespace scsi_op {
constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kRequestSense = 0x03;
constexpr std::uint8_t kInquiry = 0x12;
constexpr std::uint8_t kModeSelect6 = 0x15;
constexpr std::uint8_t kModeSense6 = 0x1A;
constexpr std::uint8_t kReadCapacity10 = 0x25;
}  // namespace scsi_op

constexpr std::uint8_t kExceptionsPageCode = 0x1C;
constexpr std::size_t kExceptionsPageLength = 12;  // page code, length byte and 10 bytes

// What survives between commands for one unit, for the life of the process.
struct UnitState {
  std::array<std::uint8_t, kExceptionsPageLength> page{};  // the page as last set
  bool unit_attention_pending = false;
  std::uint32_t request_sense_count = 0;  // REQUEST SENSE calls since reporting was switched on
};

UnitState InitialState(const UnitDescription& unit);

// The exceptions page of a description, 12 bytes as MODE SENSE returns its current values.
std::array<std::uint8_t, kExceptionsPageLength> ExceptionsPageBytes(const ExceptionsPage& page);

// Reporting on request is on: DEXCPT clear and MRIE 6.
bool ReportingEnabled(std::span<const std::uint8_t, kExceptionsPageLength> page);

// Standard INQUIRY data as the unit returns it (the override, or built from the parts, cut
// to inquiry_length when the description asks for a short reply).
std::vector<std::uint8_t> StandardInquiry(const UnitDescription& unit);

// Fixed-format sense data, 18 bytes.
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t code, std::uint8_t qualifier);

// One command against the model. Never fails to deliver: transport faults sit above it.
ScsiResult ExecuteModel(const UnitDescription& unit, UnitState& state, const ScsiCommand& command);

}  // namespace machine
