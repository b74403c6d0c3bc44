// The [[port]] tables of a machine description: the port, its adapter and its units.
#include <string>

#include "machine/src/description_reader.h"

namespace machine::description_reader {
namespace {

struct KindName {
  std::string_view name;
  DeviceKind kind;
};
// A name added here also belongs in the list of types in ReadIdentity's error message.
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
  // The named bits are applied after flags, which would otherwise overwrite them: flags = 8 with
  // dexcpt = false and test = true ends as 0x04. A bit whose key is absent keeps its value from
  // flags.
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

// "12 00" or "12 01 80": the first bytes of a CDB in hexadecimal, "??" for any byte.
std::optional<CommandPattern> ParseCommandPattern(std::string_view text) {
  // The two vectors grow in step, one mask byte for each CDB byte.
  CommandPattern pattern;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    // Each byte takes exactly two characters followed by a blank or the end. "1200" fails because
    // its third character is no blank, and "12 0" because the last byte is cut short.
    if (at + 2 > text.size() || (at + 2 < text.size() && text[at + 2] != ' ')) return std::nullopt;
    std::string_view pair = text.substr(at, 2);
    at += 2;
    if (pair == "??") {
      // A zero mask leaves no bit to compare, so the zero byte beside it is only a placeholder.
      pattern.bytes.push_back(0);
      pattern.mask.push_back(0);
      continue;
    }
    int value = 0;
    for (char c : pair) {
      // Also catches a pair that took in a blank, such as "1 " at the end of the text.
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // The first digit is shifted up by the second: "1f" gives 1, then 1 * 16 + 15 = 31.
      value = value * 16 + (std::isdigit(static_cast<unsigned char>(c))
                                ? c - '0'
                                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    pattern.bytes.push_back(static_cast<std::uint8_t>(value));
    pattern.mask.push_back(0xFF);
  }
  if (pattern.bytes.empty() || pattern.bytes.size() > 16 || pattern.mask[0] != 0xFF) {
    return std::nullopt;
  }
  return pattern;
}

// transport_fails: "all", or operation codes and CDB patterns that never complete.
void ReadTransportFails(const Reader& r, const toml::table& t, const std::string& field,
                        UnitDescription& unit) {
  const toml::node* fails = t.get("transport_fails");
  if (fails == nullptr) return;
  std::string name = field + ".transport_fails";
  // Only the exact string "all" is taken here; any other string outside an array reaches the
  // failure below.
  if (fails->value_exact<std::string>() == std::optional<std::string>("all")) {
    unit.transport_fails_all = true;
    return;
  }
  const toml::array* commands = fails->as_array();
  if (commands == nullptr) {
    // Fail must not return, since commands is dereferenced right after it.
    r.Fail(fails->source(), name, "expected \"all\" or an array of operation codes and CDBs");
  }
  for (auto&& command : *commands) {
    // value_exact does no conversion, so true or 18.0 is not taken for an operation code.
    if (auto code = command.value_exact<std::int64_t>()) {
      if (*code < 0 || *code > 255) r.Fail(command.source(), name, "operation codes are 0 to 255");
      // A bare code becomes a one-byte pattern: 18 is stored just as the string "12" would be.
      unit.transport_fails.push_back({{static_cast<std::uint8_t>(*code)}, {0xFF}});
    } else if (auto text = command.value_exact<std::string>()) {
      auto pattern = ParseCommandPattern(*text);
      if (!pattern) {
        r.Fail(command.source(), name,
               "\"" + *text + "\" is no CDB: hexadecimal bytes such as \"12 01 80\", \"??\" for "
               "any byte but the operation code, at most 16");
      }
      unit.transport_fails.push_back(std::move(*pattern));
    } else {
      r.Fail(command.source(), name, "expected an operation code or a CDB string");
    }
  }
}

void ReadIdentity(const Reader& r, const toml::table& t, const std::string& field,
                  UnitDescription& unit) {
  // The type is settled before medium is read, because the removable test below depends on kind.
  // Without the key, kind keeps its default.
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
  // Kept optional, unlike the texts above, so that an absent serial stays distinct from an empty
  // one.
  unit.serial = r.String(t, field, "serial", 251);
  r.Integer(t, field, "blocks", 0, std::int64_t{1} << 48, unit.blocks);
  r.Integer(t, field, "block_size", 1, 0xFFFFFF, unit.block_size);
  if (auto medium = r.Boolean(t, field, "medium")) {
    // medium = true is accepted for a fixed disk; only false is refused.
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
}

void ReadFaults(const Reader& r, const toml::table& t, const std::string& field,
                UnitDescription& unit) {
  // The overrides in this function are set only when their key is present, which keeps a given 0
  // apart from no override at all.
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
  // Zero is allowed and makes Unit::Open fail from the first call.
  if (auto opens = r.Integer(t, field, "vanish_after_opens", 0, 0xFFFFFFFF)) {
    unit.vanish_after_opens = static_cast<std::uint32_t>(*opens);
  }
  // Starts at 1 because Unit::Open returns this value as its error and 0 there means success.
  r.Integer(t, field, "vanish_error", 1, kMaxWindowsError, unit.vanish_error);
  ReadTransportFails(r, t, field, unit);
  if (auto answers = r.Boolean(t, field, "answers_address")) unit.answers_address = *answers;
}

void ReadTransport(const Reader& r, const toml::table& t, const std::string& field,
                   UnitDescription& unit) {
  if (auto transport = r.String(t, field, "transport")) {
    if (*transport == "iscsi") {
      // "model" needs no action, as iscsi is set only here.
      unit.iscsi = true;
    } else if (*transport != "model") {
      r.Fail(t.get("transport")->source(), field + ".transport", "expected \"model\" or \"iscsi\"");
    }
  }
  if (auto url = r.String(t, field, "iscsi_url", 1024)) {
    unit.iscsi_options.url = *url;
    // CheckIsciUrl's answer is empty for an acceptable URL. The check runs whatever the transport,
    // so a bad URL is refused even on a simulated unit.
    if (std::string error = CheckIscsiUrl(*url); !error.empty()) {
      r.Fail(t.get("iscsi_url")->source(), field + ".iscsi_url", error);
    }
  }
  if (auto file = r.String(t, field, "iscsi_credentials", 4096)) {
    unit.iscsi_options.credentials_file = *file;
  }
  // Tested after both keys are read. A missing key has no position of its own, so the error points
  // at the unit's table.
  if (unit.iscsi && unit.iscsi_options.url.empty()) {
    r.Fail(t.source(), field + ".iscsi_url", "missing for transport \"iscsi\"");
  }
}

UnitDescription ReadUnit(const Reader& r, const toml::table& t, const std::string& field,
                         std::uint8_t port, std::uint8_t buses) {
  // Unknown keys are refused before anything is read, so a key added to one of the readers below
  // must be listed here too.
  r.OnlyKeys(t, field,
             {"bus",          "target",          "lun",
              "type",         "vendor",          "product",
              "revision",     "vendor_specific", "serial",
              "blocks",       "block_size",      "medium",
              "exceptions",   "predict_from_sense", "names",
              "inquiry",      "inquiry_length",  "serial_page_length",
              "unit_attention", "vanish_after_opens", "vanish_error",
              "transport_fails", "answers_address", "transport",
              "iscsi_url",    "iscsi_credentials"});
  UnitDescription unit;
  unit.address.port = port;
  // The limit comes from the port: with buses = 1 only bus 0 is valid.
  r.Integer(t, field, "bus", 0, buses - 1, unit.address.path);
  // Integer has a default to leave in place, so a required key is tested for by itself.
  if (!t.contains("target")) r.Fail(t.source(), field + ".target", "missing");
  r.Integer(t, field, "target", 0, 255, unit.address.target);
  r.Integer(t, field, "lun", 0, 255, unit.address.lun);
  ReadIdentity(r, t, field, unit);
  ReadFaults(r, t, field, unit);
  ReadTransport(r, t, field, unit);
  return unit;
}

AdapterDescription ReadAdapter(const Reader& r, const toml::table& t, const std::string& field) {
  r.OnlyKeys(t, field,
             {"targets", "default_period", "default_width", "port_value", "max_rate", "data_width",
              "chip_id", "chip_revision", "driver_version", "raw", "length", "error"});
  AdapterDescription adapter;
  // The index serves only to name the entry in errors, as in adapter.targets[0].
  for (std::size_t i = 0; const toml::table* target : r.Tables(t, field, "targets")) {
    std::string name = field + ".targets[" + std::to_string(i++) + "]";
    r.OnlyKeys(*target, name, {"id", "period", "width"});
    TargetTransfer transfer;
    if (!target->contains("id")) r.Fail(target->source(), name + ".id", "missing");
    // The limit of 15 matches the 16 slots for each setting in AdapterInformation. An id listed
    // twice is accepted, and the later entry overwrites the earlier one there.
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
  // Has the same 512-byte ceiling as a built reply, where the longest version text fills 39 + 472
  // + 1 bytes.
  adapter.raw = r.Hex(t, field, "raw", 512);
  // Not tied to the size of the data, so a reply can claim more or fewer bytes than it holds.
  if (auto length = r.Integer(t, field, "length", 0, 0xFFFFFFFF)) {
    adapter.length = static_cast<std::uint32_t>(*length);
  }
  r.Integer(t, field, "error", 0, kMaxWindowsError, adapter.error);
  return adapter;
}

}  // namespace

// Number, buses and initiator_id are read before the units, because each unit's address and checks
// depend on them.
PortDescription ReadPort(const Reader& r, const toml::table& t, const std::string& field) {
  r.OnlyKeys(t, field, {"number", "driver", "buses", "initiator_id", "open_error", "adapter", "unit"});
  PortDescription port;
  if (!t.contains("number")) r.Fail(t.source(), field + ".number", "missing");
  r.Integer(t, field, "number", 0, 255, port.number);
  auto driver = r.String(t, field, "driver", 64);
  // An empty driver name is reported as missing too.
  if (!driver || driver->empty()) r.Fail(t.source(), field + ".driver", "missing");
  port.driver = *driver;
  // At least 1, which keeps the bus limit in ReadUnit from going below zero.
  r.Integer(t, field, "buses", 1, 8, port.buses);
  if (const toml::node* initiator = t.get("initiator_id")) {
    // false means the port has no initiator id, and the target check further down is then skipped.
    if (initiator->value_exact<bool>() == std::optional<bool>(false)) {
      port.initiator_id.reset();
    } else {
      // Writes through the optional, so it has to hold a default value already.
      r.Integer(t, field, "initiator_id", 0, 255, *port.initiator_id);
    }
  }
  r.Integer(t, field, "open_error", 0, kMaxWindowsError, port.open_error);
  if (const toml::table* adapter = r.Table(t, field, "adapter")) {
    port.adapter = ReadAdapter(r, *adapter, field + ".adapter");
  }
  for (std::size_t j = 0; const toml::table* u : r.Tables(t, field, "unit")) {
    std::string name = field + ".unit[" + std::to_string(j++) + "]";
    UnitDescription unit = ReadUnit(r, *u, name, port.number, port.buses);
    // Only units of this port are compared, so two ports may use the same bus, target and lun.
    // Within one port, Machine::FindUnit would find just the first of two equal addresses.
    for (const UnitDescription& other : port.units) {
      if (other.address == unit.address) {
        r.Fail(u->source(), name, "another unit has the same bus, target and lun");
      }
    }
    // Applies on every bus and lun: with initiator_id = 7, no unit of this port may have target 7.
    if (port.initiator_id && unit.address.target == *port.initiator_id) {
      r.Fail(u->source(), name + ".target", "is the initiator's own id");
    }
    port.units.push_back(std::move(unit));
  }
  return port;
}

}  // namespace machine::description_reader
