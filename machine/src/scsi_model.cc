/*
 * Answers SCSI commands for a described unit, as a device of its kind would. ExecuteModel picks a
 * handler by the operation code; the handler reads the fixed UnitDescription and, where the
 * command depends on earlier ones, the UnitState that InitialState prepared. Replies go through
 * SendData, which limits their length, and refusals through Check, which attaches fixed-format
 * sense data. MODE SELECT changes the exceptions page held in the state, and that page then
 * decides whether REQUEST SENSE may report a predicted failure. Callers must therefore keep one
 * state per unit and pass it to every command.
 */
#include "machine/scsi_model.h"

#include <algorithm>

#include "machine/bytes.h"

namespace machine {
namespace {

using bytes::PutBe;
using bytes::PutBe32;

constexpr std::uint8_t kDexcpt = 0x08;
constexpr std::uint8_t kTest = 0x04;
constexpr std::uint8_t kMrieOnRequest = 6;
// The bits of page bytes 2 to 11 a changeable page lets MODE SELECT alter: PERF, EWASC,
// DEXCPT, TEST, LOGERR; MRIE; the interval timer and the report count.
constexpr std::array<std::uint8_t, 10> kChangeableMask = {0x9D, 0x0F, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sense data travels with the result itself; nothing is stored for a later REQUEST SENSE, which
// builds its own answer.
ScsiResult Check(std::uint8_t key, std::uint8_t code, std::uint8_t qualifier = 0) {
  ScsiResult result;
  result.status = 2;  // CHECK CONDITION
  result.sense = FixedSense(key, code, qualifier);
  result.data_transferred = 0;
  return result;
}

ScsiResult Good() {
  ScsiResult result;
  result.status = 0;
  result.data_transferred = 0;
  return result;
}

// Data-in: the device sends at most the allocation length; the host takes at most its buffer.
ScsiResult SendData(const ScsiCommand& command, std::span<const std::uint8_t> data,
                    std::size_t allocation_length) {
  // A command that does not read data still succeeds, with nothing transferred. Otherwise the
  // smallest of three lengths wins: a 56-byte inquiry with allocation 36 and a 255-byte buffer
  // sends 36.
  ScsiResult result = Good();
  if (command.direction != DataDirection::kIn) return result;
  std::size_t count = std::min({data.size(), allocation_length, command.data.size()});
  std::copy_n(data.begin(), count, command.data.begin());
  result.data_transferred = static_cast<std::uint32_t>(count);
  return result;
}

bool HasMediumCommands(DeviceKind kind) {
  return kind == DeviceKind::kDisk || kind == DeviceKind::kRemovableDisk ||
         kind == DeviceKind::kCdRom;
}

bool MediumMissing(const UnitDescription& unit) { return IsRemovable(unit.kind) && !unit.medium; }

// The caller must have checked that the unit has a serial number. The length byte can be described
// apart from the text: with a 9-character serial, a length of 20 gives a page of 24 bytes padded
// with zeros, while a length of 4 still sends all 13 bytes but announces 4.
std::vector<std::uint8_t> SerialPage(const UnitDescription& unit) {
  std::vector<std::uint8_t> page(4);
  page[0] = PeripheralDeviceType(unit.kind);
  page[1] = 0x80;
  const std::string& serial = *unit.serial;
  std::uint8_t length = unit.serial_page_length.value_or(static_cast<std::uint8_t>(serial.size()));
  page[3] = length;
  page.insert(page.end(), serial.begin(), serial.end());
  page.resize(4 + std::max<std::size_t>(length, serial.size()), 0);
  return page;
}

ScsiResult Inquiry(const UnitDescription& unit, const ScsiCommand& command) {
  std::span<const std::uint8_t> cdb = command.cdb;
  std::size_t allocation = bytes::GetBe16(cdb, 3);
  bool evpd = bytes::Get8(cdb, 1) & 0x01;
  std::uint8_t page_code = bytes::Get8(cdb, 2);
  if (!evpd) {
    // A page code has a meaning only together with EVPD, so one without the other is refused.
    if (page_code != 0) return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInCdb);
    return SendData(command, StandardInquiry(unit), allocation);
  }
  if (page_code == 0x00) {
    // Byte 3 counts the page codes that follow. It must grow together with the list, which names
    // page 0x80 only for units that have a serial number.
    std::vector<std::uint8_t> pages = {PeripheralDeviceType(unit.kind), 0x00, 0x00, 1, 0x00};
    if (unit.serial) {
      pages.push_back(0x80);
      pages[3] = 2;
    }
    return SendData(command, pages, allocation);
  }
  if (page_code == 0x80 && unit.serial) return SendData(command, SerialPage(unit), allocation);
  return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInCdb);
}

ScsiResult ReadCapacity(const UnitDescription& unit, const ScsiCommand& command) {
  if (!HasMediumCommands(unit.kind)) {
    return Check(sense_key::kIllegalRequest, asc::kInvalidOperationCode);
  }
  if (MediumMissing(unit)) return Check(sense_key::kNotReady, asc::kMediumNotPresent);
  // The reply carries the address of the last block, not the count: 131072 blocks give 0x0001FFFF.
  // Zero blocks are handled apart because subtracting one would wrap around to the largest value.
  std::uint64_t last = unit.blocks == 0 ? 0 : unit.blocks - 1;
  std::array<std::uint8_t, 8> data{};
  PutBe32(data, 0, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFF)));
  PutBe32(data, 4, unit.block_size);
  return SendData(command, data, data.size());
}

ScsiResult TestUnitReady(const UnitDescription& unit, UnitState& state) {
  // The one-time condition is cleared as it is reported, so the next call goes on to the medium
  // check; kAlways reports it on each call. The other handlers neither report nor clear it.
  if (unit.unit_attention == UnitAttention::kAlways || state.unit_attention_pending) {
    state.unit_attention_pending = false;
    return Check(sense_key::kUnitAttention, asc::kPowerOnReset);
  }
  if (MediumMissing(unit)) return Check(sense_key::kNotReady, asc::kMediumNotPresent);
  return Good();
}

ScsiResult ModeSense(const UnitDescription& unit, const UnitState& state,
                     const ScsiCommand& command) {
  std::span<const std::uint8_t> cdb = command.cdb;
  bool no_descriptors = bytes::Get8(cdb, 1) & 0x08;
  std::uint8_t page_code = bytes::Get8(cdb, 2) & 0x3F;
  std::uint8_t control = bytes::Get8(cdb, 2) >> 6;  // 0 current, 1 changeable, 2 default, 3 saved
  std::size_t allocation = bytes::Get8(cdb, 4);
  // The exceptions page is the only one modelled, so a request for all pages (0x3F) returns just
  // that page.
  if (!unit.exceptions || (page_code != kExceptionsPageCode && page_code != 0x3F)) {
    return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInCdb);
  }
  if (control == 3) return Check(sense_key::kIllegalRequest, 0x39);  // saving not supported
  const ExceptionsPage& description = *unit.exceptions;
  std::size_t descriptors = no_descriptors ? 0 : description.block_descriptor_length;
  std::vector<std::uint8_t> data(4 + descriptors);
  data[3] = static_cast<std::uint8_t>(descriptors);
  // The descriptor starts at byte 4, which puts the block count in bytes 5 to 7 and the block
  // length in bytes 9 to 11. A described length of 1 to 7 bytes has no room for this and stays
  // zero.
  if (descriptors >= 8) {
    // One descriptor: density 0, the number of blocks (saturated) and the block length.
    PutBe(data, 5, 3, static_cast<std::uint32_t>(std::min<std::uint64_t>(unit.blocks, 0xFFFFFF)));
    PutBe(data, 9, 3, unit.block_size);
  }
  std::array<std::uint8_t, kExceptionsPageLength> page = state.page;
  if (control == 1) {
    for (std::size_t i = 0; i < kChangeableMask.size(); ++i) {
      // Only bytes 2 to 11 are replaced, so the page code and page length stay in front of the
      // mask. A page that is not changeable shows all zeros.
      page[2 + i] = description.changeable ? kChangeableMask[i] : 0;
    }
  } else if (control == 2) {
    page = ExceptionsPageBytes(description);
  }
  data.insert(data.end(), page.begin(), page.end());
  // The mode data length leaves out its own byte: 4 + 8 + 12 = 24 bytes give 23. It is taken
  // before the allocation length shortens the reply, so the host can see how much there was.
  data[0] = static_cast<std::uint8_t>(std::min<std::size_t>(data.size() - 1, 255));
  return SendData(command, data, allocation);
}

// The checks run from the outside in, and the state is written only after the last one has passed,
// so a refused command leaves the page as it was.
ScsiResult ModeSelect(const UnitDescription& unit, UnitState& state, const ScsiCommand& command) {
  std::span<const std::uint8_t> cdb = command.cdb;
  std::size_t list_length = bytes::Get8(cdb, 4);
  if (bytes::Get8(cdb, 1) & 0x01) {
    return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInCdb);  // SP: nothing is saved
  }
  if (list_length == 0) return Good();
  if (command.direction != DataDirection::kOut || command.data.size() < list_length) {
    return Check(sense_key::kIllegalRequest, asc::kParameterListLengthError);
  }
  std::span<const std::uint8_t> list = command.data.first(list_length);
  if (list.size() < 4) return Check(sense_key::kIllegalRequest, asc::kParameterListLengthError);
  // Byte 3 of the header is the length of the block descriptors, which are skipped unread. With 8
  // bytes of them the page starts at 12; at least its code and length bytes must be in the list
  // before they are read below.
  std::size_t page_at = 4 + std::size_t{list[3]};
  if (page_at + 2 > list.size()) {
    return Check(sense_key::kIllegalRequest, asc::kParameterListLengthError);
  }
  std::span<const std::uint8_t> page = list.subspan(page_at);
  // The mode data length is reserved in MODE SELECT, and so is the page's PS bit.
  if (list[0] != 0 || (page[0] & 0x80) || (page[0] & 0x3F) != kExceptionsPageCode ||
      !unit.exceptions) {
    return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInParameters);
  }
  if (page[1] != kExceptionsPageLength - 2 || page.size() < kExceptionsPageLength) {
    return Check(sense_key::kIllegalRequest, asc::kParameterListLengthError);
  }
  if (!unit.exceptions->changeable) {
    return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInParameters);
  }
  for (std::size_t i = 0; i < kChangeableMask.size(); ++i) {
    // A bit outside the mask must repeat its current value. With a current flags byte of 0x08,
    // sending 0x28 differs in bit 0x20, which 0x9D lacks, so the list is refused.
    if ((page[2 + i] ^ state.page[2 + i]) & ~kChangeableMask[i]) {
      return Check(sense_key::kIllegalRequest, asc::kInvalidFieldInParameters);
    }
  }
  bool was_enabled = ReportingEnabled(state.page);
  std::copy_n(page.begin() + 2, kExceptionsPageLength - 2, state.page.begin() + 2);
  // The count restarts only on the change from disabled to enabled; selecting the page again while
  // reporting is on keeps it running.
  if (!was_enabled && ReportingEnabled(state.page)) state.request_sense_count = 0;
  ScsiResult result = Good();
  result.data_transferred = static_cast<std::uint32_t>(list_length);
  return result;
}

ScsiResult RequestSense(const UnitDescription& unit, UnitState& state, const ScsiCommand& command) {
  std::size_t allocation = bytes::Get8(command.cdb, 4);
  std::vector<std::uint8_t> sense = FixedSense(sense_key::kNoSense, 0, 0);
  if (MediumMissing(unit)) {
    sense = FixedSense(sense_key::kNotReady, asc::kMediumNotPresent, 0);
  } else if (unit.exceptions && ReportingEnabled(state.page)) {
    // Requests count only while reporting is enabled and no medium is missing. With
    // predict_from_sense at 3, the first two answer NO SENSE and the third and later ones predict
    // a failure; 0 turns this off. The TEST bit comes first and is told apart by its qualifier,
    // 0xFF.
    ++state.request_sense_count;
    if (state.page[2] & kTest) {
      sense = FixedSense(sense_key::kNoSense, asc::kFailurePredicted, 0xFF);
    } else if (unit.predict_from_sense != 0 &&
               state.request_sense_count >= unit.predict_from_sense) {
      sense = FixedSense(sense_key::kNoSense, asc::kFailurePredicted, 0x00);
    }
  }
  return SendData(command, sense, allocation);
}

}  // namespace

std::array<std::uint8_t, kExceptionsPageLength> ExceptionsPageBytes(const ExceptionsPage& page) {
  std::array<std::uint8_t, kExceptionsPageLength> bytes{};
  bytes[0] = kExceptionsPageCode;
  bytes[1] = kExceptionsPageLength - 2;
  bytes[2] = page.flags;
  bytes[3] = page.mrie & 0x0F;
  PutBe32(bytes, 4, page.interval_timer);
  PutBe32(bytes, 8, page.report_count);
  return bytes;
}

// DEXCPT must be clear and the MRIE field must hold exactly 6; other reporting methods count as
// disabled here.
bool ReportingEnabled(std::span<const std::uint8_t, kExceptionsPageLength> page) {
  return (page[2] & kDexcpt) == 0 && (page[3] & 0x0F) == kMrieOnRequest;
}

UnitState InitialState(const UnitDescription& unit) {
  UnitState state;
  if (unit.exceptions) state.page = ExceptionsPageBytes(*unit.exceptions);
  state.unit_attention_pending = unit.unit_attention == UnitAttention::kOnce;
  return state;
}

std::vector<std::uint8_t> StandardInquiry(const UnitDescription& unit) {
  std::vector<std::uint8_t> data;
  if (unit.inquiry_override) {
    data = *unit.inquiry_override;
  } else {
    data.assign(56, 0);
    data[0] = PeripheralDeviceType(unit.kind);
    data[1] = IsRemovable(unit.kind) ? 0x80 : 0x00;  // RMB
    data[2] = 0x02;                                  // SCSI-2
    data[3] = 0x02;                                  // response data format
    // The additional length counts the bytes after byte 4, so 56 bytes give 51.
    data[4] = static_cast<std::uint8_t>(data.size() - 5);
    data[7] = 0x12;  // Sync, CmdQue: a synchronous device that queues commands
    auto put = [&](std::size_t offset, std::size_t width, const std::string& text) {
      for (std::size_t i = 0; i < width; ++i) {
        // Text longer than its field is cut and shorter text is filled with spaces, so no NUL ends
        // up in these fields.
        data[offset + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
      }
    };
    put(8, 8, unit.vendor);
    put(16, 16, unit.product);
    put(32, 4, unit.revision);
    put(36, 20, unit.vendor_specific);
  }
  // The described length can only shorten the data, an override included. Byte 4 keeps its value,
  // so a reply cut to 36 bytes still announces 51.
  if (unit.inquiry_length && *unit.inquiry_length < data.size()) {
    data.resize(*unit.inquiry_length);
  }
  return data;
}

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t code, std::uint8_t qualifier) {
  std::vector<std::uint8_t> sense(18, 0);
  sense[0] = 0x70;  // current error, fixed format
  sense[2] = key;
  sense[7] = 10;  // additional sense length
  sense[12] = code;
  sense[13] = qualifier;
  return sense;
}

ScsiResult ExecuteModel(const UnitDescription& unit, UnitState& state, const ScsiCommand& command) {
  // The operation code is read from the first byte below, so an empty command has to be turned
  // away first.
  if (command.cdb.empty()) return Check(sense_key::kIllegalRequest, asc::kInvalidOperationCode);
  switch (command.cdb[0]) {
    case scsi_op::kTestUnitReady:
      return TestUnitReady(unit, state);
    case scsi_op::kRequestSense:
      return RequestSense(unit, state, command);
    case scsi_op::kInquiry:
      return Inquiry(unit, command);
    case scsi_op::kModeSelect6:
      return ModeSelect(unit, state, command);
    case scsi_op::kModeSense6:
      return ModeSense(unit, state, command);
    case scsi_op::kReadCapacity10:
      return ReadCapacity(unit, command);
    default:
      return Check(sense_key::kIllegalRequest, asc::kInvalidOperationCode);
  }
}

}  // namespace machine
