/*
 * Shapes JSON replies for managers: reads the request's flags, strips values down and cuts long
 * tables into parts. Stripping works in place and skips whatever lacks the expected shape, so
 * refusals pass through unchanged.
 */
#include "servicelayer/dmisl/manager_reply.h"

namespace sl::dmisl {

using nlohmann::json;

namespace {

bool Flag(const json& request, const char* name) {
  auto found = request.find(name);
  return found != request.end() && found->is_boolean() && found->get<bool>();
}

void CompactValue(json& value, bool raw) {
  if (!value.is_object()) return;
  value.erase("name");
  value.erase("type_name");
  value.erase("text");
  if (!raw) value.erase("raw");
  // Only a zero status is dropped, so a value without one reads as good, and a failed value keeps
  // its code.
  if (auto status = value.find("status"); status != value.end() && *status == 0) {
    value.erase(status);
  }
}

void CompactRow(json& row, bool raw) {
  if (!row.is_object()) return;
  auto values = row.find("values");
  if (values == row.end() || !values->is_array()) return;
  for (json& value : *values) CompactValue(value, raw);
}

}  // namespace

ManagerWants WantsOf(const json& request) {
  return {Flag(request, "raw"), Flag(request, "stream"), Flag(request, "binary")};
}

void CompactValues(json* reply, bool raw) {
  if (!reply->is_object()) return;
  if (auto value = reply->find("value"); value != reply->end()) CompactValue(*value, raw);
  if (auto row = reply->find("row"); row != reply->end()) CompactRow(*row, raw);
  if (auto rows = reply->find("rows"); rows != reply->end() && rows->is_array()) {
    for (json& row : *rows) CompactRow(row, raw);
  }
}

std::vector<json> Parts(json reply) {
  std::vector<json> parts;
  auto rows = reply.find("rows");
  if (rows == reply.end() || !rows->is_array() || rows->size() <= kRowsPerPart) {
    parts.push_back(std::move(reply));
    return parts;
  }
  // The rows leave `reply` first, so its other fields can move whole into the last part.
  json all = std::move(*rows);
  for (std::size_t begin = 0; begin < all.size(); begin += kRowsPerPart) {
    std::size_t end = std::min(all.size(), begin + kRowsPerPart);
    // With 150 rows the parts hold 64, 64 and 22; only the last carries the original reply's
    // status and other fields.
    json part = end == all.size() ? std::move(reply) : json{{"status", 0}, {"more", true}};
    part["rows"] = json::array();
    for (std::size_t i = begin; i < end; ++i) part["rows"].push_back(std::move(all[i]));
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace sl::dmisl
