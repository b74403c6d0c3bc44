// The TOML reader of machine descriptions. Every refusal names the file, the line and the field.
#include "machine/description.h"

#include <toml++/toml.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace machine {
namespace {

struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  [[noreturn]] void Fail(const toml::source_region& where, const std::string& field,
                         const std::string& what) const {
    std::ostringstream text;
    text << file_ << ":" << where.begin.line << ": " << field << ": " << what;
    throw DescriptionError(text.str());
  }

  // Refuses keys the format does not know, so a misspelt fault is never silently ignored.
  void OnlyKeys(const toml::table& table, const std::string& field,
                std::initializer_list<std::string_view> known) const {
    for (auto&& [key, node] : table) {
      bool found = false;
      for (auto k : known) found = found || k == key.str();
      if (!found) {
        Fail(key.source().begin.line ? key.source() : node.source(), Join(field, key.str()),
             "unknown key");
      }
    }
  }

  static std::string Join(const std::string& field, std::string_view key) {
    return field.empty() ? std::string(key) : field + "." + std::string(key);
  }

  std::optional<std::int64_t> Integer(const toml::table& table, const std::string& field,
                                      std::string_view key, std::int64_t low,
                                      std::int64_t high) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    auto value = node->value_exact<std::int64_t>();
    if (!value) Fail(node->source(), Join(field, key), "expected an integer");
    if (*value < low || *value > high) {
      Fail(node->source(), Join(field, key),
           "out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return value;
  }

  template <class T>
  void Integer(const toml::table& table, const std::string& field, std::string_view key,
               std::int64_t low, std::int64_t high, T& out) const {
    if (auto value = Integer(table, field, key, low, high)) out = static_cast<T>(*value);
  }

  std::optional<std::string> String(const toml::table& table, const std::string& field,
                                    std::string_view key, std::size_t max_length = 255) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    auto value = node->value_exact<std::string>();
    if (!value) Fail(node->source(), Join(field, key), "expected a string");
    if (value->size() > max_length) {
      Fail(node->source(), Join(field, key),
           "longer than " + std::to_string(max_length) + " characters");
    }
    if (value->find('\0') != std::string::npos) {
      Fail(node->source(), Join(field, key), "contains a NUL character");
    }
    return value;
  }

  std::optional<bool> Boolean(const toml::table& table, const std::string& field,
                              std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    auto value = node->value_exact<bool>();
    if (!value) Fail(node->source(), Join(field, key), "expected true or false");
    return value;
  }

  std::optional<std::vector<std::uint8_t>> Hex(const toml::table& table, const std::string& field,
                                               std::string_view key, std::size_t max_bytes) const {
    auto text = String(table, field, key, 4096);
    if (!text) return std::nullopt;
    std::vector<std::uint8_t> out;
    int pending = -1;
    for (char c : *text) {
      if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
      int digit = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                  : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                 : -1;
      if (digit < 0) Fail(table.get(key)->source(), Join(field, key), "not hexadecimal bytes");
      if (pending < 0) {
        pending = digit;
      } else {
        out.push_back(static_cast<std::uint8_t>(pending * 16 + digit));
        pending = -1;
      }
    }
    if (pending >= 0) Fail(table.get(key)->source(), Join(field, key), "odd number of digits");
    if (out.size() > max_bytes) {
      Fail(table.get(key)->source(), Join(field, key),
           "more than " + std::to_string(max_bytes) + " bytes");
    }
    return out;
  }

  const toml::table* Table(const toml::table& table, const std::string& field,
                           std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) Fail(node->source(), Join(field, key), "expected a table");
    return node->as_table();
  }

  // An array of tables ([[key]]); each element must be a table.
  std::vector<const toml::table*> Tables(const toml::table& table, const std::string& field,
                                         std::string_view key) const {
    std::vector<const toml::table*> out;
    const toml::node* node = table.get(key);
    if (node == nullptr) return out;
    const toml::array* array = node->as_array();
    if (array == nullptr) Fail(node->source(), Join(field, key), "expected an array of tables");
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = *array->get(i);
      if (!element.is_table()) {
        Fail(element.source(), Join(field, key) + "[" + std::to_string(i) + "]",
             "expected a table");
      }
      out.push_back(element.as_table());
    }
    return out;
  }

  std::vector<std::string> Strings(const toml::table& table, const std::string& field,
                                   std::string_view key, std::size_t max_length) const {
    std::vector<std::string> out;
    const toml::node* node = table.get(key);
    if (node == nullptr) return out;
    const toml::array* array = node->as_array();
    if (array == nullptr) Fail(node->source(), Join(field, key), "expected an array of strings");
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = *array->get(i);
      auto value = element.value_exact<std::string>();
      std::string name = Join(field, key) + "[" + std::to_string(i) + "]";
      if (!value) Fail(element.source(), name, "expected a string");
      if (value->empty() || value->size() > max_length) {
        Fail(element.source(), name, "empty or longer than " + std::to_string(max_length));
      }
      out.push_back(*value);
    }
    return out;
  }

  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

constexpr std::uint32_t kMaxWindowsError = 0xFFFF;

struct KindName {
  std::string_view name;
  DeviceKind kind;
};
constexpr KindName kKinds[] = {
    {"disk", DeviceKind::kDisk},       {"removable-disk", DeviceKind::kRemovableDisk},
    {"cdrom", DeviceKind::kCdRom},     {"tape", DeviceKind::kTape},
    {"scanner", DeviceKind::kScanner}, {"other", DeviceKind::kOther},
};

ExceptionsPage ReadExceptions(const Reader& r, const toml::table& t, const std::string& field) {
  r.OnlyKeys(t, field,
             {"flags", "dexcpt", "test", "mrie", "interval_timer", "report_count", "changeable",
              "block_descriptor_length"});
  ExceptionsPage page;
  r.Integer(t, field, "flags", 0, 255, page.flags);
  if (auto dexcpt = r.Boolean(t, field, "dexcpt")) {
    page.flags = static_cast<std::uint8_t>(*dexcpt ? page.flags | 0x08 : page.flags & ~0x08);
  }
  if (auto test = r.Boolean(t, field, "test")) {
    page.flags = static_cast<std::uint8_t>(*test ? page.flags | 0x04 : page.flags & ~0x04);
  }
  r.Integer(t, field, "mrie", 0, 15, page.mrie);
  r.Integer(t, field, "interval_timer", 0, 0xFFFFFFFF, page.interval_timer);
  r.Integer(t, field, "report_count", 0, 0xFFFFFFFF, page.report_count);
  if (auto changeable = r.Boolean(t, field, "changeable")) page.changeable = *changeable;
  r.Integer(t, field, "block_descriptor_length", 0, 255, page.block_descriptor_length);
  return page;
}

UnitDescription ReadUnit(const Reader& r, const toml::table& t, const std::string& field,
                         std::uint8_t port, std::uint8_t buses) {
  r.OnlyKeys(t, field,
             {"bus",
              "target",
              "lun",
              "type",
              "vendor",
              "product",
              "revision",
              "vendor_specific",
              "serial",
              "blocks",
              "block_size",
              "medium",
              "exceptions",
              "predict_from_sense",
              "names",
              "inquiry",
              "inquiry_length",
              "serial_page_length",
              "unit_attention",
              "vanish_after_opens",
              "vanish_error",
              "transport_fails",
              "answers_address",
              "transport",
              "iscsi_url",
              "iscsi_credentials"});
  UnitDescription unit;
  unit.address.port = port;
  r.Integer(t, field, "bus", 0, buses - 1, unit.address.path);
  if (!t.contains("target")) r.Fail(t.source(), field + ".target", "missing");
  r.Integer(t, field, "target", 0, 255, unit.address.target);
  r.Integer(t, field, "lun", 0, 255, unit.address.lun);
  if (auto type = r.String(t, field, "type")) {
    bool found = false;
    for (const auto& k : kKinds) {
      if (k.name == *type) {
        unit.kind = k.kind;
        found = true;
      }
    }
    if (!found) {
      r.Fail(t.get("type")->source(), field + ".type",
             "unknown type \"" + *type + "\" (disk, removable-disk, cdrom, tape, scanner, other)");
    }
  }
  unit.vendor = r.String(t, field, "vendor", 8).value_or("");
  unit.product = r.String(t, field, "product", 16).value_or("");
  unit.revision = r.String(t, field, "revision", 4).value_or("");
  unit.vendor_specific = r.String(t, field, "vendor_specific", 20).value_or("");
  unit.serial = r.String(t, field, "serial", 251);
  r.Integer(t, field, "blocks", 0, std::int64_t{1} << 48, unit.blocks);
  r.Integer(t, field, "block_size", 1, 0xFFFFFF, unit.block_size);
  if (auto medium = r.Boolean(t, field, "medium")) {
    if (!IsRemovable(unit.kind) && !*medium) {
      r.Fail(t.get("medium")->source(), field + ".medium", "only a removable medium can be absent");
    }
    unit.medium = *medium;
  }
  if (const toml::table* page = r.Table(t, field, "exceptions")) {
    unit.exceptions = ReadExceptions(r, *page, field + ".exceptions");
  }
  r.Integer(t, field, "predict_from_sense", 0, 0xFFFFFFFF, unit.predict_from_sense);
  unit.names = r.Strings(t, field, "names", 55);
  for (const std::string& name : unit.names) {
    if (name.find_first_of("\\/") != std::string::npos) {
      r.Fail(t.get("names")->source(), field + ".names", "a DOS device name has no separators");
    }
  }
  unit.inquiry_override = r.Hex(t, field, "inquiry", 255);
  if (auto length = r.Integer(t, field, "inquiry_length", 0, 255)) {
    unit.inquiry_length = static_cast<std::size_t>(*length);
  }
  if (auto length = r.Integer(t, field, "serial_page_length", 0, 255)) {
    unit.serial_page_length = static_cast<std::uint8_t>(*length);
  }
  if (auto attention = r.String(t, field, "unit_attention")) {
    if (*attention == "none") {
      unit.unit_attention = UnitAttention::kNone;
    } else if (*attention == "once") {
      unit.unit_attention = UnitAttention::kOnce;
    } else if (*attention == "always") {
      unit.unit_attention = UnitAttention::kAlways;
    } else {
      r.Fail(t.get("unit_attention")->source(), field + ".unit_attention",
             "expected \"none\", \"once\" or \"always\"");
    }
  }
  if (auto opens = r.Integer(t, field, "vanish_after_opens", 0, 0xFFFFFFFF)) {
    unit.vanish_after_opens = static_cast<std::uint32_t>(*opens);
  }
  r.Integer(t, field, "vanish_error", 1, kMaxWindowsError, unit.vanish_error);
  if (const toml::node* fails = t.get("transport_fails")) {
    std::string name = field + ".transport_fails";
    if (fails->value_exact<std::string>() == std::optional<std::string>("all")) {
      unit.transport_fails_all = true;
    } else if (const toml::array* codes = fails->as_array()) {
      for (auto&& code : *codes) {
        auto value = code.value_exact<std::int64_t>();
        if (!value || *value < 0 || *value > 255) {
          r.Fail(code.source(), name, "expected operation codes 0 to 255");
        }
        unit.transport_fails.push_back(static_cast<std::uint8_t>(*value));
      }
    } else {
      r.Fail(fails->source(), name, "expected \"all\" or an array of operation codes");
    }
  }
  if (auto answers = r.Boolean(t, field, "answers_address")) unit.answers_address = *answers;
  if (auto transport = r.String(t, field, "transport")) {
    if (*transport == "iscsi") {
      unit.iscsi = true;
    } else if (*transport != "model") {
      r.Fail(t.get("transport")->source(), field + ".transport", "expected \"model\" or \"iscsi\"");
    }
  }
  if (auto url = r.String(t, field, "iscsi_url", 1024)) {
    unit.iscsi_options.url = *url;
    if (std::string error = CheckIscsiUrl(*url); !error.empty()) {
      r.Fail(t.get("iscsi_url")->source(), field + ".iscsi_url", error);
    }
  }
  if (auto file = r.String(t, field, "iscsi_credentials", 4096)) {
    unit.iscsi_options.credentials_file = *file;
  }
  if (unit.iscsi && unit.iscsi_options.url.empty()) {
    r.Fail(t.source(), field + ".iscsi_url", "missing for transport \"iscsi\"");
  }
  return unit;
}

AdapterDescription ReadAdapter(const Reader& r, const toml::table& t, const std::string& field) {
  r.OnlyKeys(t, field,
             {"targets", "default_period", "default_width", "port_value", "max_rate", "data_width",
              "chip_id", "chip_revision", "driver_version", "raw", "length", "error"});
  AdapterDescription adapter;
  for (std::size_t i = 0; const toml::table* target : r.Tables(t, field, "targets")) {
    std::string name = field + ".targets[" + std::to_string(i++) + "]";
    r.OnlyKeys(*target, name, {"id", "period", "width"});
    TargetTransfer transfer;
    if (!target->contains("id")) r.Fail(target->source(), name + ".id", "missing");
    r.Integer(*target, name, "id", 0, 15, transfer.id);
    r.Integer(*target, name, "period", 0, 255, transfer.period);
    r.Integer(*target, name, "width", 0, 255, transfer.width);
    adapter.targets.push_back(transfer);
  }
  r.Integer(t, field, "default_period", 0, 255, adapter.default_period);
  r.Integer(t, field, "default_width", 0, 255, adapter.default_width);
  r.Integer(t, field, "port_value", 0, 255, adapter.port_value);
  r.Integer(t, field, "max_rate", 0, 255, adapter.max_rate);
  r.Integer(t, field, "data_width", 0, 255, adapter.data_width);
  r.Integer(t, field, "chip_id", 0, 255, adapter.chip_id);
  r.Integer(t, field, "chip_revision", 0, 255, adapter.chip_revision);
  // The reply's data area holds 512 bytes; the text starts at 39.
  adapter.driver_version = r.String(t, field, "driver_version", 512 - 40).value_or("");
  adapter.raw = r.Hex(t, field, "raw", 512);
  if (auto length = r.Integer(t, field, "length", 0, 0xFFFFFFFF)) {
    adapter.length = static_cast<std::uint32_t>(*length);
  }
  r.Integer(t, field, "error", 0, kMaxWindowsError, adapter.error);
  return adapter;
}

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

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

MachineDescription Read(const Reader& r, const toml::table& root) {
  r.OnlyKeys(root, "", {"port", "dos_device", "registry", "drives"});
  MachineDescription machine;
  machine.source = r.file();
  std::set<int> port_numbers;
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "port")) {
    std::string field = "port[" + std::to_string(i++) + "]";
    r.OnlyKeys(*t, field,
               {"number", "driver", "buses", "initiator_id", "open_error", "adapter", "unit"});
    PortDescription port;
    if (!t->contains("number")) r.Fail(t->source(), field + ".number", "missing");
    r.Integer(*t, field, "number", 0, 255, port.number);
    if (!port_numbers.insert(port.number).second) {
      r.Fail(t->get("number")->source(), field + ".number",
             "port " + std::to_string(port.number) + " is described twice");
    }
    auto driver = r.String(*t, field, "driver", 64);
    if (!driver || driver->empty()) r.Fail(t->source(), field + ".driver", "missing");
    port.driver = *driver;
    r.Integer(*t, field, "buses", 1, 8, port.buses);
    if (const toml::node* initiator = t->get("initiator_id")) {
      if (initiator->value_exact<bool>() == std::optional<bool>(false)) {
        port.initiator_id.reset();
      } else {
        r.Integer(*t, field, "initiator_id", 0, 255, *port.initiator_id);
      }
    }
    r.Integer(*t, field, "open_error", 0, kMaxWindowsError, port.open_error);
    if (const toml::table* adapter = r.Table(*t, field, "adapter")) {
      port.adapter = ReadAdapter(r, *adapter, field + ".adapter");
    }
    for (std::size_t j = 0; const toml::table* u : r.Tables(*t, field, "unit")) {
      std::string name = field + ".unit[" + std::to_string(j++) + "]";
      UnitDescription unit = ReadUnit(r, *u, name, port.number, port.buses);
      for (const UnitDescription& other : port.units) {
        if (other.address == unit.address) {
          r.Fail(u->source(), name, "another unit has the same bus, target and lun");
        }
      }
      if (port.initiator_id && unit.address.target == *port.initiator_id) {
        r.Fail(u->source(), name + ".target", "is the initiator's own id");
      }
      port.units.push_back(std::move(unit));
    }
    machine.ports.push_back(std::move(port));
  }

  std::set<std::string> dos_names;
  auto claim_name = [&](const std::string& name, const toml::source_region& where,
                        const std::string& field) {
    if (!dos_names.insert(Upper(name)).second) {
      r.Fail(where, field, "DOS device name \"" + name + "\" is used twice");
    }
  };
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "port")) {
    const PortDescription& port = machine.ports[i];
    for (std::size_t j = 0; const toml::table* u : r.Tables(*t, "", "unit")) {
      for (const std::string& name : port.units[j].names) {
        claim_name(name, u->get("names")->source(),
                   "port[" + std::to_string(i) + "].unit[" + std::to_string(j) + "].names");
      }
      ++j;
    }
    ++i;
  }
  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "dos_device")) {
    std::string field = "dos_device[" + std::to_string(i++) + "]";
    r.OnlyKeys(*t, field, {"name", "target", "unit", "open_error"});
    DosDeviceDescription dos;
    auto name = r.String(*t, field, "name", 55);
    if (!name || name->empty()) r.Fail(t->source(), field + ".name", "missing");
    if (name->find_first_of("\\/") != std::string::npos) {
      r.Fail(t->get("name")->source(), field + ".name", "a DOS device name has no separators");
    }
    dos.name = *name;
    claim_name(dos.name, t->get("name")->source(), field + ".name");
    dos.target = r.String(*t, field, "target", 200).value_or("");
    if (const toml::table* unit = r.Table(*t, field, "unit")) {
      ScsiAddress address;
      ParseAddress(r, *unit, field + ".unit", address);
      bool exists = false;
      for (const auto& port : machine.ports) {
        for (const auto& u : port.units) exists = exists || u.address == address;
      }
      if (!exists) r.Fail(unit->source(), field + ".unit", "no unit has this address");
      dos.unit = address;
    }
    if (dos.target.empty() && !dos.unit) {
      r.Fail(t->source(), field + ".target", "missing (needed when no unit is named)");
    }
    r.Integer(*t, field, "open_error", 0, kMaxWindowsError, dos.open_error);
    machine.dos_devices.push_back(std::move(dos));
  }

  for (std::size_t i = 0; const toml::table* t : r.Tables(root, "", "registry")) {
    std::string field = "registry[" + std::to_string(i++) + "]";
    r.OnlyKeys(*t, field,
               {"key", "value", "drop", "create", "string", "dword", "binary", "open_error",
                "enum_error", "enum_error_index", "query_error"});
    RegistryOverride change;
    change.line = static_cast<int>(t->source().begin.line);
    auto key = r.String(*t, field, "key", 1024);
    if (!key || key->empty()) r.Fail(t->source(), field + ".key", "missing");
    change.key = *key;
    change.value = r.String(*t, field, "value", 255);
    change.drop = r.Boolean(*t, field, "drop").value_or(false);
    change.create = r.Boolean(*t, field, "create").value_or(false);
    int data_kinds = 0;
    if (auto text = r.String(*t, field, "string", 4096)) {
      std::vector<std::uint8_t> data(text->begin(), text->end());
      data.push_back(0);
      change.data = std::move(data);
      change.type = 1;
      ++data_kinds;
    }
    if (auto dword = r.Integer(*t, field, "dword", 0, 0xFFFFFFFF)) {
      std::uint32_t v = static_cast<std::uint32_t>(*dword);
      change.data = std::vector<std::uint8_t>{
          static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      change.type = 4;
      ++data_kinds;
    }
    if (auto binary = r.Hex(*t, field, "binary", 4096)) {
      change.data = std::move(binary);
      change.type = 3;
      ++data_kinds;
    }
    if (data_kinds > 1) r.Fail(t->source(), field, "give one of string, dword and binary");
    if (change.data && !change.value) r.Fail(t->source(), field + ".value", "missing");
    r.Integer(*t, field, "open_error", 0, kMaxWindowsError, change.open_error);
    r.Integer(*t, field, "enum_error", 0, kMaxWindowsError, change.enum_error);
    r.Integer(*t, field, "enum_error_index", 0, 0xFFFFFFFF, change.enum_error_index);
    r.Integer(*t, field, "query_error", 0, kMaxWindowsError, change.query_error);
    if (change.query_error && !change.value) {
      r.Fail(t->source(), field + ".value", "missing (query_error applies to a value)");
    }
    machine.registry.push_back(std::move(change));
  }

  std::vector<std::string> drives = r.Strings(root, "", "drives", 2);
  for (std::size_t i = 0; i < drives.size(); ++i) {
    std::string letter = drives[i];
    if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
    char c = letter.size() == 1 ? static_cast<char>(std::toupper(letter[0])) : 0;
    if (c < 'C' || c > 'Z') {
      r.Fail(root.get("drives")->source(), "drives[" + std::to_string(i) + "]",
             "expected a drive letter C to Z");
    }
    machine.drives.push_back(c);
  }
  return machine;
}

}  // namespace

Result<MachineDescription> ParseMachine(std::string_view toml_text, std::string_view file_name) {
  Reader reader{std::string(file_name)};
  try {
    toml::table root = toml::parse(toml_text, file_name);
    return Read(reader, root);
  } catch (const toml::parse_error& error) {
    std::ostringstream text;
    text << file_name << ":" << error.source().begin.line << ": " << error.description();
    return Result<MachineDescription>::Failure(text.str());
  } catch (const DescriptionError& error) {
    return Result<MachineDescription>::Failure(error.what());
  }
}

Result<MachineDescription> LoadMachineFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Result<MachineDescription>::Failure(path + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return ParseMachine(text.str(), path);
}

std::string_view RegistryTypeName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kDisk:
    case DeviceKind::kRemovableDisk:
      return "DiskPeripheral";
    case DeviceKind::kCdRom:
      return "CdRomPeripheral";
    case DeviceKind::kTape:
      return "TapePeripheral";
    case DeviceKind::kScanner:
      return "ScannerPeripheral";
    case DeviceKind::kOther:
      break;
  }
  return "OtherPeripheral";
}

std::uint8_t PeripheralDeviceType(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kDisk:
    case DeviceKind::kRemovableDisk:
      return 0x00;
    case DeviceKind::kTape:
      return 0x01;
    case DeviceKind::kCdRom:
      return 0x05;
    case DeviceKind::kScanner:
      return 0x06;
    case DeviceKind::kOther:
      break;
  }
  return 0x03;  // processor device
}

bool IsRemovable(DeviceKind kind) {
  return kind == DeviceKind::kRemovableDisk || kind == DeviceKind::kCdRom ||
         kind == DeviceKind::kTape;
}

bool IsMakersDriver(std::string_view driver) {
  auto equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  return equal(driver, "varmini") || equal(driver, "var_hi");
}

}  // namespace machine
