#include "tools/dmiweb/source.h"

#include <nlohmann/json.hpp>

#include "servicelayer/wire/client.h"
#include "servicelayer/wire/status.h"
#include "settings/state_directory.h"

namespace dmiweb {
namespace {

using nlohmann::json;

// A reply from dmisl is never awaited for longer than this: dmisl itself answers a silent
// instrumentation with a time-out status.
constexpr std::chrono::milliseconds kCallLimit{std::chrono::minutes(6)};

Cell CellOf(const json& value) {
  Cell cell;
  if (value.value("status", 0u) != 0) return cell;
  const json& v = value.contains("value") ? value["value"] : json();
  if (v.is_number_integer()) {
    cell.known = true;
    cell.integer = v.get<std::int64_t>();
  } else if (v.is_string()) {
    cell.known = true;
    cell.text = v.get<std::string>();
  }
  if (value.contains("text") && value["text"].is_string()) cell.enum_text = value["text"];
  return cell;
}

EventRecord EventOf(const json& event) {
  EventRecord record;
  record.sequence = event.value("sequence", std::int64_t{0});
  record.time_ms = event.value("time_ms", std::int64_t{0});
  record.component = event.value("component", 0);
  record.row_key = event.value("row_key", std::int64_t{0});
  record.severity = event.value("severity", 0);
  record.severity_name = event.value("severity_name", std::string());
  record.event_type = event.value("event_type", 0);
  record.associated_group = event.value("associated_group", std::string());
  return record;
}

class WireSource final : public Source {
 public:
  explicit WireSource(std::unique_ptr<sl::wire::Client> client) : client_(std::move(client)) {}

  bool FindComponent(const std::string& class_name, std::int32_t* id, Error* error) override {
    json reply;
    if (!Call({{"op", "find_component"}, {"class", class_name}}, &reply, error)) return false;
    *id = reply.value("component", 0);
    return true;
  }

  bool Schema(std::int32_t component, ComponentSchema* schema, Error* error) override {
    json reply;
    if (!Call({{"op", "component"}, {"component", component}}, &reply, error)) return false;
    const json& model = reply["component"];
    schema->id = component;
    schema->name = model.value("name", std::string());
    schema->groups.clear();
    for (const json& group : model.value("groups", json::array())) {
      GroupSchema g;
      g.id = group.value("id", 0);
      g.name = group.value("name", std::string());
      g.class_name = group.value("class", std::string());
      for (const json& attribute : group.value("attributes", json::array())) {
        g.attributes.push_back({attribute.value("id", 0), attribute.value("name", std::string())});
      }
      schema->groups.push_back(std::move(g));
    }
    return true;
  }

  bool Table(std::int32_t component, std::int32_t group, std::vector<RowCells>* rows,
             Error* error) override {
    json reply;
    if (!Call({{"op", "table"}, {"component", component}, {"group", group}}, &reply, error)) {
      return false;
    }
    rows->clear();
    for (const json& row : reply.value("rows", json::array())) {
      RowCells cells;
      for (const json& value : row.value("values", json::array())) {
        cells[value.value("id", 0)] = CellOf(value);
      }
      rows->push_back(std::move(cells));
    }
    return true;
  }

  bool Set(std::int32_t component, std::int32_t group, std::int64_t key, std::int32_t attribute,
           std::int64_t value, Error* error) override {
    json reply;
    return Call({{"op", "set"},
                 {"component", component},
                 {"group", group},
                 {"key", json::array({key})},
                 {"attribute", attribute},
                 {"value", value}},
                &reply, error);
  }

  bool Events(std::int64_t from, std::size_t limit, std::vector<EventRecord>* events,
              Error* error) override {
    json reply;
    if (!Call({{"op", "events"}, {"from", from}, {"limit", limit}}, &reply, error)) return false;
    events->clear();
    for (const json& event : reply.value("events", json::array())) {
      events->push_back(EventOf(event));
    }
    return true;
  }

  bool Subscribe(std::int64_t* last, Error* error) override {
    json reply;
    if (!Call({{"op", "subscribe"}}, &reply, error)) return false;
    *last = reply.value("last_sequence", std::int64_t{0});
    return true;
  }

  bool NextEvent(std::chrono::milliseconds timeout, std::optional<EventRecord>* event,
                 Error* error) override {
    event->reset();
    json message;
    std::string why;
    switch (client_->Next(&message, timeout, &why)) {
      case sl::wire::Client::Wait::kTimeout:
        return true;
      case sl::wire::Client::Wait::kClosed:
        *error = {sl::kStatusUnreachable, why};
        return false;
      case sl::wire::Client::Wait::kMessage:
        break;
    }
    if (message.contains("event") && message["event"].is_object()) {
      *event = EventOf(message["event"]);
    }
    return true;
  }

 private:
  bool Call(json request, json* reply, Error* error) {
    std::string why;
    if (!client_->Call(std::move(request), reply, &why, kCallLimit)) {
      *error = {sl::kStatusUnreachable, why};
      return false;
    }
    std::uint32_t status = reply->value("status", 0u);
    if (status != 0) {
      *error = {status, reply->value("error", std::string())};
      return false;
    }
    return true;
  }

  std::unique_ptr<sl::wire::Client> client_;
};

}  // namespace

std::string Error::Text() const {
  std::string text = sl::FormatStatus(status);
  if (!message.empty()) text += ": " + message;
  return text;
}

std::optional<std::int32_t> GroupSchema::Find(const std::string& attribute_name) const {
  for (const AttributeSchema& attribute : attributes) {
    if (attribute.name == attribute_name) return attribute.id;
  }
  return std::nullopt;
}

const GroupSchema* ComponentSchema::FindClass(const std::string& class_name) const {
  for (const GroupSchema& group : groups) {
    if (group.class_name == class_name) return &group;
  }
  return nullptr;
}

std::unique_ptr<Source> Source::Connect(Error* error) {
  std::string why;
  auto client = sl::wire::Client::Connect(ntorsa::settings::StateDirectory(), {}, &why);
  if (!client) {
    *error = {sl::kStatusUnreachable, why};
    return nullptr;
  }
  return std::make_unique<WireSource>(std::move(client));
}

}  // namespace dmiweb
