// A machine description: what the machine substitute is built from. Parsed from TOML
// (machine/README.md documents the format); tests may also build one in code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host_scsi.h"
#include "machine/iscsi.h"
#include "machine/result.h"

namespace machine {

struct ScsiAddress {
  std::uint8_t port = 0;
  std::uint8_t path = 0;  // the bus
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  friend bool operator==(const ScsiAddress&, const ScsiAddress&) = default;
};

enum class DeviceKind { kDisk, kRemovableDisk, kCdRom, kTape, kScanner, kOther };

// The informational-exceptions control mode page (1Ch) of a unit.
struct ExceptionsPage {
  std::uint8_t flags = 0x08;  // page byte 2: PERF 80h, EBF 20h, EWASC 10h, DEXCPT 08h, TEST 04h
  std::uint8_t mrie = 0;
  std::uint32_t interval_timer = 0;
  std::uint32_t report_count = 0;
  bool changeable = true;                    // false: MODE SELECT of the page is refused
  std::uint8_t block_descriptor_length = 8;  // in MODE SENSE(6) replies; >239 is a fault
};

enum class UnitAttention { kNone, kOnce, kAlways };

// A command named by the first bytes of its CDB: a byte of `bytes` counts where `mask` has
// its bits (0 for any byte). An operation code alone is a one-byte pattern; "12 01 80" names
// INQUIRY of the serial number page only, "12 00" the standard INQUIRY only.
struct CommandPattern {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> mask;  // as long as bytes
  bool Matches(std::span<const std::uint8_t> cdb) const {
    if (cdb.size() < bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if ((cdb[i] & mask[i]) != (bytes[i] & mask[i])) return false;
    }
    return true;
  }
};

struct UnitDescription {
  ScsiAddress address;
  DeviceKind kind = DeviceKind::kDisk;
  std::string vendor;                 // at most 8 characters, padded with blanks
  std::string product;                // at most 16
  std::string revision;               // at most 4
  std::string vendor_specific;        // INQUIRY bytes 36-55, at most 20
  std::optional<std::string> serial;  // none: the serial number page is not supported
  std::uint64_t blocks = 0;
  std::uint32_t block_size = 512;
  bool medium = true;  // removable kinds only
  std::optional<ExceptionsPage> exceptions;
  // 0: never. N: REQUEST SENSE predicts a failure from the Nth call after reporting was
  // switched on (DEXCPT clear, MRIE 6).
  std::uint32_t predict_from_sense = 0;
  std::vector<std::string> names;  // DOS device names that open this unit

  // Faults.
  std::optional<std::vector<std::uint8_t>> inquiry_override;  // the whole standard INQUIRY data
  std::optional<std::size_t> inquiry_length;                  // a short INQUIRY reply
  std::optional<std::uint8_t> serial_page_length;             // the page length byte as sent
  UnitAttention unit_attention = UnitAttention::kNone;
  std::optional<std::uint32_t> vanish_after_opens;  // opens fail once this many succeeded
  std::uint32_t vanish_error = 1167;                // ERROR_DEVICE_NOT_CONNECTED
  bool transport_fails_all = false;
  std::vector<CommandPattern> transport_fails;  // commands that never complete
  bool answers_address = true;                // IOCTL_SCSI_GET_ADDRESS

  // Where commands go: the model above, or an iSCSI target.
  bool iscsi = false;
  IscsiOptions iscsi_options;
  // Or a device of the host, through the SCSI generic driver.
  std::optional<HostDevice> host_device;
};

struct TargetTransfer {
  std::uint8_t id = 0;
  std::uint8_t period = 0;  // synchronous period value; 0 asynchronous
  std::uint8_t width = 8;   // bits
};

// The miniport's adapter information (the maker's drivers only).
struct AdapterDescription {
  std::vector<TargetTransfer> targets;
  std::uint8_t default_period = 0;
  std::uint8_t default_width = 8;
  std::uint8_t port_value = 0;
  std::uint8_t max_rate = 0;
  std::uint8_t data_width = 8;
  std::uint8_t chip_id = 0;
  std::uint8_t chip_revision = 0;
  std::string driver_version;
  std::optional<std::vector<std::uint8_t>> raw;  // replaces the whole reply data
  std::optional<std::uint32_t> length;           // the Length reported, whatever was written
  std::uint32_t error = 0;                       // non-zero: the driver fails the request
};

struct PortDescription {
  std::uint8_t number = 0;
  std::string driver;
  std::uint8_t buses = 1;
  std::optional<std::uint8_t> initiator_id = 7;
  std::uint32_t open_error = 0;  // non-zero: \\.\ScsiN: fails to open with it
  AdapterDescription adapter;
  std::vector<UnitDescription> units;
};

struct DosDeviceDescription {
  std::string name;
  std::string target;               // empty: derived from the name and the unit
  std::optional<ScsiAddress> unit;  // the unit the name opens
  std::uint32_t open_error = 0;
};

// A change to the derived registry, for the odd cases tests need.
struct RegistryOverride {
  std::string key;  // below HKEY_LOCAL_MACHINE
  std::optional<std::string> value;
  bool drop = false;
  bool create = false;
  std::uint32_t type = 1;  // REG_SZ
  std::optional<std::vector<std::uint8_t>> data;
  std::uint32_t open_error = 0;
  std::uint32_t enum_error = 0;
  std::uint32_t enum_error_index = 0;
  std::uint32_t query_error = 0;
  int line = 0;
};

struct MachineDescription {
  std::string source;  // file name, for messages
  std::vector<PortDescription> ports;
  std::vector<DosDeviceDescription> dos_devices;
  std::vector<RegistryOverride> registry;
  std::vector<char> drives;  // upper-case letters with a folder in the state directory
  // source = "linux": the ports are the host's own, read when the machine is built.
  std::optional<HostSourceOptions> host_source;
};

// Parses a description. Errors read "<file>:<line>: <field>: <what is wrong>".
Result<MachineDescription> ParseMachine(std::string_view toml_text, std::string_view file_name);
Result<MachineDescription> LoadMachineFile(const std::string& path);

// The built-in default machine's text (machine/examples/default.toml).
std::string_view DefaultMachineText();

// Windows' names for a kind: the registry "Type" and the peripheral device type.
std::string_view RegistryTypeName(DeviceKind kind);
std::uint8_t PeripheralDeviceType(DeviceKind kind);
bool IsRemovable(DeviceKind kind);

// The maker's miniport drivers, "varmini" and "var_hi", in any letter case.
bool IsMakersDriver(std::string_view driver);

}  // namespace machine
