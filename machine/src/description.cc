// The TOML reader of machine descriptions. Every refusal names the file, the line and the field.
#include "machine/description.h"

#include <toml++/toml.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "machine/src/description_reader.h"

namespace machine {
namespace {

using description_reader::kMaxWindowsError;
using description_reader::Reader;

// Only port and target are demanded; a table may leave out bus and lun. The "bus" key fills
// address.path, which is Windows' word for the same part.
bool ParseAddress(const Reader& r, const toml::table& t, const std::string& field,
                  ScsiAddress& address) {
  r.OnlyKeys(t, field, {"port", "bus", "target", "lun"});
  for (auto key : {"port", "target"}) {
    if (!t.contains(key)) r.Fail(t.source(), Reader::Join(field, key), "missing");
  }
  r.Integer(t, field, "port", 0, 255, address.port);
  r.Integer(t, field, "bus", 0, 255, address.path);
  r.Integer(t, field, "target", 0, 255, address.target);
  r.Integer(t, field, "lun", 0, 255, address.lun);
  return true;
}

// Each byte goes through unsigned char because toupper() is undefined for negative values, which
// bytes above 7Fh would be where char is signed.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void ReadPorts(const Reader& r, const toml::table& root, MachineDescription& machine) {
  std::set<int> port_numbers;
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "port")) {
    std::string field = "port[" + std::to_string(i++) + "]";
    PortDescription port = description_reader::ReadPort(r, *t, field);
    // insert() reports false when the number is already in the set, so it is the second table with
    // a number that gets refused, at its own line.
    if (!port_numbers.insert(port.number).second) {
      r.Fail(t->get("number")->source(), field + ".number",
             "port " + std::to_string(port.number) + " is described twice");
    }
    // One port is pushed per table, in file order. ClaimUnitNames depends on this when it pairs
    // machine.ports[i] with the i-th table.
    machine.ports.push_back(std::move(port));
  }
}

// DOS device names are one namespace, whatever the letter case: the units' and the
// [[dos_device]] tables' together.
class DosNames {
 public:
  explicit DosNames(const Reader& r) : r_(r) {}
  // The upper-case form is what is stored and compared, so "Disk1" after "DISK1" is refused. The
  // message quotes the name as the file spells it, and points at the later of the two uses.
  void Claim(const std::string& name, const toml::source_region& where, const std::string& field) {
    if (!names_.insert(Upper(name)).second) {
      r_.Fail(where, field, "DOS device name \"" + name + "\" is used twice");
    }
  }

 private:
  // Held by reference, so the reader must outlive this object; ParseMachine owns it for the whole
  // of Read().
  const Reader& r_;
  std::set<std::string> names_;
};

// Walks the tables a second time beside the parsed ports: the names come from the parsed units,
// while the position for an error message exists only in the TOML. Both must therefore be in the
// same order, units within a port included.
void ClaimUnitNames(const Reader& r, const toml::table& root, const MachineDescription& machine,
                    DosNames& names) {
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "port")) {
    const PortDescription& port = machine.ports[i];
    for (std::size_t j = 0; const toml::table* u : r.Tables(*t, "", "unit")) {
      for (const std::string& name : port.units[j].names) {
        names.Claim(name, u->get("names")->source(),
                    "port[" + std::to_string(i) + "].unit[" + std::to_string(j) + "].names");
      }
      ++j;
    }
    ++i;
  }
}

// Needs the ports already read and the units' names already claimed: the unit is looked up in
// machine.ports, and a name that a unit lists cannot be given again here.
DosDeviceDescription ReadDosDevice(const Reader& r, const toml::table& t, const std::string& field,
                                   const MachineDescription& machine, DosNames& names) {
  r.OnlyKeys(t, field, {"name", "target", "unit", "open_error"});
  DosDeviceDescription dos;
  auto name = r.String(t, field, "name", 55);
  // Fail() does not return: it leaves by an exception that ParseMachine catches. The uses of name
  // below rely on that.
  if (!name || name->empty()) r.Fail(t.source(), field + ".name", "missing");
  if (name->find_first_of("\\/") != std::string::npos) {
    r.Fail(t.get("name")->source(), field + ".name", "a DOS device name has no separators");
  }
  dos.name = *name;
  names.Claim(dos.name, t.get("name")->source(), field + ".name");
  dos.target = r.String(t, field, "target", 200).value_or("");
  if (const toml::table* unit = r.Table(t, field, "unit")) {
    ScsiAddress address;
    ParseAddress(r, *unit, field + ".unit", address);
    bool exists = false;
    for (const auto& port : machine.ports) {
      // All four parts of the address must be equal; a unit on the same port and target but
      // another lun does not count.
      for (const auto& u : port.units) exists = exists || u.address == address;
    }
    if (!exists) r.Fail(unit->source(), field + ".unit", "no unit has this address");
    dos.unit = address;
  }
  // An empty target is the same as none. It is accepted only beside a unit, from which the target
  // can be derived.
  if (dos.target.empty() && !dos.unit) {
    r.Fail(t.source(), field + ".target", "missing (needed when no unit is named)");
  }
  r.Integer(t, field, "open_error", 0, kMaxWindowsError, dos.open_error);
  return dos;
}

// The value's data: one of string, dword and binary.
void ReadRegistryData(const Reader& r, const toml::table& t, const std::string& field,
                      RegistryOverride& change) {
  // Each kind found overwrites data and type, so the count is what reveals a second one. With none
  // of the three, change.data stays unset, and the override concerns something other than a
  // value's contents.
  int data_kinds = 0;
  if (auto text = r.String(t, field, "string", 4096)) {
    std::vector<std::uint8_t> data(text->begin(), text->end());
    // REG_SZ data carries its terminating NUL: "AB" is stored as 41 42 00, and an empty string as
    // a single 00, which still counts as data.
    data.push_back(0);
    change.data = std::move(data);
    change.type = 1;
    ++data_kinds;
  }
  if (auto dword = r.Integer(t, field, "dword", 0, 0xFFFFFFFF)) {
    std::uint32_t v = static_cast<std::uint32_t>(*dword);
    // REG_DWORD is stored low byte first: 0x12345678 becomes 78 56 34 12.
    change.data = std::vector<std::uint8_t>{
        static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    change.type = 4;
    ++data_kinds;
  }
  if (auto binary = r.Hex(t, field, "binary", 4096)) {
    change.data = std::move(binary);
    change.type = 3;
    ++data_kinds;
  }
  if (data_kinds > 1) r.Fail(t.source(), field, "give one of string, dword and binary");
}

RegistryOverride ReadRegistryOverride(const Reader& r, const toml::table& t,
                                      const std::string& field) {
  r.OnlyKeys(t, field,
             {"key", "value", "drop", "create", "string", "dword", "binary", "open_error",
              "enum_error", "enum_error_index", "query_error"});
  RegistryOverride change;
  // Kept as a plain number because the TOML positions are gone after parsing, and a later
  // complaint about this override can then still name its line.
  change.line = static_cast<int>(t.source().begin.line);
  auto key = r.String(t, field, "key", 1024);
  if (!key || key->empty()) r.Fail(t.source(), field + ".key", "missing");
  change.key = *key;
  change.value = r.String(t, field, "value", 255);
  change.drop = r.Boolean(t, field, "drop").value_or(false);
  change.create = r.Boolean(t, field, "create").value_or(false);
  ReadRegistryData(r, t, field, change);
  // Tests whether the value key was given, not whether it is empty: value = "" passes. Without the
  // key, the override is about the registry key itself and can hold no data.
  if (change.data && !change.value) r.Fail(t.source(), field + ".value", "missing");
  r.Integer(t, field, "open_error", 0, kMaxWindowsError, change.open_error);
  r.Integer(t, field, "enum_error", 0, kMaxWindowsError, change.enum_error);
  r.Integer(t, field, "enum_error_index", 0, 0xFFFFFFFF, change.enum_error_index);
  r.Integer(t, field, "query_error", 0, kMaxWindowsError, change.query_error);
  // Zero means no error, so query_error = 0 is accepted without a value. The open and enumeration
  // errors belong to the key and need none.
  if (change.query_error && !change.value) {
    r.Fail(t.source(), field + ".value", "missing (query_error applies to a value)");
  }
  return change;
}

void ReadDrives(const Reader& r, const toml::table& root, MachineDescription& machine) {
  std::vector<std::string> drives = r.Strings(root, "", "drives", 2);
  for (std::size_t i = 0; i < drives.size(); ++i) {
    std::string letter = drives[i];
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    // Anything but a single character becomes 0, which lies below 'C' and so fails the same range
    // test as A or B. "d:" loses its colon above and is stored as 'D'.
    char c = letter.size() == 1 ? static_cast<char>(std::toupper(letter[0])) : 0;
    if (c < 'C' || c > 'Z') {
      r.Fail(root.get("drives")->source(), "drives[" + std::to_string(i) + "]",
             "expected a drive letter C to Z");
    }
    machine.drives.push_back(c);
  }
}

// The order matters: ports come first because DOS devices refer to their units, and unit names are
// claimed before the [[dos_device]] tables, so a clash between the two is reported at the latter.
// A refusal anywhere leaves by exception, so no half-read description is returned.
MachineDescription Read(const Reader& r, const toml::table& root) {
  r.OnlyKeys(root, "", {"source", "linux", "port", "dos_device", "registry", "drives"});
  MachineDescription machine;
  machine.source = r.file();
  machine.host_source = description_reader::ReadHostSource(r, root);
  ReadPorts(r, root, machine);
  DosNames names(r);
  ClaimUnitNames(r, root, machine, names);
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "dos_device")) {
    std::string field = "dos_device[" + std::to_string(i++) + "]";
    machine.dos_devices.push_back(ReadDosDevice(r, *t, field, machine, names));
  }
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "registry")) {
    std::string field = "registry[" + std::to_string(i++) + "]";
    machine.registry.push_back(ReadRegistryOverride(r, *t, field));
  }
  ReadDrives(r, root, machine);
  return machine;
}

}  // namespace

// Turns both kinds of exception into a failed Result. A syntax error gets its file and line added
// here, whereas a DescriptionError already carries its full text and is passed on unchanged.
Result<MachineDescription> ParseMachine(std::string_view toml_text, std::string_view file_name) {
  Reader reader{std::string(file_name)};
  try {
    toml::table root = toml::parse(toml_text, file_name);
    return Read(reader, root);
  } catch (const toml::parse_error& error) {
    std::ostringstream text;
    text << file_name << ":" << error.source().begin.line << ": " << error.description();
    return Result<MachineDescription>::Failure(text.str());
  } catch (const description_reader::DescriptionError& error) {
    return Result<MachineDescription>::Failure(error.what());
  }
}

Result<MachineDescription> LoadMachineFile(const std::string& path) {
  // A description is a text file: a folder would read as an empty machine and a device such
  // as /dev/zero would never end.
  constexpr std::uintmax_t kMostBytes = 16 * 1024 * 1024;
  std::error_code error;
  // The error code separates two refusals: when the path cannot be examined the system's reason is
  // given, and when it is a folder or device the code is clear and the fixed text is used.
  if (!std::filesystem::is_regular_file(path, error)) {
    return Result<MachineDescription>::Failure(
        path +
        ": cannot be read: " + (error ? error.message() : std::string("it is not a regular file")));
  }
  std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error)
    return Result<MachineDescription>::Failure(path + ": cannot be read: " + error.message());
  // Checked before the buffer is allocated, so the size bounds the memory taken. A file of exactly
  // 16777216 bytes is still accepted.
  if (size > kMostBytes) {
    return Result<MachineDescription>::Failure(path + ": cannot be read: " + std::to_string(size) +
                                               " bytes is more than a description's 16 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result<MachineDescription>::Failure(path + ": cannot be read");
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // The file may have shrunk since its size was taken; cutting to the bytes really read keeps the
  // buffer's leftover NULs from reaching the parser. Anything appended meanwhile is not read.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return ParseMachine(text, path);
}

}  // namespace machine
