// Every request a peer may send, by its "op", and the one place a request line is turned
// into a reply.
#include <string_view>
#include <unordered_map>

#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;
using Impl = Server::Impl;

const std::unordered_map<std::string_view, Impl::Handler>& Handlers() {
  static const std::unordered_map<std::string_view, Impl::Handler> table = {
      // Managers.
      {"register_mgmt", &Impl::RegisterMgmt},
      {"unregister_mgmt", &Impl::UnregisterMgmt},
      {"find_component", &Impl::FindComponent},
      {"install", &Impl::Install},
      {"uninstall", &Impl::Uninstall},
      {"components", &Impl::ListComponents},
      {"component", &Impl::DescribeComponent},
      {"get", &Impl::Route},
      {"row", &Impl::Route},
      {"table", &Impl::Route},
      {"set", &Impl::Route},
      {"reserve", &Impl::Route},
      {"release", &Impl::Route},
      // Instrumentations.
      {"register_ci", &Impl::RegisterCi},
      {"unregister_ci", &Impl::UnregisterCi},
      {"exchange_reply", &Impl::TakeExchangeReply},
      // Events.
      {"indicate", &Impl::Indicate},
      {"events", &Impl::ListEvents},
      {"subscribe", &Impl::Subscribe},
  };
  return table;
}

}  // namespace

json Status(std::uint32_t status, const std::string& error) {
  json reply = {{"status", status}};
  if (!error.empty()) reply["error"] = error;
  return reply;
}

void Server::Impl::Handle(Connection& connection, const std::string& line) {
  json request = json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    Send(connection, Status(kStatusIllFormed, "a request is one JSON object per line"));
    return;
  }
  std::string op = request.value("op", std::string());
  Reply reply;
  try {
    auto handler = Handlers().find(op);
    if (handler == Handlers().end()) {
      reply = Status(kStatusIllegalCommand, "unknown request \"" + op + "\"");
    } else {
      reply = (this->*handler->second)(connection, request);
    }
  } catch (const json::exception& error) {
    // A field of the wrong JSON type: the request is refused, the daemon goes on.
    reply = Status(kStatusIllFormed, error.what());
  }
  if (!reply) return;
  if (request.contains("id")) (*reply)["id"] = request["id"];
  Send(connection, *reply);
}

}  // namespace sl::dmisl
