#include "tools/dmiweb/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmiweb/bounded_server.h"
#include "tools/dmiweb/connection_queue.h"
#include "tools/dmiweb/metrics.h"
#include "tools/dmiweb/name_uuid.h"
#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/redfish_schema.h"
#include "tools/dmiweb/redfish_service.h"
#include "tools/dmiweb/sessions.h"
#include "tools/dmiweb/subscriptions.h"
#include "tools/dmiweb/web_assets.h"

namespace dmiweb {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxEventsAnswered = 1000;
constexpr std::size_t kEventsOnThePage = 500;
constexpr std::chrono::seconds kStreamKeepAlive{15};
constexpr std::chrono::seconds kStreamLivenessCheck{1};

// The page may load its own scripts and styles and talk to this server, nothing else.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A path split at "/" with empty parts dropped: "/redfish/v1/Systems/" -> redfish, v1, Systems.
std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A resource id: decimal, 1 to 2^31-1, no sign, no leading zero.
std::optional<std::int32_t> ParseId(std::string_view text) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::int64_t> ParseCount(const std::string& text, std::int64_t low,
                                       std::int64_t high) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

void SendJson(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

void SendError(httplib::Response& response, int status, const std::string& code,
               const std::string& message) {
  SendJson(response, status, {{"error", {{"code", "Base.1.8." + code}, {"message", message}}}});
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::string CheckSettings(const ServerSettings& settings) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, settings.address.c_str(), &v4) != 1 &&
      ::inet_pton(AF_INET6, settings.address.c_str(), &v6) != 1) {
    return "the listening address is a numeric IPv4 or IPv6 address: " + settings.address;
  }
  if (!IsLoopbackAddress(settings.address) && !settings.allow_remote) {
    return settings.address +
           " is not a loopback address: other hosts could connect; give --allow-remote to "
           "listen there";
  }
  if (settings.port < 0 || settings.port > 65535) return "the port is 0 to 65535";
  if (settings.tls_certificate.empty() != settings.tls_key.empty()) {
    return "TLS needs both a certificate and its key";
  }
  if (settings.threads < 2 || settings.threads > 256) return "the threads are 2 to 256";
  if (settings.max_streams < 1 || settings.max_streams >= settings.threads) {
    return "the live streams are at least 1 and fewer than the threads";
  }
  if (settings.max_queued < 1 || settings.max_queued > 4096) {
    return "the queued connections are 1 to 4096";
  }
  if (settings.session_timeout_seconds < 30 || settings.session_timeout_seconds > 86400) {
    return "the session timeout is 30 to 86400 seconds";
  }
  if (settings.max_sessions < 1 || settings.max_sessions > 1024)
    return "the sessions are 1 to 1024";
  if (settings.max_subscriptions < 0 || settings.max_subscriptions > 64) {
    return "the event subscriptions are 0 to 64";
  }
  if (settings.login_rights == Rights::kNone) return "logins may read, or read and set";
  return std::string();
}

namespace {

// Who may use a route: anyone, a read token, a write token.
enum class Access { kPublic, kRead, kWrite };

// One request as a route's handler sees it.
struct Call {
  const httplib::Request& request;
  httplib::Response& response;
  Rights rights;
  std::vector<std::int32_t> ids;  // the path's {id} parts, in order
  std::int32_t session = 0;       // the session the caller came with, if any
  std::chrono::steady_clock::time_point start;
};

}  // namespace

struct WebServer::Impl {
  using Handler = void (Impl::*)(Call&);
  // One row of the API: a method on a path pattern whose "{id}" parts match resource ids.
  struct Route {
    const char* method;
    const char* path;
    Access access;
    Handler handler;
    std::vector<std::string> parameters = {};  // the query parameters it takes
  };

  ServerSettings settings;
  TokenFile* tokens;
  SnapshotStore* store;
  EventFeed* feed;
  ControlSetter setter;
  HistoryReader history;
  std::unique_ptr<httplib::Server> http;
  std::atomic<int> streams{0};
  std::unique_ptr<SessionTable> sessions;
  std::unique_ptr<dmiweb::Subscriptions> subscriptions;
  redfish::ServiceFacts facts;

  // The API, as the README's table has it.
  static const std::vector<Route>& Routes() {
    static const std::vector<Route> routes = {
        {"GET", "/metrics", Access::kRead, &Impl::Metrics},
        {"GET", "/dmiweb/overview", Access::kRead, &Impl::Overview},
        // What a client needs before it logs in.
        {"GET", "/redfish", Access::kPublic, &Impl::Versions},
        {"GET", "/redfish/v1", Access::kPublic, &Impl::ServiceRoot},
        {"GET", "/redfish/v1/odata", Access::kPublic, &Impl::OData},
        {"GET", "/redfish/v1/$metadata", Access::kPublic, &Impl::Metadata},
        {"GET", redfish::kOemSchemaPath, Access::kPublic, &Impl::OemSchema},
        {"POST", "/redfish/v1/SessionService/Sessions", Access::kPublic, &Impl::Login},
        {"GET", "/redfish/v1/SessionService", Access::kRead, &Impl::SessionServiceRoot},
        {"GET", "/redfish/v1/SessionService/Sessions", Access::kRead, &Impl::SessionList},
        {"GET", "/redfish/v1/SessionService/Sessions/{id}", Access::kRead, &Impl::SessionOne},
        {"DELETE", "/redfish/v1/SessionService/Sessions/{id}", Access::kRead, &Impl::Logout},
        {"GET", "/redfish/v1/Systems", Access::kRead, &Impl::Systems},
        {"GET", "/redfish/v1/Systems/1", Access::kRead, &Impl::System},
        {"GET", "/redfish/v1/Systems/1/Storage", Access::kRead, &Impl::StorageCollection},
        {"GET", "/redfish/v1/Systems/1/Storage/{id}", Access::kRead, &Impl::Storage},
        {"GET", "/redfish/v1/Systems/1/Storage/{id}/Controllers", Access::kRead,
         &Impl::Controllers},
        {"GET", "/redfish/v1/Systems/1/Storage/{id}/Controllers/{id}", Access::kRead,
         &Impl::Controller},
        // The drive's place before it moved under the chassis, kept as another name of it.
        {"GET", "/redfish/v1/Systems/1/Storage/{id}/Drives/{id}", Access::kRead,
         &Impl::StorageDrive},
        {"PATCH", "/redfish/v1/Systems/1/Storage/{id}/Drives/{id}", Access::kWrite,
         &Impl::PatchStorageDrive},
        {"GET", "/redfish/v1/Chassis", Access::kRead, &Impl::ChassisCollection},
        {"GET", "/redfish/v1/Chassis/1", Access::kRead, &Impl::Chassis},
        {"GET", "/redfish/v1/Chassis/1/Drives", Access::kRead, &Impl::ChassisDrives},
        {"GET", "/redfish/v1/Chassis/1/Drives/{id}", Access::kRead, &Impl::Drive},
        {"PATCH", "/redfish/v1/Chassis/1/Drives/{id}", Access::kWrite, &Impl::PatchDrive},
        {"GET", "/redfish/v1/Managers", Access::kRead, &Impl::Managers},
        {"GET", "/redfish/v1/Managers/1", Access::kRead, &Impl::ManagerOne},
        {"GET", "/redfish/v1/EventService", Access::kRead, &Impl::EventService},
        {"GET", "/redfish/v1/EventService/Subscriptions", Access::kRead, &Impl::SubscriptionList},
        {"POST", "/redfish/v1/EventService/Subscriptions", Access::kWrite, &Impl::Subscribe},
        {"GET", "/redfish/v1/EventService/Subscriptions/{id}", Access::kRead,
         &Impl::SubscriptionOne},
        {"DELETE", "/redfish/v1/EventService/Subscriptions/{id}", Access::kWrite,
         &Impl::Unsubscribe},
        {"GET", "/redfish/v1/EventService/Events", Access::kRead, &Impl::Events, {"from", "limit"}},
        {"GET", "/redfish/v1/EventService/SSE", Access::kRead, &Impl::Stream},
    };
    return routes;
  }

  // Finds the route of the request's method and path and runs it with the caller's rights:
  // 401 without them (for every path but the public ones, so nothing is told to strangers),
  // 404 for a path no route has, 405 with the methods it has, 403 for a set with a read token.
  void Dispatch(const std::string& method, const httplib::Request& request,
                httplib::Response& response) {
    auto start = std::chrono::steady_clock::now();
    auto parts = Parts(request.path);
    const Route* found = nullptr;
    std::vector<std::int32_t> ids;
    std::set<std::string> allowed;
    for (const Route& route : Routes()) {
      std::vector<std::int32_t> route_ids;
      if (!Matches(route.path, parts, &route_ids)) continue;
      allowed.insert(route.method);
      if (route.method == method) {
        found = &route;
        ids = std::move(route_ids);
      }
    }
    Call call{request, response, Rights::kNone, std::move(ids), 0, start};
    response.set_header("Cache-Control", "no-store");
    if (request.path.rfind("/redfish", 0) == 0) response.set_header("OData-Version", "4.0");
    if (!found || found->access != Access::kPublic) {
      if (!Authorize(request, response, &call)) return;
    }
    if (allowed.empty()) return NotFound(response);
    if (allowed.count("GET")) allowed.insert("HEAD");
    std::string allow;
    for (const std::string& name : allowed) allow += (allow.empty() ? "" : ", ") + name;
    response.set_header("Allow", allow);
    if (!found)
      return SendError(response, 405, "ActionNotSupported", method + " is not served here");
    if (found->access == Access::kWrite && call.rights != Rights::kWrite) {
      return SendError(response, 403, "InsufficientPrivilege", "these credentials may only read");
    }
    if (!OnlyParameters(request, response, found->parameters)) return;
    (this->*found->handler)(call);
  }

  // Whether the path's parts fit the pattern; the parts at its "{id}"s go to *ids.
  static bool Matches(std::string_view pattern, const std::vector<std::string_view>& parts,
                      std::vector<std::int32_t>* ids) {
    auto wanted = Parts(pattern);
    if (wanted.size() != parts.size()) return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (wanted[i] == "{id}") {
        auto id = ParseId(parts[i]);
        if (!id) return false;
        ids->push_back(*id);
      } else if (wanted[i] != parts[i]) {
        return false;
      }
    }
    return true;
  }

  // The caller's rights, from a session's X-Auth-Token, a bearer token or, where allowed, Basic
  // authentication with a token as the password; answers 401 when it has none.
  bool Authorize(const httplib::Request& request, httplib::Response& response, Call* call) {
    std::string session_token = request.get_header_value("X-Auth-Token");
    std::string authorization = request.get_header_value("Authorization");
    if (!session_token.empty()) {
      if (auto session = sessions->Find(session_token)) {
        // A session ends with the token it was opened with.
        Rights now = std::min(session->rights, tokens->RightsOfDigest(session->login));
        if (now == Rights::kNone) sessions->Close(session->id);
        call->rights = now;
        call->session = session->id;
      }
    } else if (authorization.rfind("Basic ", 0) == 0) {
      if (settings.basic_auth) call->rights = BasicRights(authorization.substr(6));
    } else {
      call->rights = tokens->Authorize(authorization);
    }
    if (call->rights != Rights::kNone) return true;
    response.set_header("WWW-Authenticate", settings.basic_auth
                                                ? "Bearer realm=\"dmiweb\", Basic realm=\"dmiweb\""
                                                : "Bearer realm=\"dmiweb\"");
    SendError(response, 401, "NoValidSession",
              "a bearer token, a session's X-Auth-Token" +
                  std::string(settings.basic_auth ? " or Basic credentials" : "") + " is needed");
    return false;
  }

  // The rights of "user:token" in base64; none for anything else.
  Rights BasicRights(const std::string& encoded) {
    if (encoded.empty() || encoded.size() > 1024 || encoded.size() % 4 != 0) return Rights::kNone;
    std::string decoded(encoded.size() / 4 * 3 + 1, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                 reinterpret_cast<const unsigned char*>(encoded.data()),
                                 static_cast<int>(encoded.size()));
    if (length < 0) return Rights::kNone;
    // EVP_DecodeBlock counts the padding's bytes too.
    std::size_t padding = encoded.size() - encoded.find_last_not_of('=') - 1;
    decoded.resize(static_cast<std::size_t>(length) - std::min<std::size_t>(padding, 2));
    std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return Rights::kNone;
    return std::min(tokens->AuthorizeToken(std::string_view(decoded).substr(colon + 1)),
                    settings.login_rights);
  }

  // Refuses query parameters the resource does not take.
  static bool OnlyParameters(const httplib::Request& request, httplib::Response& response,
                             const std::vector<std::string>& allowed) {
    for (const auto& [name, value] : request.params) {
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        SendError(response, 400, "QueryNotSupported", "unknown query parameter " + name);
        return false;
      }
      if (request.params.count(name) > 1) {
        SendError(response, 400, "QueryParameterValueFormatError", name + " is given twice");
        return false;
      }
    }
    return true;
  }

  // The picture to answer from, waiting a bounded time for a walk that an event asked for;
  // a set waits for the walk that shows it.
  std::shared_ptr<const Snapshot> Picture(httplib::Response& response, bool for_set = false) {
    Error error;
    std::shared_ptr<const Snapshot> snapshot;
    if (for_set) {
      snapshot = store->Current(&error);
    } else {
      SnapshotStore::Reading reading = store->Read();
      if (reading.up) snapshot = reading.snapshot;
      error = reading.error;
    }
    if (!snapshot) {
      // No answer rather than an old one passed off as current.
      response.set_header("Retry-After", "1");
      SendError(response, 503, "ServiceTemporarilyUnavailable",
                "the component cannot be read now: " + error.Text());
    }
    return snapshot;
  }

  void Versions(Call& call) { SendJson(call.response, 200, {{"v1", "/redfish/v1/"}}); }
  void ServiceRoot(Call& call) { SendJson(call.response, 200, redfish::ServiceRoot(facts)); }
  void OData(Call& call) { SendJson(call.response, 200, redfish::ODataDocument()); }
  void Metadata(Call& call) {
    call.response.set_content(redfish::MetadataDocument(), "application/xml");
  }
  void OemSchema(Call& call) {
    call.response.set_content(redfish::OemSchemaDocument(), "application/xml");
  }
  void Systems(Call& call) { SendJson(call.response, 200, redfish::Systems()); }
  void ChassisCollection(Call& call) { SendJson(call.response, 200, redfish::ChassisCollection()); }
  void Managers(Call& call) { SendJson(call.response, 200, redfish::Managers()); }
  void ManagerOne(Call& call) { SendJson(call.response, 200, redfish::Manager(facts)); }
  void EventService(Call& call) { SendJson(call.response, 200, redfish::EventService()); }
  void SessionServiceRoot(Call& call) {
    SendJson(call.response, 200, redfish::SessionService(sessions->idle_timeout()));
  }
  void SessionList(Call& call) {
    SendJson(call.response, 200, redfish::Sessions(sessions->List()));
  }
  void SessionOne(Call& call) {
    auto session = sessions->Get(call.ids[0]);
    if (!session) return NotFound(call.response);
    SendJson(call.response, 200, redfish::Session(*session));
  }
  void SubscriptionList(Call& call) {
    SendJson(call.response, 200, redfish::EventSubscriptions(subscriptions->List()));
  }
  void SubscriptionOne(Call& call) {
    auto subscription = subscriptions->Get(call.ids[0]);
    if (!subscription) return NotFound(call.response);
    SendJson(call.response, 200, redfish::EventSubscription(*subscription));
  }
  void Unsubscribe(Call& call) {
    if (!subscriptions->Remove(call.ids[0])) return NotFound(call.response);
    call.response.status = 204;
  }

  // Ends a session: the caller's own, or any with write rights.
  void Logout(Call& call) {
    if (call.session != call.ids[0] && call.rights != Rights::kWrite) {
      return SendError(call.response, 403, "InsufficientPrivilege",
                       "only the session itself or a write token can end it");
    }
    if (!sessions->Close(call.ids[0])) return NotFound(call.response);
    call.response.status = 204;
  }

  // {"UserName": name, "Password": a dmiweb token}: a session with the token's rights, at
  // most those logins may have; its X-Auth-Token in the answer's header, this once.
  void Login(Call& call) {
    json body;
    if (!ParseJsonBody(call.request, call.response, &body)) return;
    for (const auto& [name, value] : body.items()) {
      if (name != "UserName" && name != "Password") {
        return SendError(call.response, 400, "PropertyUnknown", "unknown property " + name);
      }
    }
    const json& user = body["UserName"];
    const json& password = body["Password"];
    if (!user.is_string() || !password.is_string() || user.get<std::string>().empty() ||
        user.get<std::string>().size() > 64 ||
        user.get<std::string>().find_first_of("\r\n\t") != std::string::npos) {
      return SendError(call.response, 400, "PropertyMissing",
                       "UserName (1 to 64 characters) and Password are strings");
    }
    std::string secret = password.get<std::string>();
    Rights rights = std::min(tokens->AuthorizeToken(secret), settings.login_rights);
    if (rights == Rights::kNone) {
      return SendError(call.response, 401, "NoValidSession",
                       "the password is not a token of this service");
    }
    std::string token;
    auto session =
        sessions->Open(user.get<std::string>(), rights, TokenFile::Digest(secret), &token);
    if (!session) {
      return SendError(call.response, 503, "SessionLimitExceeded",
                       "as many sessions are open as may be; end one, or wait until one times out");
    }
    call.response.set_header("X-Auth-Token", token);
    call.response.set_header("Location", redfish::SessionPath(session->id));
    SendJson(call.response, 201, redfish::Session(*session));
  }

  // {"Destination": URL, "Protocol": "Redfish", "Context": text}: events POSTed there.
  void Subscribe(Call& call) {
    json body;
    if (!ParseJsonBody(call.request, call.response, &body)) return;
    static const std::map<std::string, std::string> kFixed = {{"Protocol", "Redfish"},
                                                              {"SubscriptionType", "RedfishEvent"},
                                                              {"EventFormatType", "Event"}};
    for (const auto& [name, value] : body.items()) {
      auto fixed = kFixed.find(name);
      if (fixed != kFixed.end() && value != fixed->second) {
        return SendError(call.response, 400, "PropertyValueNotInList",
                         name + " can only be " + fixed->second);
      }
      if (fixed == kFixed.end() && name != "Destination" && name != "Context") {
        return SendError(call.response, 400, "PropertyUnknown", "unknown property " + name);
      }
    }
    const json& destination = body["Destination"];
    const json& context = body.contains("Context") ? body["Context"] : json("");
    if (!destination.is_string() || body.value("Protocol", json()) != "Redfish" ||
        !context.is_string() || context.get<std::string>().size() > 256) {
      return SendError(call.response, 400, "PropertyMissing",
                       "Destination (a URL) and Protocol \"Redfish\" are needed; Context is "
                       "at most 256 characters");
    }
    std::string why;
    auto added = subscriptions->Add(destination, context, &why);
    if (!added) return SendError(call.response, 400, "PropertyValueNotInList", why);
    call.response.set_header("Location", redfish::SubscriptionPath(added->id));
    SendJson(call.response, 201, redfish::EventSubscription(*added));
  }

  // Whether the body is declared JSON and at most 4 KiB; false, answered, when not.
  static bool AcceptableBody(const httplib::Request& request, httplib::Response& response) {
    std::string type = request.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
      SendError(response, 415, "MalformedJSON", "send application/json");
      return false;
    }
    if (request.body.size() > kMaxBody) {
      SendError(response, 413, "MalformedJSON", "the body is too large");
      return false;
    }
    return true;
  }

  // A JSON object of at most 4 KiB; false, answered, for anything else.
  static bool ParseJsonBody(const httplib::Request& request, httplib::Response& response,
                            json* body) {
    if (!AcceptableBody(request, response)) return false;
    *body = json::parse(request.body, nullptr, false);
    if (!body->is_object()) {
      SendError(response, 400, "MalformedJSON", "the body is a JSON object");
      return false;
    }
    return true;
  }

  // Answers what `build` makes of the current picture; 404 when it names nothing.
  template <class Build>
  void FromPicture(Call& call, Build build) {
    auto snapshot = Picture(call.response);
    if (!snapshot) return;
    std::optional<json> body = build(*snapshot);
    if (!body) return NotFound(call.response);
    SendJson(call.response, 200, *body);
  }

  void Overview(Call& call) {
    FromPicture(call, [&](const Snapshot& snapshot) {
      return std::optional<json>(redfish::Overview(snapshot, feed->Newest(kEventsOnThePage),
                                                   call.rights == Rights::kWrite));
    });
  }
  void System(Call& call) {
    FromPicture(call, [](const Snapshot& s) { return std::optional<json>(redfish::System(s)); });
  }
  void StorageCollection(Call& call) {
    FromPicture(
        call, [](const Snapshot& s) { return std::optional<json>(redfish::StorageCollection(s)); });
  }
  void Storage(Call& call) {
    FromPicture(call, [&](const Snapshot& s) {
      return redfish::Storage(s, call.ids[0], settings.storage_controllers);
    });
  }
  void Controllers(Call& call) {
    FromPicture(call, [&](const Snapshot& s) { return redfish::Controllers(s, call.ids[0]); });
  }
  void Controller(Call& call) {
    FromPicture(
        call, [&](const Snapshot& s) { return redfish::Controller(s, call.ids[0], call.ids[1]); });
  }
  void Chassis(Call& call) {
    FromPicture(call, [](const Snapshot& s) { return std::optional<json>(redfish::Chassis(s)); });
  }
  void ChassisDrives(Call& call) {
    FromPicture(call,
                [](const Snapshot& s) { return std::optional<json>(redfish::ChassisDrives(s)); });
  }
  void Drive(Call& call) {
    FromPicture(call, [&](const Snapshot& s) { return redfish::Drive(s, call.ids[0]); });
  }
  void StorageDrive(Call& call) {
    FromPicture(call, [&](const Snapshot& s) {
      return redfish::StorageDrive(s, call.ids[0], call.ids[1]);
    });
  }

  void Metrics(Call& call) {
    call.response.set_content(Scrape(*store, *feed, call.start),
                              "text/plain; version=0.0.4; charset=utf-8");
  }

  void Events(Call& call) {
    const httplib::Request& request = call.request;
    std::int64_t limit = 100;
    if (request.has_param("limit")) {
      auto value = ParseCount(request.get_param_value("limit"), 1, kMaxEventsAnswered);
      if (!value) {
        return SendError(call.response, 400, "QueryParameterValueFormatError",
                         "limit is 1 to " + std::to_string(kMaxEventsAnswered));
      }
      limit = *value;
    }
    std::vector<EventRecord> events;
    std::string next_link;
    if (!request.has_param("from")) {
      events = feed->Newest(static_cast<std::size_t>(limit));
    } else {
      auto from = ParseCount(request.get_param_value("from"), 1, INT64_MAX);
      if (!from) {
        return SendError(call.response, 400, "QueryParameterValueFormatError",
                         "from is a sequence number, 1 or more");
      }
      if (!EventsFrom(call.response, *from, static_cast<std::size_t>(limit), &events)) return;
      // A full page going forward may have more after it.
      if (events.size() == static_cast<std::size_t>(limit) && events.back().sequence < INT64_MAX) {
        next_link =
            "/redfish/v1/EventService/Events?from=" + std::to_string(events.back().sequence + 1) +
            "&limit=" + std::to_string(limit);
      }
    }
    std::int64_t total = 0;
    for (const auto& [severity, count] : feed->Totals()) total += count;
    auto snapshot = store->Peek();
    SendJson(call.response, 200,
             redfish::EventCollection(snapshot.get(), events, total, next_link));
  }

  // The events from a sequence on: from the feed when it still keeps them, else from the
  // Service Layer's history. False, answered 503, when the history cannot be read.
  bool EventsFrom(httplib::Response& response, std::int64_t from, std::size_t limit,
                  std::vector<EventRecord>* events) {
    if (feed->Covers(from)) {
      *events = feed->Recent(from, limit);
      return true;
    }
    Error error;
    if (history(from, limit, events, &error)) return true;
    SendError(response, 503, "ServiceTemporarilyUnavailable",
              "the event history cannot be read: " + error.Text());
    return false;
  }

  void Stream(Call& call) {
    if (streams.fetch_add(1) >= settings.max_streams) {
      streams.fetch_sub(1);
      return SendError(call.response, 503, "ServiceTemporarilyUnavailable",
                       "too many live streams are open");
    }
    std::uint64_t after = feed->last_message();
    if (call.request.has_header("Last-Event-ID")) {
      auto id = ParseCount(call.request.get_header_value("Last-Event-ID"), 0, INT64_MAX);
      if (id && static_cast<std::uint64_t>(*id) <= after) after = static_cast<std::uint64_t>(*id);
    }
    auto cursor = std::make_shared<std::uint64_t>(after);
    auto greeted = std::make_shared<bool>(false);
    call.response.set_header("X-Accel-Buffering", "no");
    call.response.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, greeted](std::size_t, httplib::DataSink& sink) {
          if (!*greeted) {
            *greeted = true;
            auto snapshot = store->Peek();
            std::string out = "retry: 2000\nevent: Hello\ndata: " +
                              json{{"generation", snapshot ? snapshot->generation : 0}}.dump() +
                              "\n\n";
            return sink.write(out.data(), out.size());
          }
          return StreamNext(sink, cursor.get());
        },
        [this](bool) { streams.fetch_sub(1); });
  }

  // Writes the stream's next messages after *cursor, or a keep-alive comment when none came.
  // Waits in short slices and looks between them whether the client is still there, so a
  // closed page gives its stream back within a second or two, not at the next keep-alive.
  bool StreamNext(httplib::DataSink& sink, std::uint64_t* cursor) {
    auto keep_alive_at = std::chrono::steady_clock::now() + kStreamKeepAlive;
    std::vector<StreamMessage> messages;
    for (;;) {
      bool stopped = false;
      messages = feed->WaitAfter(*cursor, kStreamLivenessCheck, &stopped);
      if (stopped) {
        sink.done();
        return true;
      }
      if (!messages.empty()) break;
      if (!sink.is_writable()) return false;
      if (std::chrono::steady_clock::now() >= keep_alive_at) break;
    }
    std::string out = messages.empty() ? ": keep-alive\n\n" : "";
    for (const StreamMessage& message : messages) {
      out += "id: " + std::to_string(message.id) + "\nevent: " + message.type +
             "\ndata: " + message.data + "\n\n";
      *cursor = message.id;
    }
    return sink.write(out.data(), out.size());
  }

  using Sets = std::vector<std::pair<ComponentReader::Control, std::int64_t>>;

  // The sets a PATCH body asks for, in the order given; false, answered 400, for a body of
  // another shape or a value out of its range.
  static bool ParseControlBody(const httplib::Request& request, httplib::Response& response,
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
                   {"PollInterval", ComponentReader::Control::kInterval, 1, INT32_MAX,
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
        SendError(response, 400, "PropertyValueNotInList",
                  name + " is an integer, " + field->range);
        return false;
      }
      sets->emplace_back(field->control, value.get<std::int64_t>());
    }
    return true;
  }

  // Makes the sets in order; when the instrumentation refuses one, puts back what this
  // request already set, as the picture showed it before, and answers why.
  bool ApplySets(httplib::Response& response, const DeviceView& device, const Sets& sets) {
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

  void PatchDrive(Call& call) { SetControls(call, std::nullopt, call.ids[0]); }
  void PatchStorageDrive(Call& call) { SetControls(call, call.ids[0], call.ids[1]); }

  // A PATCH of a drive (under its Storage, when `storage` is given); answers the drive after.
  void SetControls(Call& call, std::optional<std::int32_t> storage, std::int32_t drive) {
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

  static void NotFound(httplib::Response& response) {
    SendError(response, 404, "ResourceMissingAtURI", "no such resource");
  }

  // The page's own files, which hold no data: it asks for a token and then uses the API.
  static bool Asset(const httplib::Request& request, httplib::Response& response) {
    // Both arms are views: a mixed conditional would make a temporary string and dangle.
    std::string_view path =
        request.path == "/" ? std::string_view("/index.html") : std::string_view(request.path);
    const WebAsset* asset = FindWebAsset(path);
    if (!asset) return false;
    response.set_header("Cache-Control", "no-cache");
    response.set_content(std::string(asset->body), std::string(asset->content_type));
    return true;
  }

  // Time-outs, the headers every answer carries, the routes and the log.
  void Configure() {
    http->set_payload_max_length(kMaxBody * 4);
    // A request arrives whole within the read time-out (a second while others wait for a
    // thread), and an idle connection is closed after the keep-alive time, or at once while
    // others wait: no client keeps a thread by sending slowly or nothing.
    http->set_read_timeout(5, 0);
    http->set_write_timeout(5, 0);
    http->set_keep_alive_timeout(5);
    http->set_keep_alive_max_count(1000);
    // Headers and body go out in separate writes: without this, each answer waits for the
    // client's delayed acknowledgement.
    http->set_tcp_nodelay(true);
    httplib::Headers headers = {{"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Content-Security-Policy", kContentSecurityPolicy}};
    if (!settings.tls_certificate.empty()) {
      headers.emplace("Strict-Transport-Security", "max-age=31536000");
    }
    http->set_default_headers(headers);
    http->Get(".*", [this](const httplib::Request& q, httplib::Response& r) {
      if (!Asset(q, r)) Dispatch("GET", q, r);
    });
    for (const char* method : {"PATCH", "POST", "PUT", "DELETE"}) {
      auto handler = [this, method](const httplib::Request& q, httplib::Response& r) {
        Dispatch(method, q, r);
      };
      std::string_view name = method;
      if (name == "PATCH") http->Patch(".*", handler);
      if (name == "POST") http->Post(".*", handler);
      if (name == "PUT") http->Put(".*", handler);
      if (name == "DELETE") http->Delete(".*", handler);
    }
    http->set_exception_handler(
        [](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
          SendError(r, 500, "InternalError", "the request could not be answered");
        });
    if (settings.log_requests) {
      // Method, path (no query) and status: never a header, so never a token.
      http->set_logger([](const httplib::Request& q, const httplib::Response& r) {
        std::fprintf(stderr, "dmiweb: %s %s %d\n", q.method.c_str(), q.path.c_str(), r.status);
      });
    }
  }
};

WebServer::WebServer(ServerSettings settings, TokenFile* tokens, SnapshotStore* store,
                     EventFeed* feed, ControlSetter setter, HistoryReader history)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->tokens = tokens;
  impl_->store = store;
  impl_->feed = feed;
  impl_->setter = std::move(setter);
  impl_->history = std::move(history);
  const ServerSettings& set = impl_->settings;
  impl_->sessions =
      std::make_unique<SessionTable>(static_cast<std::size_t>(set.max_sessions),
                                     std::chrono::seconds(set.session_timeout_seconds));
  impl_->subscriptions = std::make_unique<dmiweb::Subscriptions>(
      feed, static_cast<std::size_t>(set.max_subscriptions));
  impl_->facts = {HostServiceUuid(), set.version};
}

WebServer::~WebServer() = default;

bool WebServer::tls() const { return !impl_->settings.tls_certificate.empty(); }

bool WebServer::Bind(std::string* why) {
  Impl& impl = *impl_;
  if (std::string refusal = CheckSettings(impl.settings); !refusal.empty()) {
    *why = refusal;
    return false;
  }
  if (tls()) {
    auto server = MakeBoundedTlsServer(impl.settings.tls_certificate.string(),
                                       impl.settings.tls_key.string());
    if (!server->is_valid()) {
      *why = "cannot use the TLS certificate " + impl.settings.tls_certificate.string() +
             " with its key " + impl.settings.tls_key.string();
      return false;
    }
    impl.http = std::move(server);
  } else {
    impl.http = MakeBoundedServer();
  }
  httplib::Server& http = *impl.http;
  auto threads = static_cast<std::size_t>(impl.settings.threads);
  auto queued = static_cast<std::size_t>(impl.settings.max_queued);
  http.new_task_queue = [threads, queued] { return new ConnectionQueue(threads, queued); };
  impl.Configure();
  if (impl.settings.port == 0) {
    port_ = http.bind_to_any_port(impl.settings.address);
  } else {
    port_ = http.bind_to_port(impl.settings.address, impl.settings.port) ? impl.settings.port : -1;
  }
  if (port_ <= 0) {
    *why = "cannot listen on " + impl.settings.address + " port " +
           std::to_string(impl.settings.port) + " (in use, or not an address of this host)";
    return false;
  }
  return true;
}

void WebServer::Run() {
  impl_->subscriptions->Start();
  impl_->http->listen_after_bind();
  impl_->subscriptions->Stop();
}

void WebServer::Stop() {
  impl_->feed->Stop();
  if (impl_->http) impl_->http->stop();
}

}  // namespace dmiweb
