/*
 * Builds the JSON bodies of the service's own resources, each from nothing but its arguments and
 * constants, so the functions share no state and may run on several threads at once. The path
 * functions are the one source of a session's or subscription's address: its own @odata.id and its
 * entry in the collection both come from them, so the two agree. Collections carry links only, and
 * the details are in the single resource.
 */
#include "tools/dmiweb/redfish_service.h"

#include <ctime>

namespace dmiweb::redfish {
namespace {

// The route table in server.cc spells these paths out again, so a change here needs the same
// change there, or the links lead nowhere.
constexpr const char* kSessionsPath = "/redfish/v1/SessionService/Sessions";
constexpr const char* kSubscriptionsPath = "/redfish/v1/EventService/Subscriptions";
constexpr const char* kManagerPath = "/redfish/v1/Managers/1";

// ISO 8601 UTC, to the second.
std::string Time(std::int64_t time_ms) {
  // Whole seconds, the rest cut off: 1999 ms gives 1970-01-01T00:00:01Z.
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Room for any input: 64-bit milliseconds reach years of nine digits, about 26 characters with a
  // sign.
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// Served without a login, so whatever is added here can be read by anyone who reaches the port.
// Links.Sessions tells a client where to post its login.
json ServiceRoot(const ServiceFacts& facts) {
  return {{"@odata.id", "/redfish/v1"},
          {"@odata.type", "#ServiceRoot.v1_5_0.ServiceRoot"},
          {"Id", "RootService"},
          {"Name", "NtOrsa dmiweb"},
          {"RedfishVersion", kRedfishVersion},
          {"UUID", facts.uuid},
          {"Product", "NtOrsa dmiweb"},
          {"Vendor", "NtOrsa"},
          {"Systems", Link("/redfish/v1/Systems")},
          {"Chassis", Link("/redfish/v1/Chassis")},
          {"Managers", Link("/redfish/v1/Managers")},
          {"SessionService", Link("/redfish/v1/SessionService")},
          {"EventService", Link("/redfish/v1/EventService")},
          {"Links", {{"Sessions", Link(kSessionsPath)}}}};
}

json ODataDocument() {
  json services = json::array();
  // Each name is also the last segment of its URL, which works only for resources directly under
  // /redfish/v1/. Sessions lies deeper and is added below with its full path.
  for (const char* name : {"Systems", "Chassis", "Managers", "SessionService", "EventService"}) {
    services.push_back(
        {{"name", name}, {"kind", "Singleton"}, {"url", std::string("/redfish/v1/") + name}});
  }
  services.insert(services.begin(),
                  {{"name", "Service"}, {"kind", "Singleton"}, {"url", "/redfish/v1/"}});
  services.push_back({{"name", "Sessions"}, {"kind", "Singleton"}, {"url", kSessionsPath}});
  return {{"@odata.context", "/redfish/v1/$metadata"}, {"value", services}};
}

// SessionTimeout is a plain number of seconds, 1800 with the default settings.
json SessionService(std::chrono::seconds timeout) {
  return {{"@odata.id", "/redfish/v1/SessionService"},
          {"@odata.type", "#SessionService.v1_0_0.SessionService"},
          {"Id", "SessionService"},
          {"Name", "Session Service"},
          {"ServiceEnabled", true},
          {"SessionTimeout", timeout.count()},
          {"Sessions", Link(kSessionsPath)}};
}

// Plain decimal without padding, the form ParseId in server.cc reads back: 7 gives .../Sessions/7.
std::string SessionPath(std::int32_t id) {
  return std::string(kSessionsPath) + "/" + std::to_string(id);
}

json Sessions(const std::vector<SessionInfo>& sessions) {
  // Starts as an array, so that no sessions gives an empty list; a default json would be null.
  json members = json::array();
  for (const SessionInfo& session : sessions) members.push_back(Link(SessionPath(session.id)));
  return Collection(kSessionsPath, "SessionCollection", "Sessions", std::move(members));
}

// The numeric id goes out as a string, as Redfish ids are, and the creation time loses its
// milliseconds.
json Session(const SessionInfo& session) {
  return {{"@odata.id", SessionPath(session.id)},
          {"@odata.type", "#Session.v1_4_0.Session"},
          {"Id", std::to_string(session.id)},
          {"Name", "Session " + std::to_string(session.id)},
          {"UserName", session.user},
          // Redfish has the password of a session read as null, always.
          {"Password", nullptr},
          {"SessionType", "Redfish"},
          {"CreatedTime", Time(session.created_ms)}};
}

json Managers() {
  return Collection("/redfish/v1/Managers", "ManagerCollection", "Managers",
                    json::array({Link(kManagerPath)}));
}

// The one manager is dmiweb itself, so its UUID is also that of the service entry point and equals
// the root's. Status is a constant and says nothing about the state of the devices.
json Manager(const ServiceFacts& facts) {
  return {{"@odata.id", kManagerPath},
          {"@odata.type", "#Manager.v1_4_0.Manager"},
          {"Id", "1"},
          {"Name", "dmiweb"},
          {"ManagerType", "Service"},
          {"Model", "NtOrsa dmiweb"},
          {"FirmwareVersion", facts.version},
          {"UUID", facts.uuid},
          {"ServiceEntryPointUUID", facts.uuid},
          {"Status", {{"State", "Enabled"}, {"Health", "OK"}}},
          {"Links",
           {{"ManagerForServers", json::array({Link("/redfish/v1/Systems/1")})},
            {"ManagerForChassis", json::array({Link("/redfish/v1/Chassis/1")})}}}};
}

// ServerSentEventUri is a bare string where Subscriptions is a link object. It has to equal the
// stream's path in the route table.
json EventService() {
  return {{"@odata.id", "/redfish/v1/EventService"},
          {"@odata.type", "#EventService.v1_7_0.EventService"},
          {"Id", "EventService"},
          {"Name", "Event Service"},
          {"ServiceEnabled", true},
          {"ServerSentEventUri", "/redfish/v1/EventService/SSE"},
          {"EventFormatTypes", json::array({"Event"})},
          {"Subscriptions", Link(kSubscriptionsPath)}};
}

std::string SubscriptionPath(std::int32_t id) {
  return std::string(kSubscriptionsPath) + "/" + std::to_string(id);
}

json EventSubscriptions(const std::vector<Subscription>& subscriptions) {
  json members = json::array();
  for (const Subscription& subscription : subscriptions) {
    members.push_back(Link(SubscriptionPath(subscription.id)));
  }
  return Collection(kSubscriptionsPath, "EventDestinationCollection", "Event Subscriptions",
                    std::move(members));
}

// Destination and Context come from the subscription; the protocol, type and format are the same
// for all of them.
json EventSubscription(const Subscription& subscription) {
  return {{"@odata.id", SubscriptionPath(subscription.id)},
          {"@odata.type", "#EventDestination.v1_4_0.EventDestination"},
          {"Id", std::to_string(subscription.id)},
          {"Name", "Event Subscription " + std::to_string(subscription.id)},
          {"Destination", subscription.destination},
          {"Context", subscription.context},
          {"Protocol", "Redfish"},
          {"SubscriptionType", "RedfishEvent"},
          {"EventFormatType", "Event"}};
}

}  // namespace dmiweb::redfish
