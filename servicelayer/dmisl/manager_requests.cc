// What managers ask of the Service Layer: components, their MIF models, and the requests
// that the routing plan answers itself or sends to an instrumentation.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

#include "logging/log.h"
#include "servicelayer/dmisl/manager_reply.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/routing.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/dmisl/windows_path.h"
#include "servicelayer/store/mif_parser.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {

using nlohmann::json;

// Looks in the cache first, then in the database. A null result comes with `refusal` filled in;
// otherwise `refusal` is untouched. The range is checked before the casts below, since 4294967297
// would narrow to 1 and name another component.
std::shared_ptr<const Component> Server::Impl::Model(std::int64_t id, json* refusal) {
  // Component ids are 32-bit unsigned on the wire; the database numbers from 1 up.
  if (id < 1 || id > std::numeric_limits<std::int32_t>::max()) {
    *refusal = Status(kStatusComponentNotFound, "no component " + std::to_string(id));
    return nullptr;
  }
  if (auto found = models.find(static_cast<std::int32_t>(id)); found != models.end()) {
    return found->second;
  }
  auto component = components->Get(static_cast<std::int32_t>(id));
  // Failures are not cached, so the next request asks the database again.
  if (!component) {
    *refusal = component.error().kind == ErrorKind::kNotFound
                   ? Status(kStatusComponentNotFound, "no component " + std::to_string(id))
                   : Status(kStatusDatabaseError, component.error().ToString());
    return nullptr;
  }
  // Shared and const: a caller that still holds the model keeps it alive after Uninstall drops it
  // from the cache.
  auto model = std::make_shared<const Component>(std::move(*component));
  models[static_cast<std::int32_t>(id)] = model;
  return model;
}

// Read from the live registrations at each call, not from the model. A group listed by two
// instrumentations appears twice.
json Server::Impl::RegisteredGroups(std::int32_t component) {
  json groups = json::array();
  for (auto& [handle, ci] : instrumentations) {
    if (ci.component != component) continue;
    for (std::int32_t group : ci.groups) groups.push_back(group);
  }
  return groups;
}

// A registration's handle is never given again while dmisl runs, so a manager that keeps what
// it read of the component can tell that the instrumentation registered anew.
json Server::Impl::Registrations(std::int32_t component) {
  json handles = json::array();
  for (auto& [handle, ci] : instrumentations) {
    if (ci.component == component) handles.push_back(handle);
  }
  return handles;
}

Server::Impl::Reply Server::Impl::RegisterMgmt(Connection&, const json&) {
  json reply = Status(0);
  // Only a counter: nothing is stored for the handle, which is why UnregisterMgmt has nothing to
  // undo.
  reply["handle"] = next_mgmt_handle++;
  return reply;
}

Server::Impl::Reply Server::Impl::UnregisterMgmt(Connection&, const json&) { return Status(0); }

Server::Impl::Reply Server::Impl::FindComponent(Connection&, const json& request) {
  // A request without a class searches for the empty string instead of being refused here.
  auto found = components->FindByClass(request.value("class", std::string()));
  if (found) {
    json reply = Status(0);
    reply["component"] = *found;
    return reply;
  }
  if (found.error().kind == ErrorKind::kNotFound) {
    return Status(kStatusComponentNotFound,
                  "no component has the class " + request.value("class", std::string()));
  }
  return Status(kStatusDatabaseError, found.error().ToString());
}

// Takes the MIF either from a path on the client's drives or as hexadecimal bytes in the request;
// the path wins when both are given. The text is parsed before it is stored, so an invalid MIF
// never reaches the database. The model is not cached here: Model loads it when it is first asked
// for.
Server::Impl::Reply Server::Impl::Install(Connection&, const json& request) {
  std::string text;
  std::string source;
  std::string file_name;
  if (request.contains("windows_path")) {
    source = request.value("windows_path", std::string());
    // The client's path is used only through ResolveClientPath; when that yields no host path,
    // nothing is read.
    auto host = ResolveClientPath(source);
    if (!host) return Status(kStatusMifUnreadable, "the MIF path " + source + " is not allowed");
    auto read = ReadMifText(*host);
    if (!read) return Status(kStatusMifUnreadable, read.error().ToString());
    text = std::move(*read);
    file_name = source;
  } else if (request.contains("mif_hex")) {
    auto bytes = wire::FromHex(request.value("mif_hex", std::string()));
    if (!bytes) return Status(kStatusIllFormed, "mif_hex is not hexadecimal");
    text.assign(bytes->begin(), bytes->end());
    source = request.value("source", std::string("(manager)"));
    file_name = source;
  } else {
    return Status(kStatusIllFormed, "install needs windows_path or mif_hex");
  }
  auto component = ParseMif(text, file_name);
  if (!component) return Status(kStatusMifInvalid, component.error().ToString());
  // Stores the MIF's text next to the parsed component, with the source that ListComponents
  // reports later.
  auto id = components->Install(*component, text, source);
  if (!id) return Status(kStatusDatabaseError, id.error().ToString());
  ntorsa::log::ReportInfo("dmisl: installed component " + std::to_string(*id) + " from " + source,
                          {{"COMPONENT", std::to_string(*id)}, {"SOURCE", source}});
  json reply = Status(0);
  reply["component"] = *id;
  return reply;
}

Server::Impl::Reply Server::Impl::Uninstall(Connection&, const json& request) {
  std::int64_t given = NumberField(request, "component");
  if (given > std::numeric_limits<std::int32_t>::max()) {
    return Status(kStatusComponentNotFound, "no component " + std::to_string(given));
  }
  auto id = static_cast<std::int32_t>(given);
  auto removed = components->Uninstall(id);
  if (!removed) {
    return removed.error().kind == ErrorKind::kNotFound
               ? Status(kStatusComponentNotFound, "no component " + std::to_string(id))
               : Status(kStatusDatabaseError, removed.error().ToString());
  }
  // Both caches are dropped only after the database has removed the component; after a failure
  // they still match what is stored. Leaving either entry would keep answering for a component
  // that is gone.
  models.erase(id);
  model_json.erase(id);
  return Status(0);
}

Server::Impl::Reply Server::Impl::ListComponents(Connection&, const json&) {
  auto list = components->List();
  if (!list) return Status(kStatusDatabaseError, list.error().ToString());
  json out = json::array();
  for (const ComponentSummary& summary : *list) {
    // Joins what the database keeps (id, name, description, source, time) with what is known only
    // while the daemon runs: the registrations and the counts of losses.
    out.push_back({{"id", summary.id},
                   {"name", summary.name},
                   {"description", summary.description},
                   {"source", summary.source},
                   {"installed_at", summary.installed_at},
                   {"instrumented_groups", RegisteredGroups(summary.id)},
                   {"indications_lost", IndicationsLost(static_cast<std::uint32_t>(summary.id))},
                   {"instrumentations", Registrations(summary.id)},
                   {"alerts_lost", AlertsLost(static_cast<std::uint32_t>(summary.id))}});
  }
  json reply = Status(0);
  reply["components"] = out;
  return reply;
}

// Returns a pointer into model_json, valid only until Uninstall erases the entry, so callers copy
// what they need into their reply at once. Null means that `refusal` holds the answer.
const json* Server::Impl::ModelJson(std::int64_t id, json* refusal) {
  // Asked even when the JSON is already cached, since it also checks the id's range, which makes
  // the cast below exact.
  auto model = Model(id, refusal);
  if (!model) return nullptr;
  auto component = static_cast<std::int32_t>(id);
  auto found = model_json.find(component);
  if (found == model_json.end()) {
    json built = ComponentJson(*model);
    // The describing requests read the id back from here to look up the registrations.
    built["id"] = component;
    found = model_json.emplace(component, std::move(built)).first;
  }
  return &found->second;
}

Server::Impl::Reply Server::Impl::DescribeComponent(Connection&, const json& request) {
  json refusal;
  const json* model = ModelJson(NumberField(request, "component"), &refusal);
  if (model == nullptr) return refusal;
  json reply = Status(0);
  reply["component"] = *model;
  // Put beside the model and not into it: registrations come and go, while the cached JSON stays
  // the same.
  reply["instrumented_groups"] = RegisteredGroups(model->value("id", 0));
  return reply;
}

// One group of the model: what a manager that asks about one group needs, without the rest.
Server::Impl::Reply Server::Impl::DescribeGroup(Connection&, const json& request) {
  json refusal;
  const json* model = ModelJson(NumberField(request, "component"), &refusal);
  if (model == nullptr) return refusal;
  std::int64_t wanted = NumberField(request, "group");
  // Searches the same cached JSON that DescribeComponent sends whole, and copies just the matching
  // group.
  for (const json& group : (*model)["groups"]) {
    if (group.value("id", std::int64_t{-1}) != wanted) continue;
    json reply = Status(0);
    reply["group"] = group;
    reply["instrumented_groups"] = RegisteredGroups(model->value("id", 0));
    return reply;
  }
  return Status(kStatusGroupNotFound, "component " + std::to_string(model->value("id", 0)) +
                                          " has no group " + std::to_string(wanted));
}

// Plans the request, then either answers at once or queues a Call for the instrumentation that
// serves the group. An empty Reply means that the answer comes later, through call.finish.
Server::Impl::Reply Server::Impl::Route(Connection& connection, const json& request) {
  json refusal;
  auto model = Model(NumberField(request, "component"), &refusal);
  if (!model) return refusal;
  auto component = static_cast<std::int32_t>(NumberField(request, "component"));
  Plan plan = PlanRequest(model, request);
  ManagerWants wants = WantsOf(request);
  if (!plan.to_ci) {
    CompactValues(&plan.reply, wants.raw);
    return plan.reply;
  }
  // Looked up only now, because the plan names the group; requests that the plan answers itself
  // work with no instrumentation registered.
  Instrumentation* ci = InstrumentationFor(component, plan.group_id);
  if (ci == nullptr) {
    return Status(kStatusNotRegistered, "no instrumentation is registered for group " +
                                            std::to_string(plan.group_id) + " of component " +
                                            std::to_string(component));
  }
  Call call;
  call.manager = connection.id;
  call.request_id = request.contains("id") ? request["id"] : json();
  call.exchange = std::move(plan.exchange);
  call.max_rows = plan.max_rows;
  call.walk = request.value("op", std::string()) == "table";
  // The walk's earlier parts go out as soon as the answer is there; the last is the reply.
  call.finish = [this, manager = connection.id, request_id = call.request_id, wants,
                 finish = std::move(plan.finish)](CiAnswer& answer) {
    if (!wants.stream || answer.rows.size() <= kRowsPerPart) {
      Finished done = finish(answer, request_id, wants.raw);
      // A non-empty line is returned as it is; compacting and cutting into parts apply only to a
      // JSON reply.
      if (!done.line.empty()) return done;
      CompactValues(&done.reply, wants.raw);
      if (wants.stream) done.reply = std::move(Parts(std::move(done.reply)).back());
      return done;
    }
    // Each part is made from its own rows and sent before the next is made, so the daemon
    // never holds a whole walk in its managers' form.
    CiAnswer part;
    part.instrumentation = answer.instrumentation;
    // With 130 rows the parts are 0-64, 64-128 and 128-130. With 128 rows the second part already
    // reaches the end, so no empty part follows.
    for (std::size_t begin = 0;; begin += kRowsPerPart) {
      std::size_t end = std::min(answer.rows.size(), begin + kRowsPerPart);
      // Moves the rows out but leaves answer.rows at its size, so the comparisons with the end
      // stay right.
      part.rows.assign(
          std::make_move_iterator(answer.rows.begin() + static_cast<std::ptrdiff_t>(begin)),
          std::make_move_iterator(answer.rows.begin() + static_cast<std::ptrdiff_t>(end)));
      // Earlier parts say 0; the answer's real status goes with the last, so an error that
      // followed some rows is reported after them.
      part.status = end == answer.rows.size() ? answer.status : 0;
      json reply = std::move(finish(part, request_id, wants.raw).reply);
      CompactValues(&reply, wants.raw);
      // The last part is returned, not sent here, and has no "more"; that is how the manager knows
      // the walk is over.
      if (end == answer.rows.size()) return Finished{std::move(reply), {}};
      reply["more"] = true;
      ReplyTo(manager, request_id, std::move(reply));
    }
  };
  if (wants.binary && request.value("op", std::string()) == "table") {
    call.stream = std::make_shared<TableStream>(model, model->FindGroup(plan.group_id), wants.raw);
  }
  // Set before the call is queued, so time spent waiting behind other calls counts against the
  // timeout too.
  call.deadline = Clock::now() + options.ci_timeout;
  ci->queue.push_back(std::move(call));
  // Counted on the manager's connection because this request is still unanswered when Route
  // returns.
  ++connection.calls;
  // Given the instrumentation and not this call: others may stand ahead of it in the queue.
  SendNext(*ci);
  return std::nullopt;
}

}  // namespace sl::dmisl
