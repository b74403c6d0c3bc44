// WebServer's PATCH of a drive: its prediction control, set whole or not at all.
#include <algorithm>
#include <iterator>

#include "servicelayer/manager/manager.h"
#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/server_impl.h"
#include "tools/prediction_control.h"

namespace dmiweb {

bool WebServer::Impl::ParseControlBody(const httplib::Request& request, httplib::Response& response,
                                       Sets* sets) {
  if (!AcceptableBody(request, response)) return false;
  // Kept in the order given: the sets are made in that order.
  auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  // {"Oem": {"Varnell": {"PredictionControl": {"PredictionMode": 2, ...}}}}, nothing else.
  const nlohmann::ordered_json* control = &body;
  for (const char* key : {"Oem", "Varnell", "PredictionControl"}) {
    control = control->is_object() && control->size() == 1 && control->contains(key)
                  ? &(*control)[key]
                  : nullptr;
    if (!control) break;
  }
  if (!control || !control->is_object() || control->empty()) {
    SendError(response, 400, "MalformedJSON",
              "expected {\"Oem\": {\"Varnell\": {\"PredictionControl\": {...}}}}");
    return false;
  }
  // The values each attribute can take. The instrumentation refuses the others too, but
  // for a negative interval, which it takes and which then stops the device's polls for good.
  static const struct {
    const char* name;
    ComponentReader::Control control;
    std::int64_t low, high;
    const char* range;
  } kFields[] = {{"PredictionMode", ComponentReader::Control::kMode, 0, 2, "0, 1 or 2"},
                 {"MonitoringState", ComponentReader::Control::kMonitoring, 0, 1, "0 or 1"},
                 {"PollInterval", ComponentReader::Control::kInterval,
                  ntorsa::tools::kLowestPollInterval, ntorsa::tools::kHighestPollInterval,
                  "1 to 2147483647 poll ticks"}};
  for (const auto& [name, value] : control->items()) {
    const auto* field = std::find_if(std::begin(kFields), std::end(kFields),
                                     [&key = name](const auto& f) { return key == f.name; });
    if (field == std::end(kFields)) {
      SendError(response, 400, "PropertyUnknown", "unknown property " + name);
      return false;
    }
    if (!value.is_number_integer() || value.get<std::int64_t>() < field->low ||
        value.get<std::int64_t>() > field->high) {
      SendError(response, 400, "PropertyValueNotInList", name + " is an integer, " + field->range);
      return false;
    }
    sets->emplace_back(field->control, value.get<std::int64_t>());
  }
  return true;
}

bool WebServer::Impl::ApplySets(httplib::Response& response, const DeviceView& device,
                                const Sets& sets) {
  auto value_before = [&device](ComponentReader::Control what) {
    return what == ComponentReader::Control::kMode         ? device.prediction_mode
           : what == ComponentReader::Control::kMonitoring ? device.monitoring_state
                                                           : device.poll_interval;
  };
  std::vector<std::pair<ComponentReader::Control, std::optional<std::int64_t>>> applied;
  for (const auto& [what, value] : sets) {
    Error error;
    if (setter(device.id, what, value, &error)) {
      applied.emplace_back(what, value_before(what));
      continue;
    }
    bool undone = true;
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      Error ignored;
      undone = it->second && setter(device.id, it->first, *it->second, &ignored) && undone;
    }
    store->Invalidate();
    // The instrumentation's refusal (the value or the device does not allow it).
    namespace mgr = ntorsa::manager;
    int status = error.status == mgr::kUnreachable || error.status == mgr::kCiTimeout ? 503 : 400;
    std::string message = "the Service Layer refused the set: " + error.Text();
    if (!applied.empty()) {
      message += undone ? "; the values set before it were put back"
                        : "; the values set before it could not all be put back";
    }
    SendError(response, status, "PropertyValueNotInList", message);
    return false;
  }
  return true;
}

void WebServer::Impl::SetControls(Call& call, std::optional<std::int32_t> storage,
                                  std::int32_t drive) {
  Sets sets;
  if (!ParseControlBody(call.request, call.response, &sets)) return;
  auto before = Picture(call.response, true);
  if (!before) return;
  const DeviceView* device = before->FindDevice(drive);
  if (!device || (storage && device->controller != *storage)) return NotFound(call.response);
  // A request is applied whole or not at all. Monitoring and the interval can be changed
  // only where prediction is supported: refused before anything is set.
  for (const auto& [what, value] : sets) {
    if (what != ComponentReader::Control::kMode && !device->prediction_settable()) {
      return SendError(call.response, 400, "PropertyValueNotInList",
                       "device " + std::to_string(drive) +
                           " does not support failure prediction: its monitoring state and "
                           "poll interval cannot be set");
    }
  }
  if (!ApplySets(call.response, *device, sets)) return;
  store->Invalidate();
  auto after = Picture(call.response, true);
  if (!after) return;
  feed->Publish("Snapshot", json{{"generation", after->generation}}.dump());
  std::optional<json> body = redfish::Drive(*after, drive);
  if (!body) return NotFound(call.response);
  SendJson(call.response, 200, *body);
}

}  // namespace dmiweb
