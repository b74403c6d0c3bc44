// The Service Layer's side of the link to component instrumentations: registration, one
// exchange at a time per instrumentation, answers and time-outs.
#include <cstdio>
#include <exception>
#include <limits>

#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {

using nlohmann::json;

Instrumentation* Server::Impl::InstrumentationFor(std::int32_t component, std::int32_t group) {
  for (auto& [handle, ci] : instrumentations) {
    if (ci.component == component && ci.groups.count(group)) return &ci;
  }
  return nullptr;
}

Server::Impl::Reply Server::Impl::RegisterCi(Connection& connection, const json& request) {
  json refusal;
  auto model = Model(NumberField(request, "component"), &refusal);
  if (!model) return refusal;
  auto component = static_cast<std::int32_t>(NumberField(request, "component"));
  std::set<std::int32_t> groups;
  for (const json& group : request.value("groups", json::array())) {
    // Every entry is a 32-bit unsigned id (the request table saw to it).
    auto id = group.get<std::uint32_t>();
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        model->FindGroup(static_cast<std::int32_t>(id)) == nullptr) {
      return Status(kStatusGroupNotFound,
                    "component " + std::to_string(component) + " has no group " + group.dump());
    }
    groups.insert(static_cast<std::int32_t>(id));
  }
  // The newest registration of a group serves it.
  for (auto& [handle, other] : instrumentations) {
    if (other.component != component) continue;
    for (std::int32_t group : groups) other.groups.erase(group);
  }
  Instrumentation ci;
  ci.handle = next_ci_handle++;
  ci.connection = connection.id;
  ci.component = component;
  ci.groups = std::move(groups);
  std::fprintf(stderr, "dmisl: instrumentation %u registered for component %d\n", ci.handle,
               component);
  json reply = Status(0);
  reply["ci_handle"] = ci.handle;
  instrumentations[ci.handle] = std::move(ci);
  return reply;
}

Server::Impl::Reply Server::Impl::UnregisterCi(Connection&, const json& request) {
  auto handle = static_cast<std::uint32_t>(NumberField(request, "ci_handle"));
  if (!instrumentations.count(handle)) {
    return Status(kStatusIllegalHandle, "no instrumentation has handle " + std::to_string(handle));
  }
  DropInstrumentation(handle, "was unregistered");
  return Status(0);
}

void Server::Impl::DropInstrumentation(std::uint32_t handle, const char* why) {
  auto found = instrumentations.find(handle);
  if (found == instrumentations.end()) return;
  Instrumentation& ci = found->second;
  std::string error =
      "the instrumentation of component " + std::to_string(ci.component) + " " + why;
  if (ci.in_flight && !ci.in_flight_answered) {
    ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, Status(kStatusNotRegistered, error));
  }
  for (Call& call : ci.queue) {
    ReplyTo(call.manager, call.request_id, Status(kStatusNotRegistered, error));
  }
  std::fprintf(stderr, "dmisl: instrumentation %u %s\n", handle, why);
  instrumentations.erase(found);
}

void Server::Impl::SendNext(Instrumentation& ci) {
  if (ci.in_flight || ci.queue.empty()) return;
  auto connection = connections.find(ci.connection);
  if (connection == connections.end()) return;
  ci.in_flight = std::move(ci.queue.front());
  ci.queue.pop_front();
  ci.in_flight_answered = false;
  ci.in_flight_xid = next_xid++;
  json exchange = ci.in_flight->exchange;
  exchange["op"] = "exchange";
  exchange["xid"] = ci.in_flight_xid;
  Send(connection->second, exchange);
}

Server::Impl::Reply Server::Impl::TakeExchangeReply(Connection& connection, const json& message) {
  for (auto& [handle, ci] : instrumentations) {
    if (ci.connection != connection.id || !ci.in_flight) continue;
    if (NumberField(message, "xid") != ci.in_flight_xid) continue;
    if (!ci.in_flight_answered) {
      json reply;
      try {
        reply = ci.in_flight->finish(message);
      } catch (const std::exception& error) {
        // A malformed answer fails this request only; the instrumentation stays usable.
        reply = Status(kStatusIllFormed,
                       std::string("the instrumentation's answer is malformed: ") + error.what());
      }
      ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, std::move(reply));
    }
    ci.in_flight.reset();
    SendNext(ci);
    break;
  }
  return std::nullopt;
}

void Server::Impl::ExpireCalls() {
  auto now = Clock::now();
  for (auto& [handle, ci] : instrumentations) {
    std::string error = "the instrumentation of component " + std::to_string(ci.component) +
                        " did not answer within " + std::to_string(options.ci_timeout.count()) +
                        " ms";
    if (ci.in_flight && !ci.in_flight_answered && ci.in_flight->deadline <= now) {
      ci.in_flight_answered = true;
      ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, Status(kStatusCiTimeout, error));
    }
    while (!ci.queue.empty() && ci.queue.front().deadline <= now) {
      ReplyTo(ci.queue.front().manager, ci.queue.front().request_id,
              Status(kStatusCiTimeout, error));
      ci.queue.pop_front();
    }
  }
}

std::optional<Clock::time_point> Server::Impl::NextDeadline() {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point deadline) {
    if (!next || deadline < *next) next = deadline;
  };
  for (auto& [handle, ci] : instrumentations) {
    if (ci.in_flight && !ci.in_flight_answered) consider(ci.in_flight->deadline);
    if (!ci.queue.empty()) consider(ci.queue.front().deadline);
  }
  return next;
}

}  // namespace sl::dmisl
