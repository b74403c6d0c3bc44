/*
 * Supplies the printed names and the lookups of the component model. The lookups scan their
 * vectors front to back and return the first match, as a pointer into the model or, from ValueOf,
 * as a copied number; a miss gives nullptr or nullopt. A pointer stays good only while the vector
 * it points into is not changed, which matters while a component is still being built.
 */
#include "servicelayer/store/mif_model.h"

#include <algorithm>
#include <cctype>

#include "servicelayer/store/result.h"

namespace sl {

namespace {

// Sizes are compared first because this form of std::equal reads as many characters of b as a has.
// The casts are needed because tolower is undefined for most negative values.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string Error::ToString() const {
  std::string text;
  if (!file.empty()) {
    text += file;
    if (line > 0) text.append(":").append(std::to_string(line));
    text += ": ";
  }
  return text + message;
}

std::string_view DataTypeName(DataType type) {
  switch (type) {
    case DataType::kCounter:
      return "counter";
    case DataType::kCounter64:
      return "counter64";
    case DataType::kGauge:
      return "gauge";
    case DataType::kInteger:
      return "integer";
    case DataType::kInteger64:
      return "integer64";
    case DataType::kOctetString:
      return "octetstring";
    case DataType::kDisplayString:
      return "displaystring";
    case DataType::kDate:
      return "date";
  }
  return "unknown";
}

std::string_view AccessName(Access access) {
  switch (access) {
    case Access::kReadOnly:
      return "read-only";
    case Access::kReadWrite:
      return "read-write";
    case Access::kWriteOnly:
      return "write-only";
  }
  return "unknown";
}

std::string_view StorageName(Storage storage) {
  return storage == Storage::kCommon ? "common" : "specific";
}

const std::string* Enumeration::TextOf(int32_t value) const {
  for (const EnumItem& item : items) {
    if (item.value == value) return &item.text;
  }
  return nullptr;
}

std::optional<int32_t> Enumeration::ValueOf(std::string_view text) const {
  for (const EnumItem& item : items) {
    if (EqualsIgnoringCase(item.text, text)) return item.value;
  }
  return std::nullopt;
}

const std::string* Attribute::EnumText(int64_t value) const {
  // The range test must come before the narrowing cast: 4294967297 would otherwise become 1 and
  // return the text of item 1.
  if (!enumeration || value < INT32_MIN || value > INT32_MAX) return nullptr;
  return enumeration->TextOf(static_cast<int32_t>(value));
}

const Attribute* Group::FindAttribute(int32_t attribute_id) const {
  for (const Attribute& attribute : attributes) {
    if (attribute.id == attribute_id) return &attribute;
  }
  return nullptr;
}

const Group* Component::FindGroup(int32_t group_id) const {
  // Templates are stored with id 0, so without this test a search for 0 would return the first of
  // them.
  if (group_id == 0) return nullptr;
  for (const Group& group : groups) {
    if (group.id == group_id) return &group;
  }
  return nullptr;
}

// Several groups may share a class. FinishGroup relies on getting the first, whose shape the later
// ones had to match.
const Group* Component::FindGroupByClass(std::string_view class_string) const {
  for (const Group& group : groups) {
    if (group.class_string == class_string) return &group;
  }
  return nullptr;
}

const Path* Component::FindPath(std::string_view name) const {
  for (const Path& path : paths) {
    if (EqualsIgnoringCase(path.name, name)) return &path;
  }
  return nullptr;
}

const Enumeration* Component::FindEnumeration(std::string_view name) const {
  for (const Enumeration& enumeration : enumerations) {
    if (EqualsIgnoringCase(enumeration.name, name)) return &enumeration;
  }
  return nullptr;
}

const Table* Component::FindTable(int32_t table_id) const {
  for (const Table& table : tables) {
    if (table.id == table_id) return &table;
  }
  return nullptr;
}

}  // namespace sl
