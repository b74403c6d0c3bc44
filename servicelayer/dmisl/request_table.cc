// Every request a peer may send, by its "op", with the fields it reads, and the one place a
// request line is turned into a reply.
#include <cstdio>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logging/log.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;
using Impl = Server::Impl;
using K = FieldKind;

// Pairs a handler with the fields checked before it runs. Only listed fields are checked, so a
// handler that starts to read a new field needs it added to its entry.
struct Operation {
  Impl::Handler handler;
  std::vector<FieldRule> fields;
};

// Shared by the six operations that go to Route, so a field is checked even where the operation
// has no use for it: a table request with a bad mode is refused.
const std::vector<FieldRule> kAddressed = {{"component", K::kId},
                                           {"group", K::kId},
                                           {"attribute", K::kId},
                                           {"key", K::kKeys},
                                           {"mode", K::kRowMode},
                                           {"value", K::kScalar}};

const std::unordered_map<std::string_view, Operation>& Operations() {
  static const std::unordered_map<std::string_view, Operation> table = {
      // Managers.
      {"register_mgmt", {&Impl::RegisterMgmt, {}}},
      {"unregister_mgmt", {&Impl::UnregisterMgmt, {{"handle", K::kId}}}},
      {"find_component", {&Impl::FindComponent, {{"class", K::kText}}}},
      {"install",
       {&Impl::Install,
        {{"windows_path", K::kText}, {"mif_hex", K::kText}, {"source", K::kText}}}},
      {"uninstall", {&Impl::Uninstall, {{"component", K::kId}}}},
      {"components", {&Impl::ListComponents, {}}},
      {"component", {&Impl::DescribeComponent, {{"component", K::kId}}}},
      {"group", {&Impl::DescribeGroup, {{"component", K::kId}, {"group", K::kId}}}},
      {"get", {&Impl::Route, kAddressed}},
      {"row", {&Impl::Route, kAddressed}},
      {"table", {&Impl::Route, kAddressed}},
      {"set", {&Impl::Route, kAddressed}},
      {"reserve", {&Impl::Route, kAddressed}},
      {"release", {&Impl::Route, kAddressed}},
      // Instrumentations.
      {"register_ci", {&Impl::RegisterCi, {{"component", K::kId}, {"groups", K::kIdList}, {"link", K::kText}}}},
      {"unregister_ci", {&Impl::UnregisterCi, {{"ci_handle", K::kId}}}},
      // Events.
      {"indicate", {&Impl::Indicate, {{"raw", K::kText}, {"origin", K::kText}}}},
      {"events", {&Impl::ListEvents, {{"from", K::kSequence}, {"limit", K::kEventLimit}}}},
      {"subscribe", {&Impl::Subscribe, {}}},
      {"lost", {&Impl::ReportLost, {{"sender", K::kText}}}},
  };
  return table;
}

// Checked apart from the operation's own fields, and the id first, because later replies echo it.
const std::vector<FieldRule> kRequestId = {{"id", K::kRequestId}};
const std::vector<FieldRule> kOp = {{"op", K::kText}};

}  // namespace

// An empty error leaves that member out, so the reply is the bare status.
json Status(std::uint32_t status, const std::string& error) {
  json reply = {{"status", status}};
  if (!error.empty()) reply["error"] = error;
  return reply;
}

void Server::Impl::Handle(Connection& connection, const std::string& line) {
  if (NestsDeeperThan(line, kMaxRequestDepth)) {
    Send(connection, Status(kStatusIllFormed, "a request nests deeper than " +
                                                  std::to_string(kMaxRequestDepth) + " levels"));
    return;
  }
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    Send(connection, Status(kStatusIllFormed, "a request is one JSON object per line"));
    return;
  }
  if (auto refusal = FieldRefusal(request, kRequestId)) {
    Send(connection, Status(kStatusIllFormed, *refusal));
    return;
  }
  if (auto refusal = FieldRefusal(request, kOp)) {
    json reply = Status(kStatusIllFormed, *refusal);
    if (request.contains("id")) reply["id"] = request["id"];  // so the caller gets its answer
    Send(connection, reply);
    return;
  }
  Reply reply;
  try {
    std::string op = request.value("op", std::string());
    auto operation = Operations().find(op);
    if (operation == Operations().end()) {
      reply = Status(kStatusIllegalCommand, "unknown request \"" + op + "\"");
    } else if (auto refusal = FieldRefusal(request, operation->second.fields)) {
      reply = Status(kStatusIllFormed, op + ": " + *refusal);
    } else {
      reply = (this->*operation->second.handler)(connection, request);
    }
  } catch (const std::exception& error) {
    // Whatever one request meets, it is refused alone and the daemon goes on.
    ntorsa::log::ReportWarning("dmisl: a request of connection " + std::to_string(connection.id) +
                                   " failed: " + error.what(),
                               {{"CONNECTION", std::to_string(connection.id)}});
    reply = Status(kStatusIllFormed, error.what());
  }
  if (!reply) return;
  if (request.value("op", json()) == "indicate") {
    ntorsa::log::ReportWarning("dmisl: refused an indication of connection " +
                                   std::to_string(connection.id) + ": " +
                                   reply->value("error", std::string()),
                               {{"CONNECTION", std::to_string(connection.id)}});
  }
  if (request.contains("id")) (*reply)["id"] = request["id"];
  Send(connection, *reply);
}

}  // namespace sl::dmisl
