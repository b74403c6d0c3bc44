#include "servicelayer/manager/reply_json.h"

#include <nlohmann/json.hpp>

#include "servicelayer/wire/bytes.h"

namespace ntorsa::manager {

using nlohmann::json;

namespace {

std::string Text(const json& object, const char* field) {
  auto found = object.find(field);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

template <class T>
T Number(const json& object, const char* field, T otherwise = 0) {
  auto found = object.find(field);
  return found != object.end() && found->is_number() ? found->get<T>() : otherwise;
}

std::vector<std::uint8_t> RawOf(const json& object, bool keep_raw) {
  if (!keep_raw) return {};
  auto bytes = sl::wire::FromHex(Text(object, "raw"));
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
}

Access AccessOf(const std::string& name) {
  if (name == "read-write") return Access::kReadWrite;
  if (name == "write-only") return Access::kWriteOnly;
  return Access::kReadOnly;
}

AttributeInfo AttributeOf(const json& entry) {
  AttributeInfo attribute;
  attribute.id = Number<std::int32_t>(entry, "id");
  attribute.name = Text(entry, "name");
  attribute.description = Text(entry, "description");
  attribute.type = static_cast<DataType>(Number<std::int32_t>(entry, "type"));
  attribute.type_name = Text(entry, "type_name");
  attribute.max_size = Number<std::int32_t>(entry, "max_size");
  attribute.access_name = Text(entry, "access");
  attribute.access = AccessOf(attribute.access_name);
  attribute.instrumented = entry.value("instrumented", false);
  attribute.key = entry.value("key", false);
  if (auto items = entry.find("enumeration"); items != entry.end() && items->is_array()) {
    for (const json& item : *items) {
      attribute.enumeration.push_back({Number<std::int64_t>(item, "value"), Text(item, "text")});
    }
  }
  return attribute;
}

Datum DatumOf(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return value.get<std::string>();
  return std::string();
}

}  // namespace

GroupInfo GroupOf(const json& entry) {
  GroupInfo group;
  group.id = Number<std::int32_t>(entry, "id");
  group.name = Text(entry, "name");
  group.class_name = Text(entry, "class");
  group.description = Text(entry, "description");
  for (const json& id : entry.value("key", json::array()))
    group.key.push_back(id.get<std::int32_t>());
  for (const json& attribute : entry.value("attributes", json::array())) {
    group.attributes.push_back(AttributeOf(attribute));
  }
  return group;
}

ComponentInfo ComponentOf(const json& entry) {
  ComponentInfo component;
  component.id = Number<std::int32_t>(entry, "id");
  component.name = Text(entry, "name");
  component.description = Text(entry, "description");
  component.source = Text(entry, "source");
  component.installed_at_ms = Number<std::int64_t>(entry, "installed_at") * 1000;  // seconds
  for (const json& group : entry.value("instrumented_groups", json::array())) {
    component.instrumented_groups.push_back(group.get<std::int32_t>());
  }
  for (const json& group : entry.value("groups", json::array())) {
    component.groups.push_back(GroupOf(group));
  }
  return component;
}

Value ValueOf(const json& entry, bool keep_raw) {
  Value value;
  value.attribute = Number<std::int32_t>(entry, "id");
  value.type = static_cast<DataType>(Number<std::int32_t>(entry, "type"));
  value.status = Number<std::uint32_t>(entry, "status");
  value.error = Text(entry, "error");
  auto found = entry.find("value");
  if (found != entry.end() && found->is_number_integer()) {
    value.kind = Value::Kind::kInteger;
    value.integer = found->is_number_unsigned()
                        ? static_cast<std::int64_t>(found->get<std::uint64_t>())
                        : found->get<std::int64_t>();
  } else if (found != entry.end() && found->is_string()) {
    value.kind = Value::Kind::kText;
    value.text = found->get<std::string>();
  }
  value.raw = RawOf(entry, keep_raw);
  return value;
}

Row RowOf(const json& entry, bool keep_raw) {
  Row row;
  for (const json& part : entry.value("key", json::array())) row.key.push_back(DatumOf(part));
  for (const json& value : entry.value("values", json::array())) {
    row.values.push_back(ValueOf(value, keep_raw));
  }
  return row;
}

Event EventOf(const json& entry, bool keep_raw) {
  Event event;
  event.sequence = Number<std::int64_t>(entry, "sequence");
  event.time_ms = Number<std::int64_t>(entry, "time_ms");
  event.component = Number<std::int32_t>(entry, "component");
  event.row_key = Number<std::int64_t>(entry, "row_key");
  event.severity = Number<std::int32_t>(entry, "severity");
  event.severity_name = Text(entry, "severity_name");
  event.event_type = Number<std::int32_t>(entry, "event_type");
  event.associated_group = Text(entry, "associated_group");
  event.event_class = Text(entry, "event_class");
  event.raw = RawOf(entry, keep_raw);
  return event;
}

}  // namespace ntorsa::manager
