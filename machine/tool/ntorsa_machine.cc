// ntorsa-machine: checks a machine description and shows what the Win32 calls will see.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "machine/machine.h"
#include "settings/json_text.h"

namespace {

using nlohmann::json;

// Version of the --json documents (schemas/ntorsa-machine-*.schema.json).
constexpr int kFormatVersion = 1;

// Takes the body by value and stamps it with the version; the error object and the results of
// check and show all pass through here, so a format change needs only the constant raised.
json Document(json body) {
  body["format_version"] = kFormatVersion;
  return body;
}

// The error object every --json failure writes on standard output; a description has no
// Windows status to give, so status and status_name are null.
void PrintError(const std::string& message) {
  std::cout
      << ntorsa::settings::JsonText(
             Document(json{{"status", nullptr}, {"status_name", nullptr}, {"error", message}}), 2)
      << "\n";
}

// Without a file name the configured machine is loaded. With one, reading and building are
// separate steps that can each fail; a read error is wrapped again because the two steps return
// different Result types.
machine::Result<std::shared_ptr<machine::Machine>> Load(const std::string& file) {
  if (file.empty()) return machine::LoadConfiguredMachine();
  auto description = machine::LoadMachineFile(file);
  if (!description) {
    return machine::Result<std::shared_ptr<machine::Machine>>::Failure(description.error());
  }
  return machine::Machine::Build(std::move(description).value());
}

// Two uppercase digits per byte with single spaces between: the bytes 18 and 10 become "12 0A". No
// bytes give an empty string.
std::string Hex(const std::vector<std::uint8_t>& data) {
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : data) {
    if (!text.empty()) text.push_back(' ');
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// Renders a registry value by its type: a string (1) as text, a four-byte DWORD (4) as a number,
// and anything else as hex. PrintKey uses the same conversion, so the text and JSON outputs agree.
json ValueJson(const machine::RegistryValue& value) {
  json out = {{"name", value.name}, {"type", value.type}};
  // The last byte is taken to be the terminating NUL and dropped. The test for empty data protects
  // end() - 1; an empty string value ends up in the hex branch.
  if (value.type == 1 && !value.data.empty()) {
    out["data"] = std::string(value.data.begin(), value.data.end() - 1);
  } else if (value.type == 4 && value.data.size() == 4) {
    // Puts the little-endian bytes together: 01 02 00 00 gives 1 + 2 * 256 = 513. The cast on the
    // top byte keeps values from 80000000h up positive, where a shifted int would turn negative.
    out["data"] = value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                  static_cast<std::uint32_t>(value.data[3]) << 24;
  } else {
    // Also takes a DWORD whose data is not four bytes long, so odd data is shown rather than
    // misread.
    out["data"] = Hex(value.data);
  }
  if (value.query_error) out["query_error"] = value.query_error;
  return out;
}

// Recurses through the subkeys. values and subkeys are present even when empty, while the error
// fields appear only when set.
json KeyJson(const machine::RegistryKey& key) {
  json out = {{"name", key.name}, {"values", json::array()}, {"subkeys", json::array()}};
  for (const auto& value : key.values) out["values"].push_back(ValueJson(value));
  for (const auto& sub : key.subkeys) out["subkeys"].push_back(KeyJson(sub));
  if (key.open_error) out["open_error"] = key.open_error;
  // The index means something only together with an error, so the two are written as a pair, an
  // index of 0 included.
  if (key.enum_error) {
    out["enum_error"] = key.enum_error;
    out["enum_error_index"] = key.enum_error_index;
  }
  return out;
}

// Prints a key's values before its subkeys, depth first, each subkey under its full path. The
// errors that a key or value is described with appear only in the JSON form.
void PrintKey(const machine::RegistryKey& key, const std::string& path) {
  std::cout << path << "\n";
  for (const auto& value : key.values) {
    json v = ValueJson(value);
    // Strings, hex dumps among them, are printed bare; sending them through JsonText would add
    // quotes and escapes.
    std::cout << "    " << value.name << " = "
              << (v["data"].is_string() ? v["data"].get<std::string>()
                                        : ntorsa::settings::JsonText(v["data"]))
              << "\n";
  }
  for (const auto& sub : key.subkeys) PrintKey(sub, path + "\\" + sub.name);
}

// What a device of the host answers to INQUIRY and to its serial number page: the only
// commands sent here, so that looking changes nothing on any device.
struct HostLook {
  // Points into the machine's description, so the machine must outlive the look; main keeps it in
  // loaded until the output is written.
  const machine::UnitDescription* unit = nullptr;
  bool opens = false;
  std::string trouble;
  int inquiry_status = -1;  // -1: not delivered
  std::string identity;     // vendor, product and revision as INQUIRY gave them
  std::optional<std::string> serial;
};

// Sends one command that reads up to 255 bytes and returns just the bytes that arrived. status
// receives the SCSI status, or -1 when the command was not delivered. The command only views cdb
// and data, so both are locals that last until Execute returns.
std::string Inquire(machine::Unit& unit, std::vector<std::uint8_t> cdb, int& status) {
  std::vector<std::uint8_t> data(255, 0);
  machine::ScsiCommand command;
  command.cdb = cdb;
  command.direction = machine::DataDirection::kIn;
  command.data = data;
  command.timeout_seconds = 10;
  machine::ScsiResult result = unit.Execute(command);
  status = result.delivered ? result.status : -1;
  // The smaller of the two lengths keeps a larger reported count from growing the buffer with
  // bytes that never came.
  data.resize(std::min<std::size_t>(result.data_transferred, data.size()));
  return std::string(data.begin(), data.end());
}

// Makes one look per host device in description order, including devices that cannot be asked, so
// that the output lists them too. Units without a host device are skipped.
std::vector<HostLook> LookAtHostDevices(const machine::Machine& m) {
  std::vector<HostLook> looks;
  for (const auto& port : m.description().ports) {
    for (const auto& described : port.units) {
      if (!described.host_device) continue;
      HostLook look;
      look.unit = &described;
      machine::Unit* unit = m.FindUnit(described.address);
      // Without a unit or a generic node there is nothing to open; the look then keeps its
      // defaults: not opened, status -1 and no serial.
      if (unit != nullptr && !described.host_device->sg_path.empty()) {
        look.opens = unit->Open() == 0;
        if (look.opens) {
          // Standard INQUIRY, operation code 12h. The allocation length FFh matches the 255-byte
          // buffer in Inquire.
          std::string inquiry = Inquire(*unit, {0x12, 0, 0, 0, 0xFF, 0}, look.inquiry_status);
          // Vendor, product and revision fill bytes 8 to 35 (8 + 16 + 4 = 28 characters), so a
          // shorter answer cannot hold them in full and leaves identity empty.
          if (look.inquiry_status == 0 && inquiry.size() >= 36)
            look.identity = inquiry.substr(8, 28);
          int page_status = -1;
          // Byte 1 set to 1 asks for a vital product data page, and 80h is the unit serial number.
          // It is sent even when the first INQUIRY failed, with a status of its own so that
          // inquiry_status stays as it was.
          std::string page = Inquire(*unit, {0x12, 1, 0x80, 0, 0xFF, 0}, page_status);
          if (page_status == 0 && page.size() >= 4) {
            // Byte 3 holds the length of the serial after the four-byte header. The cast matters
            // for lengths above 127, which a signed char would turn into a huge count; substr
            // itself stops at the end of the page.
            std::string text = page.substr(4, static_cast<unsigned char>(page[3]));
            // Cuts at the first NUL; without one, find returns npos and the whole text is kept.
            look.serial = text.substr(0, text.find('\0'));
          }
        }
        // Read after the open and both commands, and also when the open failed.
        look.trouble = unit->trouble();
      }
      looks.push_back(std::move(look));
    }
  }
  return looks;
}

// Absent facts become null rather than empty text or -1: a missing node path, an INQUIRY that was
// not delivered and a serial that was not read. trouble is left out altogether when there is none.
json HostLookJson(const HostLook& look) {
  const machine::UnitDescription& unit = *look.unit;
  json out = {
      {"device", machine::HostAddressText(unit.host_device->address)},
      {"node", unit.host_device->sg_path.empty() ? json() : json(unit.host_device->sg_path)},
      {"port", unit.address.port},
      {"target", unit.address.target},
      {"lun", unit.address.lun},
      {"type", std::string(machine::RegistryTypeName(unit.kind))},
      {"opens", look.opens},
      {"may_switch_reporting", unit.host_device->may_switch_reporting},
      {"inquiry_status", look.inquiry_status < 0 ? json() : json(look.inquiry_status)},
      {"identity", look.identity},
      {"serial", look.serial ? json(*look.serial) : json()}};
  if (!look.trouble.empty()) out["trouble"] = look.trouble;
  return out;
}

// Gathers the whole show document. The looks are passed in because taking them sends commands,
// while this function only formats.
json MachineJson(const machine::Machine& m, const std::vector<HostLook>& looks) {
  json out;
  const machine::RegistryKey* scsi = machine::FindKey(m.registry(), machine::kDeviceMapKey);
  // A machine without the device map key gives null here, not an empty object.
  out["registry"] = scsi ? KeyJson(*scsi) : json();
  out["dos_devices"] = json::array();
  for (const auto& device : m.dos_devices()) {
    json entry = {{"name", device.name}, {"target", device.target}};
    // A DOS name need not belong to a logical unit; one that doesn't has no address field.
    if (device.unit) {
      const auto& a = device.unit->description().address;
      entry["address"] = {{"port", a.port}, {"path", a.path}, {"target", a.target}, {"lun", a.lun}};
    }
    if (device.open_error) entry["open_error"] = device.open_error;
    out["dos_devices"].push_back(entry);
  }
  out["ports"] = json::array();
  for (const auto& port : m.description().ports) {
    json entry = {{"number", port.number},
                  {"driver", port.driver},
                  {"makers_driver", machine::IsMakersDriver(port.driver)},
                  {"units", port.units.size()}};
    // AdapterInformation is asked only for ports whose driver passes IsMakersDriver; other ports
    // lack the field, and makers_driver tells a reader why.
    if (machine::IsMakersDriver(port.driver)) {
      machine::AdapterReply reply = machine::AdapterInformation(port.adapter);
      entry["adapter_information"] = {{"length", reply.length}, {"data", Hex(reply.data)}};
    }
    out["ports"].push_back(entry);
  }
  out["not_presented"] = m.not_presented();
  // host_devices appears only for a host source, and then even as an empty array, so a reader can
  // tell a host without devices from a simulated machine.
  if (m.description().host_source) {
    out["host_devices"] = json::array();
    for (const HostLook& look : looks) out["host_devices"].push_back(HostLookJson(look));
  }
  return out;
}

// check: the description builds a machine of so many ports, units and DOS device names.
int Check(const machine::Machine& m, bool as_json) {
  std::size_t units = 0;
  for (const auto& port : m.description().ports) units += port.units.size();
  if (as_json) {
    std::cout << ntorsa::settings::JsonText(Document(json{{"ok", true},
                                                          {"source", m.description().source},
                                                          {"ports", m.description().ports.size()},
                                                          {"units", units},
                                                          {"dos_devices", m.dos_devices().size()}}),
                                            2)
              << "\n";
  } else {
    std::cout << m.description().source << ": ok, " << m.description().ports.size() << " ports, "
              << units << " logical units, " << m.dos_devices().size() << " DOS device names\n";
  }
  // A description that could not be read or built has already ended main with 1, so reaching this
  // function is itself the successful result.
  return 0;
}

void PrintHostLook(const HostLook& look) {
  const machine::UnitDescription& unit = *look.unit;
  // The int() conversions make the address fields print as numbers even where their type is a
  // byte, which a stream would write as a character.
  std::cout << "  " << machine::HostAddressText(unit.host_device->address) << "  "
            << (unit.host_device->sg_path.empty() ? "(no generic node)" : unit.host_device->sg_path)
            << "  port " << int(unit.address.port) << " target " << int(unit.address.target)
            << " lun " << int(unit.address.lun) << "  " << machine::RegistryTypeName(unit.kind);
  // There are three cases: a good answer shows the identity, an opened device without one shows
  // its status or "not answered", and a device that did not open shows nothing about INQUIRY.
  if (look.inquiry_status == 0) {
    std::cout << "  \"" << look.identity << "\"";
    if (look.serial) std::cout << "  serial \"" << *look.serial << "\"";
  } else if (look.opens) {
    std::cout << "  INQUIRY "
              << (look.inquiry_status < 0 ? "not answered"
                                          : "status " + std::to_string(look.inquiry_status));
  }
  std::cout << "  failure reporting "
            << (unit.host_device->may_switch_reporting ? "may be switched" : "left as it is");
  // The trouble goes on an indented line of its own below the device.
  if (!look.trouble.empty()) std::cout << "\n      " << look.trouble;
  std::cout << "\n";
}

// show, as text: the device map, the DOS devices, a host's own devices, what is not presented.
void PrintMachine(const machine::Machine& m, const std::vector<HostLook>& looks) {
  // The device map is simply left out when the key doesn't exist; the sections after it are still
  // printed.
  if (const machine::RegistryKey* scsi = machine::FindKey(m.registry(), machine::kDeviceMapKey)) {
    PrintKey(*scsi, "HKEY_LOCAL_MACHINE\\" + std::string(machine::kDeviceMapKey));
  }
  std::cout << "\nDOS devices:\n";
  for (const auto& device : m.dos_devices()) {
    std::cout << "  " << device.name << " -> " << device.target;
    if (device.unit) {
      const auto& a = device.unit->description().address;
      std::cout << "  (port " << int(a.port) << ", bus " << int(a.path) << ", target "
                << int(a.target) << ", lun " << int(a.lun) << ")";
    }
    if (device.open_error) std::cout << "  opens fail with " << device.open_error;
    std::cout << "\n";
  }
  if (m.description().host_source) {
    std::cout << "\nHost devices (INQUIRY and the serial number page only):\n";
    for (const HostLook& look : looks) PrintHostLook(look);
  }
  if (!m.not_presented().empty()) {
    std::cout << "\nNot presented to the service:\n";
    for (const std::string& left : m.not_presented()) std::cout << "  " << left << "\n";
  }
}

}  // namespace

// Parses the command line, then handles default, loads the machine, and runs check or show on it.
// Results go to standard output, and a load failure also puts a line on standard error.
int main(int argc, char** argv) {
  CLI::App app{"Checks a machine description and shows the machine the Win32 calls see."};
  app.footer(
      "Environment:\n"
      "  NTORSA_MACHINE    the description used when no FILE is given; unset: the built-in\n"
      "                    default machine\n"
      "  NTORSA_STATE_DIR  the state directory, which holds the drive folders\n"
      "The format is described in machine/README.md.\n"
      "With --json, check and show write one JSON document carrying \"format_version\"\n"
      "(schemas/ntorsa-machine-*.schema.json); a failure writes {\"format_version\", \"status\",\n"
      "\"status_name\", \"error\"} on standard output (status null) as well as its line on\n"
      "standard error.\n"
      "Exit status: 0 the description builds a machine; 1 it cannot be read or used; 2 a bad\n"
      "command line.");
  app.require_subcommand(1);
  // check and show bind their options to the same two variables. That works because exactly one
  // subcommand is accepted per run.
  std::string file;
  bool as_json = false;

  CLI::App* check = app.add_subcommand("check", "Parse and build a description; report errors");
  check->add_option("FILE", file, "machine description (TOML)");
  check->add_flag("--json", as_json, "machine-readable output");

  CLI::App* show = app.add_subcommand("show",
                                      "Show the device map, DOS devices, ports and what is not "
                                      "presented; a host's own devices are asked INQUIRY only");
  show->add_option("FILE", file, "machine description (TOML)");
  show->add_flag("--json", as_json, "machine-readable output");

  CLI::App* dump = app.add_subcommand("default", "Print the built-in default machine's text");

  ntorsa::cli::AddVersion(app, "ntorsa-machine");
  // Looks for the flag by hand because a failed parse may stop before as_json is set. Only the
  // exact spelling --json counts, at any position.
  bool wants_json = false;
  for (int i = 1; i < argc; ++i) wants_json |= std::strcmp(argv[i], "--json") == 0;
  std::string wrong;
  // A status from Parse ends the program with that value. The JSON error is added only for a usage
  // error.
  if (auto status = ntorsa::cli::Parse(app, argc, argv, &wrong)) {
    // CLI11 has said what is wrong; a caller that asked for JSON gets its error object too.
    if (*status == ntorsa::cli::kUsageError && wants_json) {
      PrintError(wrong + "; see ntorsa-machine --help");
    }
    return *status;
  }

  // Comes before Load, so the default text can be printed even when the configured description is
  // broken.
  if (dump->parsed()) {
    std::cout << machine::DefaultMachineText();
    return 0;
  }
  auto loaded = Load(file);
  if (!loaded) {
    if (as_json) PrintError(loaded.error());
    std::fprintf(stderr, "ntorsa-machine: %s\n", loaded.error().c_str());
    return 1;
  }
  // Refers into loaded, which must stay alive while m and the looks are used.
  const machine::Machine& m = *loaded.value();
  if (check->parsed()) return Check(m, as_json);
  std::vector<HostLook> looks;
  // check has returned by now, so the INQUIRY commands are sent for show alone, and only when the
  // description has a host source.
  if (m.description().host_source) looks = LookAtHostDevices(m);
  if (as_json) {
    std::cout << ntorsa::settings::JsonText(Document(MachineJson(m, looks)), 2) << "\n";
  } else {
    PrintMachine(m, looks);
  }
  return 0;
}
