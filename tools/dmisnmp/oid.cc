#include "tools/dmisnmp/oid.h"

#include <algorithm>

namespace dmisnmp {

using ntorsa::manager::DataType;
using ntorsa::manager::Datum;
using ntorsa::manager::Key;

namespace {

// An OID has at most 128 sub-identifiers; what a text key may take of them.
constexpr std::size_t kMaxOidLength = 128;

// Tells KeyOfIndex whether a key part takes one sub-identifier or a length followed by octets.
bool IntegerValued(DataType type) {
  switch (type) {
    case DataType::kCounter:
    case DataType::kCounter64:
    case DataType::kGauge:
    case DataType::kInteger:
    case DataType::kInteger64:
      return true;
    case DataType::kOctetString:
    case DataType::kDisplayString:
    case DataType::kDate:
      return false;
  }
  return false;
}

}  // namespace

Oid RootOid() {
  Oid root = kEnterprise;
  root.push_back(2);
  return root;
}

int Compare(std::span<const SubId> a, std::span<const SubId> b) {
  std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  // Equal so far, so the shorter one sorts first: 1.3 comes before 1.3.0.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool StartsWith(std::span<const SubId> oid, std::span<const SubId> prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

std::string ToString(std::span<const SubId> oid) {
  std::string text;
  for (SubId part : oid) text.append(".").append(std::to_string(part));
  return text;
}

std::optional<Oid> RowIndex(const Key& key) {
  Oid index;
  for (const Datum& part : key) {
    if (const auto* number = std::get_if<std::int64_t>(&part)) {
      if (*number < 0 || *number > 0xffffffffLL) return std::nullopt;
      index.push_back(static_cast<SubId>(*number));
      continue;
    }
    const std::string& text = std::get<std::string>(part);
    // What the root, the table and the column leave of an OID's 128 sub-identifiers.
    if (text.size() + index.size() + 1 > kMaxOidLength - 16) return std::nullopt;
    index.push_back(static_cast<SubId>(text.size()));
    for (unsigned char octet : text) index.push_back(octet);
  }
  return index;
}

std::optional<Key> KeyOfIndex(std::span<const SubId> index,
                              const std::vector<DataType>& key_types) {
  Key key;
  std::size_t at = 0;
  for (DataType type : key_types) {
    if (at >= index.size()) return std::nullopt;
    if (IntegerValued(type)) {
      key.emplace_back(std::in_place_index<0>, static_cast<std::int64_t>(index[at++]));
      continue;
    }
    SubId length = index[at++];
    if (length > index.size() - at) return std::nullopt;
    std::string text;
    for (SubId i = 0; i < length; ++i) {
      SubId octet = index[at++];
      if (octet > 0xff) return std::nullopt;
      text.push_back(static_cast<char>(octet));
    }
    key.emplace_back(std::in_place_index<1>, std::move(text));
  }
  if (at != index.size()) return std::nullopt;
  return key;
}

}  // namespace dmisnmp
