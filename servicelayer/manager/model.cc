#include <algorithm>

#include "servicelayer/manager/manager.h"

namespace ntorsa::manager {

const std::string* AttributeInfo::EnumerationText(std::int64_t value) const {
  for (const EnumerationItem& item : enumeration) {
    if (item.value == value) return &item.text;
  }
  return nullptr;
}

const AttributeInfo* GroupInfo::FindAttribute(std::int32_t id) const {
  for (const AttributeInfo& attribute : attributes) {
    if (attribute.id == id) return &attribute;
  }
  return nullptr;
}

const GroupInfo* ComponentInfo::FindGroup(std::int32_t id) const {
  for (const GroupInfo& group : groups) {
    if (group.id == id) return &group;
  }
  return nullptr;
}

bool ComponentInfo::Instrumented(std::int32_t group) const {
  return std::find(instrumented_groups.begin(), instrumented_groups.end(), group) !=
         instrumented_groups.end();
}

// Anything but an integer goes out as text, a value of kind kNone included.
Datum Value::AsDatum() const {
  if (kind == Kind::kInteger) return integer;
  return text;
}

void ToDisplayText(std::string* text) {
  for (char& c : *text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  std::size_t end = text->find_last_not_of(' ');
  if (end == std::string::npos) return text->clear();
  text->erase(end + 1);
  text->erase(0, text->find_first_not_of(' '));
}

std::string DisplayText(std::string_view characters) {
  std::string text(characters);
  ToDisplayText(&text);
  return text;
}

// Goes by the kind alone; a caller that cares about status or unknown() checks those itself.
std::string Value::Display() const {
  switch (kind) {
    case Kind::kInteger:
      return std::to_string(integer);
    case Kind::kText:
      return text;
    case Kind::kNone:
      break;
  }
  return "";
}

const Value* Row::Find(std::int32_t attribute) const {
  for (const Value& value : values) {
    if (value.attribute == attribute) return &value;
  }
  return nullptr;
}

}  // namespace ntorsa::manager
