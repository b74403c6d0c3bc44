// The Redfish resources of the service itself: the service root, the OData service document,
// the session service and its sessions, the manager (dmiweb), and the event service with its
// subscriptions.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/sessions.h"
#include "tools/dmiweb/subscriptions.h"

namespace dmiweb::redfish {

// The Redfish version the service follows, as its root reports it.
inline constexpr const char* kRedfishVersion = "1.15.0";

struct ServiceFacts {
  std::string uuid;     // the service's, stable per host
  std::string version;  // dmiweb's
};

json ServiceRoot(const ServiceFacts& facts);
json ODataDocument();
json SessionService(std::chrono::seconds timeout);
json Sessions(const std::vector<SessionInfo>& sessions);
json Session(const SessionInfo& session);
std::string SessionPath(std::int32_t id);
json Managers();
json Manager(const ServiceFacts& facts);
json EventService();
json EventSubscriptions(const std::vector<Subscription>& subscriptions);
json EventSubscription(const Subscription& subscription);
std::string SubscriptionPath(std::int32_t id);

}  // namespace dmiweb::redfish
