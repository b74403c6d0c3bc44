#include "servicelayer/manager/reply_json.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace ntorsa::manager {

using nlohmann::json;

namespace {

std::string Text(const json& object, const char* field) {
  // In nlohmann, find on a json that is not an object answers end(), so a malformed entry reads
  // like one without fields.
  auto found = object.find(field);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A number field that is an integer within T's range; `otherwise` for anything else.
template <class T>
T Number(const json& object, const char* field, T otherwise = 0) {
  auto found = object.find(field);
  if (found == object.end() || !found->is_number_integer()) return otherwise;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())
               ? static_cast<T>(value)
               : otherwise;
  }
  auto value = found->get<std::int64_t>();
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (value > 0 && static_cast<std::uint64_t>(value) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
    return otherwise;
  }
  return static_cast<T>(value);
}

bool Flag(const json& object, const char* field) {
  auto found = object.find(field);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A list field; an empty list for anything else.
const json& List(const json& object, const char* field) {
  // The answer is a reference, either into `object` or to this shared empty array, so `object`
  // must outlive its use.
  static const json kEmpty = json::array();
  auto found = object.find(field);
  return found != object.end() && found->is_array() ? *found : kEmpty;
}

// The 32-bit ids of a list; entries that are none are left out.
std::vector<std::int32_t> Ids(const json& list) {
  std::vector<std::int32_t> ids;
  for (const json& entry : list) {
    // Number reads named fields, so each entry is wrapped in an object to get the same checks. The
    // default -1 marks an unusable entry: [7, "x", -3, 2147483648] yields only 7.
    json wrapped = {{"id", entry}};
    if (auto id = Number<std::int64_t>(wrapped, "id", -1);
        id >= 0 && id <= std::numeric_limits<std::int32_t>::max()) {
      ids.push_back(static_cast<std::int32_t>(id));
    }
  }
  return ids;
}

std::vector<std::uint8_t> RawOf(const json& object, bool keep_raw) {
  if (!keep_raw) return {};
  // Hexadecimal that cannot be decoded gives no bytes rather than an error.
  auto bytes = sl::wire::FromHex(Text(object, "raw"));
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>();
}

Access AccessOf(const std::string& name) {
  if (name == "read-write") return Access::kReadWrite;
  if (name == "write-only") return Access::kWriteOnly;
  // An absent or unfamiliar name counts as read-only; access_name still holds the text that was
  // sent.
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
  attribute.instrumented = Flag(entry, "instrumented");
  attribute.key = Flag(entry, "key");
  for (const json& item : List(entry, "enumeration")) {
    attribute.enumeration.push_back({Number<std::int64_t>(item, "value"), Text(item, "text")});
  }
  return attribute;
}

Datum DatumOf(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string()) return value.get<std::string>();
  // A part of another kind becomes an empty text instead of being skipped, so the parts after it
  // keep their places in the key.
  return std::string();
}

}  // namespace

GroupInfo GroupOf(const json& entry) {
  GroupInfo group;
  group.id = Number<std::int32_t>(entry, "id");
  group.name = Text(entry, "name");
  group.class_name = Text(entry, "class");
  group.description = Text(entry, "description");
  group.key = Ids(List(entry, "key"));
  for (const json& attribute : List(entry, "attributes")) {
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
  component.instrumented_groups = Ids(List(entry, "instrumented_groups"));
  component.indications_lost = Number<std::uint64_t>(entry, "indications_lost");
  component.alerts_lost = Number<std::uint64_t>(entry, "alerts_lost");
  for (const json& handle : List(entry, "instrumentations")) {
    if (handle.is_number_unsigned())
      component.instrumentations.push_back(handle.get<std::uint32_t>());
  }
  for (const json& group : List(entry, "groups")) {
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
  // A status that is there but no 32-bit number is no success.
  if (auto status = entry.find("status");
      status != entry.end() && value.status == 0 && *status != 0) {
    value.status = kIllFormed;
    value.error = "dmisl sent a value whose status is not a 32-bit number";
  }
  auto found = entry.find("value");
  if (found != entry.end() && found->is_number_integer()) {
    value.kind = Value::Kind::kInteger;
    value.integer = found->is_number_unsigned()
                        ? static_cast<std::int64_t>(found->get<std::uint64_t>())
                        : found->get<std::int64_t>();
  } else if (found != entry.end() && found->is_string()) {
    value.kind = Value::Kind::kText;
    value.text = found->get<std::string>();
    if (value.type == DataType::kDisplayString) ToDisplayText(&value.text);
  }
  value.raw = RawOf(entry, keep_raw);
  return value;
}

Row RowOf(const json& entry, bool keep_raw) {
  Row row;
  for (const json& part : List(entry, "key")) row.key.push_back(DatumOf(part));
  for (const json& value : List(entry, "values")) {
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

std::vector<ComponentInfo> ComponentsOf(const json& list) {
  std::vector<ComponentInfo> out;
  if (!list.is_array()) return out;
  // No entry is dropped: one that is not an object still adds a record of defaults.
  for (const json& entry : list) out.push_back(ComponentOf(entry));
  return out;
}

std::vector<Event> EventsOf(const json& list, bool keep_raw) {
  std::vector<Event> out;
  if (!list.is_array()) return out;
  for (const json& entry : list) out.push_back(EventOf(entry, keep_raw));
  return out;
}

std::optional<Error> ReplyError(const json& reply) {
  auto status = reply.find("status");
  if (status == reply.end()) return std::nullopt;
  // The default kIllFormed is also a status dmisl may send, so the next test compares the field
  // too. 4294967296 reads as 0x201 but differs from it and is reported as malformed; a genuine
  // 0x201 passes through with its own text.
  auto number = Number<std::uint32_t>(reply, "status", kIllFormed);
  if (!status->is_number_integer() || (number == kIllFormed && *status != kIllFormed)) {
    return Error{kIllFormed, "dmisl sent a reply whose status is not a 32-bit number"};
  }
  if (number == kOk) return std::nullopt;
  return Error{number, Text(reply, "error")};
}

std::int64_t IntegerOf(const json& reply, const char* field, std::int64_t otherwise) {
  return Number<std::int64_t>(reply, field, otherwise);
}

namespace {

// When the slot already holds a string, assigning into it can reuse its storage from the row
// before.
void FillDatum(const sl::wire::TableDatum& from, Datum* to) {
  if (from.kind == sl::wire::DatumKind::kInteger) {
    *to = from.integer;
  } else if (auto* text = std::get_if<std::string>(to)) {
    text->assign(from.text);
  } else {
    *to = std::string(from.text);
  }
}

// A binary row into the library's record, reusing what `row` holds from the row before.
void FillRow(const sl::wire::TableRow& from, bool keep_raw, Row* row) {
  row->key.resize(from.key.size());
  for (std::size_t i = 0; i < from.key.size(); ++i) FillDatum(from.key[i], &row->key[i]);
  row->values.resize(from.values.size());
  for (std::size_t i = 0; i < from.values.size(); ++i) {
    const sl::wire::TableValue& in = from.values[i];
    Value& value = row->values[i];
    value.attribute = static_cast<std::int32_t>(in.attribute);
    value.type = static_cast<DataType>(in.type);
    value.status = in.status;
    value.error.assign(in.error);
    value.integer = in.datum.kind == sl::wire::DatumKind::kInteger ? in.datum.integer : 0;
    value.kind = in.datum.kind == sl::wire::DatumKind::kInteger ? Value::Kind::kInteger
                 : in.datum.kind == sl::wire::DatumKind::kText  ? Value::Kind::kText
                                                                : Value::Kind::kNone;
    value.text.assign(in.datum.text);
    if (value.type == DataType::kDisplayString) ToDisplayText(&value.text);
    if (keep_raw && in.has_raw) {
      value.raw.assign(in.raw.begin(), in.raw.end());
    } else {
      value.raw.clear();
    }
  }
}

}  // namespace

// True means the part was used up and the walk may go on. After false, stopped() and refusal()
// tell the two endings apart; neither is ever reset, so each walk needs its own reader.
bool WalkPartReader::Read(const json& part, std::string_view bytes,
                          const std::function<bool(const Row&)>& each) {
  if (!bytes.empty()) {
    sl::wire::TableRowsReader reader(bytes);
    while (reader.Next(&wire_row_)) {
      FillRow(wire_row_, keep_raw_, &row_);
      // The callback sees the one reused record, which the next binary row overwrites; to keep a
      // row it must copy it.
      if (!each(row_)) {
        stopped_ = true;
        return false;
      }
    }
    // Next answers false both at the end and on damaged data, so failed() has to be asked. Rows
    // read before the damage have already been handed over.
    if (reader.failed()) {
      refusal_ = Error{kIllFormed, "dmisl sent rows that cannot be read: " + reader.why()};
      return false;
    }
  }
  // Checked after the binary rows, so rows that arrive along with an error status still reach the
  // callback before the refusal is recorded.
  if (auto error = ReplyError(part)) {
    refusal_ = std::move(*error);
    return false;
  }
  for (const json& entry : List(part, "rows")) {
    if (!each(RowOf(entry, keep_raw_))) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

}  // namespace ntorsa::manager
