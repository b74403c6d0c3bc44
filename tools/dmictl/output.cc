/*
 * Turns the manager library's values, rows, events and errors, and dmictl's devices, into text for
 * people or JSON for programs. The JSON builders nest: a row is made of its key and its values,
 * and raw bytes are added as hexadecimal on request. Errors and events leave here already stamped
 * with the format version, while rows and devices are stamped only when WriteDocument or WriteLine
 * prints them. Nothing is kept between calls.
 */
#include "tools/dmictl/output.h"

#include <cstdio>
#include <ctime>

#include "servicelayer/wire/bytes.h"

namespace dmictl {

namespace mgr = ntorsa::manager;
using nlohmann::json;

namespace {

// Works in whole seconds, so a caller that wants the milliseconds adds them itself, as IsoTime
// does. The buffer must hold the longest format used here, 19 characters and the terminator; a
// longer format that overflowed it would leave its contents undefined.
std::string Formatted(std::int64_t time_ms, const char* format, bool utc) {
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&seconds, &parts);
  } else {
    ::localtime_r(&seconds, &parts);
  }
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// Copies the fields over the version, so a field already called "format_version" wins. Stamping
// twice is therefore harmless: an event from EventJson passed on to WriteLine still carries a
// single version field.
json WithVersion(json object) {
  json out = {{"format_version", kFormatVersion}};
  for (auto& [field, value] : object.items()) out[field] = std::move(value);
  return out;
}

// Only an absent value becomes null; a present 0 stays the number 0.
json Nullable(const std::optional<std::int64_t>& value) {
  return value ? json(*value) : json(nullptr);
}

json Text(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

std::string IsoTime(std::int64_t time_ms) {
  char millis[8];
  // Three digits with leading zeros keep the fraction's width fixed: 1005 ms gives ".005Z", not
  // ".5Z".
  std::snprintf(millis, sizeof millis, ".%03dZ",
                static_cast<int>(((time_ms % 1000) + 1000) % 1000));
  return Formatted(time_ms, "%Y-%m-%dT%H:%M:%S", true) + millis;
}

std::string LocalTime(std::int64_t time_ms) {
  return Formatted(time_ms, "%Y-%m-%d %H:%M:%S", false);
}

std::string LocalClock(std::int64_t time_ms) { return Formatted(time_ms, "%H:%M:%S", false); }

// The status is tested first because a value that was not answered has nothing to display; its
// error text is preferred, and the status name stands in when that text is empty.
std::string Shown(const mgr::Value& value, const mgr::AttributeInfo* attribute) {
  if (value.status != mgr::kOk) {
    return "(" + (value.error.empty() ? std::string(mgr::StatusName(value.status)) : value.error) +
           ")";
  }
  if (value.unknown()) return "unknown";
  std::string text = value.Display();
  if (value.kind == mgr::Value::Kind::kInteger && attribute != nullptr) {
    // A number the enumeration does not list yields a null pointer and is shown bare, so 3 may
    // read "3 (Disk)" while an unlisted 4 reads "4".
    if (const std::string* name = attribute->EnumerationText(value.integer)) {
      text += " (" + *name + ")";
    }
  }
  return text;
}

json ValueJson(const mgr::Value& value, const mgr::AttributeInfo* attribute, bool with_name,
               bool raw) {
  json out = {{"id", value.attribute}, {"type", static_cast<std::int32_t>(value.type)}};
  if (with_name && attribute != nullptr) {
    out["name"] = attribute->name;
    out["type_name"] = attribute->type_name;
  }
  // Null covers both an unknown value and one that was not answered. Readers tell them apart by
  // "status" and "error", which are present only in the second case.
  if (!value.known()) {
    out["value"] = nullptr;
  } else if (value.kind == mgr::Value::Kind::kInteger) {
    out["value"] = value.integer;
    if (attribute != nullptr) {
      if (const std::string* name = attribute->EnumerationText(value.integer)) out["text"] = *name;
    }
  } else {
    out["value"] = value.text;
  }
  if (value.status != mgr::kOk) {
    out["status"] = value.status;
    out["error"] = value.error.empty() ? std::string(mgr::StatusName(value.status)) : value.error;
  }
  if (raw) out["raw"] = sl::wire::ToHex(value.raw);
  return out;
}

json KeyJson(const mgr::Key& key) {
  // Starts as an explicit array because a default json is null: an empty key must print as [], not
  // null.
  json list = json::array();
  for (const mgr::Datum& part : key) {
    if (const auto* number = std::get_if<std::int64_t>(&part)) {
      list.push_back(*number);
    } else {
      list.push_back(std::get<std::string>(part));
    }
  }
  return list;
}

// AppendRowJson writes the same object by hand, so a field added, renamed or dropped here or in
// ValueJson must change there too. Names are left out of rows, hence the false passed to
// ValueJson.
json RowJson(const mgr::Row& row, const mgr::GroupInfo* group, bool raw) {
  json values = json::array();
  for (const mgr::Value& value : row.values) {
    values.push_back(ValueJson(
        value, group != nullptr ? group->FindAttribute(value.attribute) : nullptr, false, raw));
  }
  // The braces make an object, not an array, because each inner pair starts with a string.
  return {{"key", KeyJson(row.key)}, {"values", std::move(values)}};
}

json ErrorJson(const mgr::Error& error) {
  return WithVersion({{"status", error.status},
                      {"status_name", std::string(mgr::StatusName(error.status))},
                      {"error", error.Text()}});
}

// Has the same three fields as ErrorJson, so a program can read either failure with one piece of
// code.
json UsageErrorJson(const std::string& message) {
  return WithVersion({{"status", nullptr}, {"status_name", nullptr}, {"error", message}});
}

// Each field is present whatever is known about the device, with null for what is missing. A
// failure prediction of false stays false and so differs from null, which means that no prediction
// is held.
json DeviceJson(const Device& device) {
  json out = {{"component", device.component},
              {"device", device.id},
              {"type", Text(device.type)},
              {"address", Text(device.address)},
              {"vendor", Text(device.vendor)},
              {"product", Text(device.product)},
              {"serial", Text(device.serial)},
              {"capacity_bytes", Nullable(device.capacity)},
              {"monitoring", Text(device.monitoring)},
              {"failure_predicted",
               device.failure_predicted ? json(*device.failure_predicted) : json(nullptr)},
              {"last_event", nullptr},
              {"last_event_ms", Nullable(device.last_event_ms)}};
  // Both forms of the last event's time come from the same optional, so they are either both set
  // or both null.
  if (device.last_event_ms) out["last_event"] = IsoTime(*device.last_event_ms);
  return out;
}

json EventJson(const mgr::Event& event, const Device* device, const std::string& event_type_name,
               bool raw) {
  json out = {{"sequence", event.sequence},
              {"time", IsoTime(event.time_ms)},
              {"time_ms", event.time_ms},
              {"component", event.component},
              {"row_key", event.row_key},
              {"severity", event.severity},
              {"severity_name", event.severity_name},
              {"event_type", event.event_type},
              {"event_type_name", Text(event_type_name)},
              {"associated_group", event.associated_group},
              {"event_class", event.event_class},
              {"device", nullptr}};
  // An event with no matching device keeps "device" as null instead of dropping the field.
  if (device != nullptr) {
    out["device"] = {
        {"id", device->id}, {"address", Text(device->address)}, {"serial", Text(device->serial)}};
  }
  if (raw) out["raw"] = sl::wire::ToHex(event.raw);
  return WithVersion(std::move(out));
}

void WriteDocument(std::ostream& out, json document) {
  // The replace handler matters because text from components may hold bytes that are not UTF-8;
  // the library's default handler would throw on them.
  out << WithVersion(std::move(document)).dump(2, ' ', false, json::error_handler_t::replace)
      << "\n";
}

void WriteLine(std::ostream& out, json line) {
  // An indent of -1 puts the whole object on one line, so a newline ends each record. The flush
  // lets a reader on a pipe see the line at once instead of when the buffer fills.
  out << WithVersion(std::move(line)).dump(-1, ' ', false, json::error_handler_t::replace) << "\n"
      << std::flush;
}

std::string Capacity(std::int64_t bytes) {
  static const char* const kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  double amount = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so an amount above 1000 PB stays in PB. For 17179869184 three
  // divisions leave 17.179..., printed as "17.2 GB".
  while (amount >= 1000 && unit + 1 < std::size(kUnits)) {
    amount /= 1000;
    ++unit;
  }
  char text[32];
  // Plain bytes are whole numbers and get no decimal: 999 gives "999 B", 1000 gives "1.0 kB".
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", amount, kUnits[unit]);
  return text;
}

}  // namespace dmictl
