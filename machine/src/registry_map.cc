#include "machine/registry_map.h"

#include <algorithm>
#include <cctype>

#include "machine/scsi_model.h"

namespace machine {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 0x7F from reaching toupper as negative values, for which its
    // behaviour is undefined.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The hive keeps subkeys ordered by their upper-cased names; enumeration follows that order,
// which is why "Scsi Port 10" comes before "Scsi Port 2".
bool HiveOrder(const RegistryKey& a, const RegistryKey& b) {
  return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                      [](char x, char y) {
                                        return std::toupper(static_cast<unsigned char>(x)) <
                                               std::toupper(static_cast<unsigned char>(y));
                                      });
}

// Sorting moves keys within their vectors, so no pointer or reference into the tree may be held
// across this call.
void SortTree(RegistryKey& key) {
  std::stable_sort(key.subkeys.begin(), key.subkeys.end(), HiveOrder);
  for (RegistryKey& sub : key.subkeys) SortTree(sub);
}

// Type 1 is REG_SZ. The terminating NUL is stored as part of the data, so "varmini" takes 8 bytes.
RegistryValue StringValue(std::string name, std::string_view text) {
  RegistryValue value;
  value.name = std::move(name);
  value.type = 1;
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  return value;
}

// Returns the existing subkey of that name in any case, or appends one. The reference points into
// parent.subkeys: adding another child to the same parent can leave it dangling, while adding
// below the returned key cannot.
RegistryKey& Child(RegistryKey& parent, std::string name) {
  if (RegistryKey* existing = parent.Subkey(name)) return *existing;
  RegistryKey key;
  key.name = std::move(name);
  parent.subkeys.push_back(std::move(key));
  return parent.subkeys.back();
}

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter: "\A\\B\"
// gives A and B, and "\" gives no parts at all.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

const RegistryKey* RegistryKey::Subkey(std::string_view wanted) const {
  for (const RegistryKey& key : subkeys) {
    if (EqualNoCase(key.name, wanted)) return &key;
  }
  return nullptr;
}

RegistryKey* RegistryKey::Subkey(std::string_view wanted) {
  return const_cast<RegistryKey*>(std::as_const(*this).Subkey(wanted));
}

const RegistryValue* RegistryKey::Value(std::string_view wanted) const {
  for (const RegistryValue& value : values) {
    if (EqualNoCase(value.name, wanted)) return &value;
  }
  return nullptr;
}

std::string RegistryIdentifier(const UnitDescription& unit) {
  std::vector<std::uint8_t> inquiry = StandardInquiry(unit);
  std::string text;
  // Bytes 8 to 35 hold vendor, product and revision, 28 characters in all. A shorter inquiry gives
  // a shorter text: 20 bytes leave 12 characters.
  for (std::size_t i = 8; i < 36 && i < inquiry.size(); ++i) {
    text.push_back(inquiry[i] == 0 ? ' ' : static_cast<char>(inquiry[i]));
  }
  return text;
}

// A path without parts yields the root itself; the first part that is not found ends the walk with
// null.
const RegistryKey* FindKey(const RegistryKey& root, std::string_view path) {
  const RegistryKey* key = &root;
  for (const std::string& part : SplitPath(path)) {
    key = key->Subkey(part);
    if (key == nullptr) return nullptr;
  }
  return key;
}

namespace {

// HARDWARE\DEVICEMAP\Scsi as Windows fills it from the ports and their units.
void AddDeviceMap(RegistryKey& root, const MachineDescription& description) {
  RegistryKey& scsi = Child(Child(Child(root, "HARDWARE"), "DEVICEMAP"), "Scsi");
  for (const PortDescription& port : description.ports) {
    RegistryKey& port_key = Child(scsi, "Scsi Port " + std::to_string(port.number));
    port_key.values.push_back(StringValue("Driver", port.driver));
    for (std::uint8_t bus = 0; bus < port.buses; ++bus) {
      RegistryKey& bus_key = Child(port_key, "Scsi Bus " + std::to_string(bus));
      if (port.initiator_id) Child(bus_key, "Initiator Id " + std::to_string(*port.initiator_id));
      for (const UnitDescription& unit : port.units) {
        if (unit.address.path != bus) continue;
        RegistryKey& target_key =
            Child(bus_key, "Target Id " + std::to_string(unit.address.target));
        RegistryKey& lun_key =
            Child(target_key, "Logical Unit Id " + std::to_string(unit.address.lun));
        lun_key.values.push_back(StringValue("Identifier", RegistryIdentifier(unit)));
        lun_key.values.push_back(StringValue("Type", RegistryTypeName(unit.kind)));
        std::vector<std::uint8_t> inquiry = StandardInquiry(unit);
        inquiry.resize(std::min<std::size_t>(inquiry.size(), 36));
        RegistryValue inquiry_value;
        inquiry_value.name = "InquiryData";
        inquiry_value.type = 3;  // REG_BINARY
        inquiry_value.data = std::move(inquiry);
        lun_key.values.push_back(std::move(inquiry_value));
      }
    }
  }
}

// One change of the description's registry section; why it cannot be made, empty when made.
std::string ApplyOverride(RegistryKey& root, const RegistryOverride& change,
                          const std::string& source) {
  auto where = [&] {
    return source + ":" + std::to_string(change.line) + ": registry key \"" + change.key + "\"";
  };
  std::vector<std::string> parts = SplitPath(change.key);
  if (parts.empty()) return where() + ": empty path";
  RegistryKey* parent = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    RegistryKey* next = parent->Subkey(parts[i]);
    if (next == nullptr) {
      if (!change.create && !change.data) {
        return where() + ": no such key";
      }
      next = &Child(*parent, parts[i]);
    }
    parent = next;
  }
  RegistryKey* key = parent->Subkey(parts.back());
  if (change.drop && !change.value) {
    if (key == nullptr) return where() + ": no such key";
    parent->subkeys.erase(parent->subkeys.begin() + (key - parent->subkeys.data()));
    return {};
  }
  if (key == nullptr) {
    if (!change.create && !change.data) {
      return where() + ": no such key";
    }
    key = &Child(*parent, parts.back());
  }
  if (change.open_error) key->open_error = change.open_error;
  if (change.enum_error) {
    key->enum_error = change.enum_error;
    key->enum_error_index = change.enum_error_index;
  }
  if (change.value) {
    auto existing = std::find_if(key->values.begin(), key->values.end(),
                                 [&](const auto& v) { return EqualNoCase(v.name, *change.value); });
    if (change.drop) {
      if (existing == key->values.end()) {
        return where() + ": no value \"" + *change.value + "\"";
      }
      key->values.erase(existing);
      return {};
    }
    if (existing == key->values.end()) {
      if (!change.data) {
        return where() + ": no value \"" + *change.value + "\"";
      }
      key->values.emplace_back();
      key->values.back().name = *change.value;
      existing = key->values.end() - 1;
    }
    if (change.data) {
      existing->type = change.type;
      existing->data = *change.data;
    }
    if (change.query_error) existing->query_error = change.query_error;
  }
  return {};
}

}  // namespace

Result<RegistryKey> BuildRegistry(const MachineDescription& description) {
  RegistryKey root;
  root.name = "HKEY_LOCAL_MACHINE";
  AddDeviceMap(root, description);
  for (const RegistryOverride& change : description.registry) {
    std::string why = ApplyOverride(root, change, description.source);
    if (!why.empty()) return Result<RegistryKey>::Failure(why);
  }
  SortTree(root);
  return root;
}

}  // namespace machine
