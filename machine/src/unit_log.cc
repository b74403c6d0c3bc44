/*
 * Watches the commands a unit answers and writes a log line when its state changes. Record drops
 * an empty or undelivered command, then goes by opcode: standard INQUIRY first, MODE SELECT(6)
 * next, and last the sense data that REQUEST SENSE returned or that came with status 2. The three
 * atomic flags remember the state last seen, and exchange lets one thread win when several see the
 * same change. The flags are not keyed by address, so one UnitLog serves one unit.
 */
#include "machine/src/unit_log.h"

#include <string>

#include "logging/log.h"
#include "machine/scsi_model.h"

namespace machine {
namespace {

constexpr const char* KindName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kDisk:
      return "disk";
    case DeviceKind::kRemovableDisk:
      return "removable disk";
    case DeviceKind::kCdRom:
      return "CD-ROM";
    case DeviceKind::kTape:
      return "tape";
    case DeviceKind::kScanner:
      return "scanner";
    case DeviceKind::kOther:
      // Breaks to the fallback below, which also catches a value outside the enum. With no default
      // label, a compiler that checks switches can point out a kind added later.
      break;
  }
  return "device";
}

// The exceptions page inside a MODE SELECT(6) parameter list: after the 4-byte header and
// the block descriptors.
std::optional<std::span<const std::uint8_t, kExceptionsPageLength>> SelectedExceptionsPage(
    std::span<const std::uint8_t> list) {
  if (list.size() < 4) return std::nullopt;
  // Byte 3 is the length of the block descriptors: with one 8-byte descriptor the page starts at
  // 12, with none at 4.
  std::size_t page = 4 + std::size_t{list[3]};
  // The length test must stay first, since it keeps list[page] in range. The mask drops the two
  // flag bits above the page code.
  if (list.size() < page + kExceptionsPageLength || (list[page] & 0x3F) != kExceptionsPageCode) {
    return std::nullopt;
  }
  return list.subspan(page).first<kExceptionsPageLength>();
}

// Fixed-format sense data: the additional sense code at byte 12, its qualifier at 13.
std::optional<std::pair<std::uint8_t, std::uint8_t>> SenseCode(std::span<const std::uint8_t> sense) {
  if (sense.size() < 14) return std::nullopt;
  return std::pair{sense[12], sense[13]};
}

std::string Hex(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[byte >> 4], kDigits[byte & 15]};
}

}  // namespace

std::string AddressText(const ScsiAddress& address) {
  return "port " + std::to_string(address.port) + " bus " + std::to_string(address.path) +
         " target " + std::to_string(address.target) + " lun " + std::to_string(address.lun);
}

void UnitLog::Record(const UnitDescription& unit, const ScsiCommand& command,
                     const ScsiResult& result) {
  if (command.cdb.empty() || !result.delivered) return;
  const std::uint8_t opcode = command.cdb[0];
  const std::string device = AddressText(unit.address);
  // The exchange stands last, so a failed INQUIRY or one for a vital product data page (bit 0 of
  // byte 1) does not use up the single line.
  if (opcode == scsi_op::kInquiry && command.cdb.size() > 1 && (command.cdb[1] & 1) == 0 &&
      result.status == 0 && !reached_.exchange(true)) {
    // The iSCSI URL holds no credentials (CheckIscsiUrl refuses them); the CHAP file's path
    // is not logged.
    ntorsa::log::Info("machine: " + device + ": " + KindName(unit.kind) + " \"" + unit.vendor +
                          "\" \"" + unit.product + "\"",
                      {{"DEVICE", device},
                       {"KIND", KindName(unit.kind)},
                       {"VENDOR", unit.vendor},
                       {"PRODUCT", unit.product},
                       {"SERIAL", unit.serial.value_or("")},
                       {"TRANSPORT", unit.iscsi ? unit.iscsi_options.url : "model"}});
    return;
  }
  if (opcode == scsi_op::kModeSelect6 && result.status == 0 &&
      command.direction == DataDirection::kOut) {
    auto page = SelectedExceptionsPage(command.data);
    if (!page) return;
    const bool on = ReportingEnabled(*page);
    // exchange returns the value before. The flag starts false, so a first MODE SELECT that
    // switches reporting off logs nothing.
    if (monitored_.exchange(on) != on) {
      ntorsa::log::Info("machine: " + device + ": failure reporting switched " +
                            (on ? "on (monitored)" : "off"),
                        {{"DEVICE", device}, {"MONITORED", on ? "1" : "0"}});
    }
    return;
  }
  std::optional<std::pair<std::uint8_t, std::uint8_t>> code;
  if (opcode == scsi_op::kRequestSense && result.status == 0) {
    // Clipped to the bytes the device really sent, and to the buffer, because first() must not be
    // asked for more than the span holds.
    code = SenseCode(command.data.first(std::min<std::size_t>(result.data_transferred,
                                                              command.data.size())));
    if (!code) return;
  } else if (result.status == 2) {
    code = SenseCode(result.sense);
  }
  if (!code) return;
  const bool predicts = code->first == asc::kFailurePredicted;
  // Every poll asks; only a change is written, so the common case stays a plain load.
  if (predicting_.load(std::memory_order_relaxed) == predicts ||
      predicting_.exchange(predicts) == predicts) {
    return;
  }
  if (predicts) {
    ntorsa::log::Warning("machine: " + device + ": predicts its failure (sense " +
                             Hex(code->first) + "/" + Hex(code->second) + ")",
                         {{"DEVICE", device},
                          {"SERIAL", unit.serial.value_or("")},
                          {"SENSE", Hex(code->first) + "/" + Hex(code->second)}});
  } else if (opcode == scsi_op::kRequestSense) {
    // Reached when the flag went from true to false, so a unit that never predicted a failure gets
    // no such line.
    ntorsa::log::Info("machine: " + device + ": no longer predicts its failure",
                      {{"DEVICE", device}});
  }
}

}  // namespace machine
