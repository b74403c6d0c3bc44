#include "servicelayer/dmisl/routing.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "logging/log.h"
#include "servicelayer/dmisl/value_codec.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// A walk never returns more rows than this, whatever the instrumentation does: the answer
// must fit in one protocol line.
constexpr std::uint32_t kMaxWalkRows = 4096;

json Refuse(std::uint32_t status, const std::string& message) {
  return {{"status", status}, {"error", message}};
}

// A plan settled without the instrumentation: only the reply is filled in, and a reply that gives
// no status counts as a success.
Plan Answer(json reply) {
  Plan plan;
  plan.reply = std::move(reply);
  if (!plan.reply.contains("status")) plan.reply["status"] = 0;
  return plan;
}

bool Instrumented(const Attribute& attribute) {
  return attribute.value.kind == ValueKind::kInstrumented;
}

bool IsKey(const Group& group, std::int32_t attribute_id) {
  return std::find(group.key.begin(), group.key.end(), attribute_id) != group.key.end();
}

wire::SlotFrame Slot(const Attribute& attribute) {
  return {static_cast<std::uint32_t>(attribute.id), static_cast<std::uint32_t>(attribute.type), {}};
}

// The manager's key values, encoded for the group's key attributes in order: one slot per
// key attribute, the first `given` of them with their value.
bool EncodeKeySlots(const Group& group, const json& given, std::vector<wire::SlotFrame>* slots,
                    std::size_t* given_count, json* refusal) {
  const json* keys = &given;
  json one;
  if (!given.is_array()) {
    one = json::array();
    if (!given.is_null()) one.push_back(given);
    keys = &one;
  }
  if (keys->size() > group.key.size()) {
    *refusal =
        Refuse(kStatusIllegalKeys, "group " + std::to_string(group.id) + " has " +
                                       std::to_string(group.key.size()) + " key attribute(s)");
    return false;
  }
  *given_count = keys->size();
  slots->clear();
  slots->reserve(group.key.size());
  for (std::size_t i = 0; i < group.key.size(); ++i) {
    const Attribute* attribute = group.FindAttribute(group.key[i]);
    if (attribute == nullptr) {
      *refusal = Refuse(kStatusIllegalKeys, "the key attribute " + std::to_string(group.key[i]) +
                                                " is not in group " + std::to_string(group.id));
      return false;
    }
    wire::SlotFrame slot{
        static_cast<std::uint32_t>(attribute->id), static_cast<std::uint32_t>(attribute->type), {}};
    if (i < keys->size()) {
      std::string why;
      auto bytes = EncodeValue(*attribute, (*keys)[i], &why);
      if (!bytes) {
        *refusal = Refuse(kStatusIllegalKeys, "key: " + why);
        return false;
      }
      slot.raw = std::move(*bytes);
    }
    slots->push_back(std::move(slot));
  }
  return true;
}

// The same, and the given values apart.
bool EncodeKeys(const Group& group, const json& given, std::vector<wire::SlotFrame>* slots,
                std::vector<Bytes>* raw, json* refusal) {
  std::size_t given_count = 0;
  if (!EncodeKeySlots(group, given, slots, &given_count, refusal)) return false;
  for (std::size_t i = 0; i < given_count; ++i) raw->push_back((*slots)[i].raw);
  return true;
}

// The cell keeps a pointer to the attribute, not a copy, so the attribute must outlive it. The
// type is the declared one because no answer supplied another.
RowCell UnansweredCell(const Attribute& attribute, std::uint32_t status, std::string why) {
  RowCell cell;
  cell.attribute = &attribute;
  cell.type = static_cast<std::uint32_t>(attribute.type);
  cell.status = status;
  cell.error = std::move(why);
  return cell;
}

// Decodes before moving the bytes into the cell, which keeps both forms. The type is the one the
// value came with, and the status stays at its default.
RowCell ValueCell(const Attribute& attribute, std::uint32_t data_type, Bytes raw) {
  RowCell cell;
  cell.attribute = &attribute;
  cell.type = data_type;
  cell.value = Decode(data_type, raw);
  cell.raw = std::move(raw);
  return cell;
}

json CellJson(const RowCell& cell) {
  const Attribute& attribute = *cell.attribute;
  // A status other than 0 gives a null value with the reason and the declared type, and no raw or
  // type_name, so readers must look at the status first.
  if (cell.status != 0) {
    return {{"id", attribute.id},
            {"name", attribute.name},
            {"type", static_cast<std::int32_t>(attribute.type)},
            {"value", nullptr},
            {"status", cell.status},
            {"error", cell.error}};
  }
  json value = DecodedJson(cell.value);
  json out = {{"id", attribute.id},
              {"name", attribute.name},
              {"type", cell.type},
              {"type_name", std::string(DataTypeName(static_cast<DataType>(cell.type)))},
              {"value", value},
              {"raw", wire::ToHex(cell.raw)},
              {"status", 0}};
  if (value.is_number_integer()) {
    if (const std::string* text = attribute.EnumText(value.get<std::int64_t>()))
      out["text"] = *text;
  }
  return out;
}

// The value of an attribute the Service Layer answers itself, or why it has none.
RowCell OwnCell(const Attribute& attribute) {
  // Tested before the literal, so that even a value written in the MIF is not shown for a
  // write-only attribute.
  if (attribute.access == Access::kWriteOnly) {
    return UnansweredCell(attribute, kStatusAttributeNotFound, "write-only");
  }
  if (auto raw = LiteralRaw(attribute)) {
    return ValueCell(attribute, static_cast<std::uint32_t>(attribute.type), std::move(*raw));
  }
  switch (attribute.value.kind) {
    case ValueKind::kUnknown:
      return UnansweredCell(attribute, kStatusAttributeNotFound, "value unknown");
    default:
      return UnansweredCell(attribute, kStatusAttributeNotFound, "unsupported");
  }
}

json OwnValue(const Attribute& attribute) { return CellJson(OwnCell(attribute)); }

// A get's reply of one value: its status, and its error when it has no value.
json ValueReply(json value) {
  std::uint32_t status = value.value("status", 0u);
  json reply = {{"status", status}, {"value", value}};
  if (status != 0) reply["error"] = value["error"];
  return reply;
}

// The manager's view of a value the instrumentation answered: decoded and checked against the
// attribute's MIF type. One that does not fit is answered as such, never as an empty value,
// and logged with the instrumentation that sent it.
RowCell AnsweredCell(const Attribute& attribute, CiValue&& answered,
                     const std::string& instrumentation) {
  if (answered.status != 0) {
    return UnansweredCell(attribute, answered.status, std::string(StatusName(answered.status)));
  }
  std::string why = CheckValue(attribute, answered.type, answered.raw);
  if (why.empty()) return ValueCell(attribute, answered.type, std::move(answered.raw));
  std::string error = "the instrumentation's value of attribute " + std::to_string(attribute.id) +
                      " is malformed: " + why;
  ntorsa::log::ReportWarning(
      "dmisl: " + instrumentation + " sent a malformed value of attribute " +
          std::to_string(attribute.id) + ": " + why,
      {{"INSTRUMENTATION", instrumentation}, {"ATTRIBUTE", std::to_string(attribute.id)}});
  return UnansweredCell(attribute, kStatusCiBadValue, std::move(error));
}

// One row for the manager, the instrumentation's values merged with the literal ones, in
// the MIF's attribute order.
json RowJson(const Group& group, std::vector<CiValue>& values, const std::string& instrumentation) {
  std::vector<RowCell> cells;
  RowCells(group, values, instrumentation, &cells);
  json out = json::array();
  json key = json::array();
  for (const RowCell& cell : cells) {
    json value = CellJson(cell);
    if (IsKey(group, cell.attribute->id)) key.push_back(value["value"]);
    out.push_back(std::move(value));
  }
  return {{"key", key}, {"values", out}};
}

// The rows of a group that has no instrumented attribute: its one row of literals.
bool Static(const Group& group) {
  return std::none_of(group.attributes.begin(), group.attributes.end(), Instrumented);
}

const Group* GroupOf(const Component& component, const json& request, json* refusal) {
  // A missing group field reads as id 0. The refusal is written only on failure, and PlanRequest
  // discards it when a table has the id.
  const Group* group = component.FindGroup(request.value("group", 0));
  if (group == nullptr) {
    *refusal = Refuse(kStatusGroupNotFound,
                      "component has no group " + std::to_string(request.value("group", 0)));
  }
  return group;
}

const Attribute* AttributeOf(const Group& group, const json& request, json* refusal) {
  const Attribute* attribute = group.FindAttribute(request.value("attribute", 0));
  if (attribute == nullptr) {
    *refusal = Refuse(kStatusAttributeNotFound, "group " + std::to_string(group.id) +
                                                    " has no attribute " +
                                                    std::to_string(request.value("attribute", 0)));
  }
  return attribute;
}

json AttributeJson(const Group& group, const Attribute& attribute) {
  json entry = {{"id", attribute.id},
                {"name", attribute.name},
                {"description", attribute.description},
                {"type", static_cast<std::int32_t>(attribute.type)},
                {"type_name", std::string(DataTypeName(attribute.type))},
                {"max_size", attribute.max_size},
                {"access", std::string(AccessName(attribute.access))},
                {"storage", std::string(StorageName(attribute.storage))},
                {"instrumented", Instrumented(attribute)},
                {"key", IsKey(group, attribute.id)}};
  if (attribute.enumeration) {
    json items = json::array();
    for (const EnumItem& item : attribute.enumeration->items) {
      items.push_back({{"value", item.value}, {"text", item.text}});
    }
    entry["enumeration"] = items;
  }
  return entry;
}

// The rows of a MIF `table` block: its template group's attributes, in id order, with the
// values each row gives. The Service Layer answers them; no instrumentation is involved.
struct StaticTable {
  const Group* shape = nullptr;
  std::int32_t id = 0;
  std::vector<const Attribute*> columns;  // the shape's attributes by id
  const std::vector<TableRow>* rows = nullptr;
};

std::optional<StaticTable> TableOf(const Component& component, std::int32_t id) {
  const Table* table = component.FindTable(id);
  if (table == nullptr) return std::nullopt;
  const Group* shape = nullptr;
  // A group of the table's class can serve as shape, but a template takes precedence. With a plain
  // group, a template and another plain group of that class in order, the first is taken, then
  // replaced by the template, and the third is passed over.
  for (const Group& group : component.groups) {
    if (group.class_string == table->class_string && (shape == nullptr || group.IsTemplate())) {
      shape = &group;
    }
  }
  // A table whose class no group describes has no columns to show, so callers treat it like a
  // table that does not exist.
  if (shape == nullptr) return std::nullopt;
  StaticTable out{shape, id, {}, &table->rows};
  for (const Attribute& attribute : shape->attributes) out.columns.push_back(&attribute);
  // Row values are found by position, so the order must not depend on how the shape lists its
  // attributes. For attributes listed as 3, 1, 2 the first value of a row goes to attribute 1.
  std::sort(out.columns.begin(), out.columns.end(),
            [](const Attribute* a, const Attribute* b) { return a->id < b->id; });
  return out;
}

// A row's value of one column, as the attribute with that literal.
Attribute CellOf(const StaticTable& table, const TableRow& row, std::size_t column) {
  // Works on a copy, so the shape itself is not altered. A row may be shorter than the columns:
  // with three columns and two values, the third cell keeps the shape's own value.
  Attribute cell = *table.columns[column];
  if (column < row.size()) cell.value = row[column];
  return cell;
}

json StaticRowJson(const StaticTable& table, const TableRow& row) {
  json values = json::array();
  json key = json::array();
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    json value = OwnValue(CellOf(table, row, c));
    if (IsKey(*table.shape, table.columns[c]->id)) key.push_back(value["value"]);
    values.push_back(std::move(value));
  }
  return {{"key", key}, {"values", values}};
}

// The index of the row whose key attributes hold the given raw values, or -1.
long FindStaticRow(const StaticTable& table, const std::vector<Bytes>& keys) {
  // Rows are tried in MIF order and the first match wins. Only the keys given are compared, as
  // encoded bytes, and key k belongs to the attribute named at place k of the key list. A cell
  // without literal bytes matches no key.
  for (std::size_t r = 0; r < table.rows->size(); ++r) {
    bool match = true;
    for (std::size_t k = 0; k < keys.size() && match; ++k) {
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        if (table.columns[c]->id != table.shape->key[k]) continue;
        auto raw = LiteralRaw(CellOf(table, (*table.rows)[r], c));
        match = raw && *raw == keys[k];
      }
    }
    if (match) return static_cast<long>(r);
  }
  return -1;
}

Plan PlanStatic(const StaticTable& table, const json& request) {
  std::string op = request.value("op", std::string());
  if (op == "set" || op == "reserve" || op == "release") {
    return Answer(Refuse(kStatusIllegalToSet, "the rows of table " + std::to_string(table.id) +
                                                  " are fixed in the MIF"));
  }
  if (op == "table") {
    json rows = json::array();
    for (const TableRow& row : *table.rows) rows.push_back(StaticRowJson(table, row));
    return Answer({{"status", 0}, {"rows", rows}});
  }
  json refusal;
  std::vector<wire::SlotFrame> slots;
  std::vector<Bytes> keys;
  if (!EncodeKeys(*table.shape, request.value("key", json()), &slots, &keys, &refusal)) {
    return Answer(refusal);
  }
  std::string mode =
      op == "get" ? (keys.empty() ? "first" : "key") : request.value("mode", std::string("key"));
  long index = -1;
  if (mode == "first") {
    index = table.rows->empty() ? -1 : 0;
  } else {
    index = FindStaticRow(table, keys);
    if (mode == "next" && index >= 0) {
      index = index + 1 < static_cast<long>(table.rows->size()) ? index + 1 : -1;
    }
  }
  if (index < 0)
    return Answer(Refuse(kStatusRowNotFound, "no such row in table " + std::to_string(table.id)));
  const TableRow& row = (*table.rows)[static_cast<std::size_t>(index)];
  if (op == "row") return Answer({{"status", 0}, {"row", StaticRowJson(table, row)}});
  std::int32_t attribute_id = request.value("attribute", 0);
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (table.columns[c]->id != attribute_id) continue;
    return Answer(ValueReply(OwnValue(CellOf(table, row, c))));
  }
  return Answer(Refuse(
      kStatusAttributeNotFound,
      "table " + std::to_string(table.id) + " has no attribute " + std::to_string(attribute_id)));
}

// The one value a get's answer must hold, of the attribute asked; nullptr, with the manager's
// reply in `refusal` (and a line in the log), when it holds none or another's.
const CiValue* TheGetValue(const Attribute& attribute, const CiAnswer& answer, json* refusal) {
  if (answer.rows.size() != 1 || answer.rows[0].values.size() != 1) {
    ntorsa::log::ReportWarning(
        "dmisl: " + answer.instrumentation + " answered a get of attribute " +
            std::to_string(attribute.id) + " with " + std::to_string(answer.rows.size()) +
            " row(s)",
        {{"INSTRUMENTATION", answer.instrumentation}, {"ATTRIBUTE", std::to_string(attribute.id)}});
    *refusal =
        Refuse(kStatusCiBadValue, "the instrumentation answered a get without its one value");
    return nullptr;
  }
  const CiValue& answered = answer.rows[0].values[0];
  if (answered.id != static_cast<std::uint32_t>(attribute.id)) {
    ntorsa::log::ReportWarning(
        "dmisl: " + answer.instrumentation + " answered a get of attribute " +
            std::to_string(attribute.id) + " with attribute " + std::to_string(answered.id),
        {{"INSTRUMENTATION", answer.instrumentation}, {"ATTRIBUTE", std::to_string(attribute.id)}});
    *refusal =
        Refuse(kStatusCiBadValue, "the instrumentation's answer is malformed: attribute " +
                                      std::to_string(answered.id) + " in place of attribute " +
                                      std::to_string(attribute.id));
    return nullptr;
  }
  return &answered;
}

// A get's sound value as the line managers are sent (id, type, value and, when kept, its
// bytes), the fields in the order a document would have them.
std::string ValueLine(const Attribute& attribute, const RowCell& cell, const json& request_id,
                      bool raw) {
  auto text = [](const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  };
  std::string line = "{";
  if (!request_id.is_null()) line.append("\"id\":").append(text(request_id)).append(",");
  line.append("\"status\":0,\"value\":{\"id\":").append(std::to_string(attribute.id));
  if (raw) line.append(",\"raw\":\"").append(wire::ToHex(cell.raw)).append("\"");
  line.append(",\"type\":").append(std::to_string(cell.type));
  line.append(",\"value\":").append(text(DecodedJson(cell.value)));
  line.append("}}\n");
  return line;
}

Plan ToCi(const Group& group, wire::ExchangeFrame exchange, std::size_t max_rows) {
  Plan plan;
  plan.to_ci = true;
  plan.group_id = group.id;
  exchange.group = static_cast<std::uint32_t>(group.id);
  plan.exchange = std::move(exchange);
  plan.max_rows = max_rows;
  return plan;
}

Finished Document(json reply) { return {std::move(reply), {}}; }

Plan PlanGet(std::shared_ptr<const Component> component, const Group& group, const json& request) {
  json refusal;
  const Attribute* attribute = AttributeOf(group, request, &refusal);
  if (attribute == nullptr) return Answer(refusal);
  wire::ExchangeFrame exchange;
  std::size_t given = 0;
  auto key = request.find("key");
  if (!EncodeKeySlots(group, key == request.end() ? json() : *key, &exchange.keys, &given,
                      &refusal)) {
    return Answer(refusal);
  }
  if (!Instrumented(*attribute) || attribute->access == Access::kWriteOnly) {
    return Answer(ValueReply(OwnValue(*attribute)));
  }
  exchange.kind = wire::ExchangeKind::kGet;
  exchange.attributes.push_back(Slot(*attribute));
  Plan plan = ToCi(group, std::move(exchange), 1);
  plan.finish = [component, attribute](CiAnswer& answer, const json& request_id, bool raw) {
    if (answer.status != 0) return Document({{"status", answer.status}});
    json refusal;
    const CiValue* answered = TheGetValue(*attribute, answer, &refusal);
    if (answered == nullptr) return Document(std::move(refusal));
    RowCell cell =
        AnsweredCell(*attribute, std::move(answer.rows[0].values[0]), answer.instrumentation);
    if (cell.status != 0) return Document(ValueReply(CellJson(cell)));
    return Finished{{}, ValueLine(*attribute, cell, request_id, raw)};
  };
  return plan;
}

std::vector<wire::SlotFrame> NonKeySlots(const Group& group) {
  std::vector<wire::SlotFrame> slots;
  for (const Attribute& attribute : group.attributes) {
    if (!IsKey(group, attribute.id) && Instrumented(attribute) &&
        attribute.access != Access::kWriteOnly) {
      slots.push_back(Slot(attribute));
    }
  }
  return slots;
}

Plan PlanRow(std::shared_ptr<const Component> component, const Group& group, const json& request) {
  std::string mode = request.value("mode", std::string("key"));
  std::uint32_t command = mode == "first" ? GET_FIRST_ROW : mode == "next" ? GET_NEXT_ROW : GET_ROW;
  if (mode != "first" && mode != "next" && mode != "key") {
    return Answer(Refuse(kStatusIllFormed, "row mode is first, next or key"));
  }
  json refusal;
  wire::ExchangeFrame exchange;
  std::vector<Bytes> raw;
  if (!EncodeKeys(group, request.value("key", json()), &exchange.keys, &raw, &refusal)) {
    return Answer(refusal);
  }
  if (command != GET_FIRST_ROW && raw.size() != group.key.size()) {
    return Answer(Refuse(kStatusIllegalKeys, "group " + std::to_string(group.id) + " needs " +
                                                 std::to_string(group.key.size()) +
                                                 " key value(s)"));
  }
  if (Static(group)) {
    // One row of literals: it is the first, and there is no next.
    if (command == GET_NEXT_ROW) return Answer(Refuse(kStatusRowNotFound, "no next row"));
    std::vector<CiValue> none;
    return Answer({{"status", 0}, {"row", RowJson(group, none, {})}});
  }
  exchange.kind = wire::ExchangeKind::kRow;
  exchange.command = command;
  exchange.attributes = NonKeySlots(group);
  Plan plan = ToCi(group, std::move(exchange), 1);
  plan.finish = [component, group = &group](CiAnswer& answer, const json&, bool) {
    if (answer.status != 0) return Document({{"status", answer.status}});
    if (answer.rows.size() != 1) {
      ntorsa::log::ReportWarning(
          "dmisl: " + answer.instrumentation + " answered a row of group " +
              std::to_string(group->id) + " with " + std::to_string(answer.rows.size()) + " rows",
          {{"INSTRUMENTATION", answer.instrumentation}, {"GROUP", std::to_string(group->id)}});
      return Document(
          Refuse(kStatusCiBadValue, "the instrumentation answered a row without that row"));
    }
    return Document(
        {{"status", 0}, {"row", RowJson(*group, answer.rows[0].values, answer.instrumentation)}});
  };
  return plan;
}

Plan PlanTable(std::shared_ptr<const Component> component, const Group& group) {
  if (Static(group)) {
    std::vector<CiValue> none;
    return Answer({{"status", 0}, {"rows", json::array({RowJson(group, none, {})})}});
  }
  wire::ExchangeFrame exchange;
  exchange.kind = wire::ExchangeKind::kWalk;
  exchange.max_rows = kMaxWalkRows;
  for (std::int32_t id : group.key) {
    if (const Attribute* attribute = group.FindAttribute(id)) {
      exchange.keys.push_back(Slot(*attribute));
    }
  }
  exchange.attributes = NonKeySlots(group);
  Plan plan = ToCi(group, std::move(exchange), kMaxWalkRows);
  plan.finish = [component, group = &group](CiAnswer& answer, const json&, bool) {
    json rows = json::array();
    for (CiRow& row : answer.rows) {
      rows.push_back(RowJson(*group, row.values, answer.instrumentation));
    }
    return Document({{"status", answer.status}, {"rows", rows}});
  };
  return plan;
}

Plan PlanSet(std::shared_ptr<const Component> component, const Group& group, const json& request,
             std::uint32_t command) {
  json refusal;
  const Attribute* attribute = AttributeOf(group, request, &refusal);
  if (attribute == nullptr) return Answer(refusal);
  std::vector<wire::SlotFrame> slots;
  wire::SetItemFrame item;
  if (!EncodeKeys(group, request.value("key", json()), &slots, &item.keys, &refusal)) {
    return Answer(refusal);
  }
  if (attribute->access == Access::kReadOnly || !Instrumented(*attribute)) {
    return Answer(Refuse(kStatusIllegalToSet, "attribute " + std::to_string(attribute->id) +
                                                  " of group " + std::to_string(group.id) +
                                                  " cannot be set"));
  }
  std::string why;
  auto value = EncodeValue(*attribute, request.value("value", json()), &why);
  if (!value) return Answer(Refuse(kStatusIllFormed, why));
  item.group = static_cast<std::uint32_t>(group.id);
  item.attribute = static_cast<std::uint32_t>(attribute->id);
  item.raw = std::move(*value);
  wire::ExchangeFrame exchange;
  exchange.kind = wire::ExchangeKind::kSet;
  exchange.command = command;
  exchange.items.push_back(std::move(item));
  Plan plan = ToCi(group, std::move(exchange), 0);
  plan.finish = [component](CiAnswer& answer, const json&, bool) {
    return Document({{"status", answer.status}});
  };
  return plan;
}

}  // namespace

json ValueJson(const Attribute& attribute, std::uint32_t data_type,
               const std::vector<std::uint8_t>& raw) {
  return CellJson(ValueCell(attribute, data_type, raw));
}

void RowCells(const Group& group, std::vector<CiValue>& values, const std::string& instrumentation,
              std::vector<RowCell>* cells) {
  cells->clear();
  cells->reserve(group.attributes.size());
  std::size_t taken = 0;
  for (const Attribute& attribute : group.attributes) {
    // Only what the exchange asked for is taken from the instrumentation: a literal stays the
    // MIF's, and a write-only value is never shown.
    auto answered = values.end();
    if (Instrumented(attribute) && attribute.access != Access::kWriteOnly) {
      answered = std::find_if(values.begin(), values.end(), [&](const CiValue& v) {
        return v.id == static_cast<std::uint32_t>(attribute.id);
      });
    }
    if (answered != values.end()) {
      ++taken;
      cells->push_back(AnsweredCell(attribute, std::move(*answered), instrumentation));
    } else {
      cells->push_back(OwnCell(attribute));
    }
  }
  if (taken != values.size()) {
    ntorsa::log::ReportWarning(
        "dmisl: " + instrumentation + " answered " + std::to_string(values.size() - taken) +
            " value(s) of group " + std::to_string(group.id) +
            " that were not asked for; they are left out",
        {{"INSTRUMENTATION", instrumentation}, {"GROUP", std::to_string(group.id)}});
  }
}

bool IsKeyAttribute(const Group& group, std::int32_t attribute_id) {
  return IsKey(group, attribute_id);
}

json ComponentJson(const Component& component) {
  json groups = json::array();
  for (const Group& group : component.groups) {
    // A template serves as a shape for tables, so it is not listed itself; its attributes appear
    // under the tables shaped by it.
    if (group.IsTemplate()) continue;
    json attributes = json::array();
    for (const Attribute& attribute : group.attributes) {
      attributes.push_back(AttributeJson(group, attribute));
    }
    groups.push_back({{"id", group.id},
                      {"name", group.name},
                      {"class", group.class_string},
                      {"description", group.description},
                      {"key", group.key},
                      {"attributes", attributes}});
  }
  // A table block is a group of rows the MIF itself holds, shaped like its template.
  for (const Table& table : component.tables) {
    auto shape = TableOf(component, table.id);
    // Left out of the listing for the same reason PlanRequest cannot address it: no group gives
    // its columns.
    if (!shape) continue;
    json attributes = json::array();
    for (const Attribute* attribute : shape->columns) {
      attributes.push_back(AttributeJson(*shape->shape, *attribute));
    }
    // The table's id stands where a group's does, so managers address both through the group
    // field.
    groups.push_back({{"id", table.id},
                      {"name", table.name},
                      {"class", table.class_string},
                      {"description", shape->shape->description},
                      {"key", shape->shape->key},
                      {"attributes", attributes}});
  }
  return {{"name", component.name}, {"description", component.description}, {"groups", groups}};
}

Plan PlanRequest(std::shared_ptr<const Component> component, const json& request) {
  json refusal;
  const Group* group = GroupOf(*component, request, &refusal);
  if (group == nullptr) {
    if (auto table = TableOf(*component, request.value("group", 0))) {
      return PlanStatic(*table, request);
    }
    return Answer(refusal);
  }
  std::string op = request.value("op", std::string());
  if (op == "get") return PlanGet(component, *group, request);
  if (op == "row") return PlanRow(component, *group, request);
  if (op == "table") return PlanTable(component, *group);
  if (op == "set") return PlanSet(component, *group, request, SET_ATTRIBUTE);
  if (op == "reserve") return PlanSet(component, *group, request, RESERVE_ATTRIBUTE);
  if (op == "release") return PlanSet(component, *group, request, RELEASE_ATTRIBUTE);
  return Answer(Refuse(kStatusIllegalCommand, "unknown request " + op));
}

}  // namespace sl::dmisl
