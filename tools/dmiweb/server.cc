/*
 * Checks the settings, binds the HTTP or HTTPS server and leads requests to their handlers. A
 * request first passes the Host check; a GET then tries the page's assets, and what is left goes
 * to Dispatch, which matches the route table, authorizes, checks rights and query parameters and
 * calls the handler. Handlers that show the component work on one snapshot, so an answer does not
 * mix two readings. Bind has to succeed before Run, which blocks until Stop is called from
 * elsewhere.
 */
#include "tools/dmiweb/server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <set>

#include "settings/json_text.h"
#include "tools/dmiweb/bounded_server.h"
#include "tools/dmiweb/connection_queue.h"
#include "tools/dmiweb/metrics.h"
#include "tools/dmiweb/name_uuid.h"
#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/redfish_schema.h"
#include "tools/dmiweb/server_impl.h"
#include "tools/dmiweb/web_assets.h"

namespace dmiweb {
namespace {

// The page may load its own scripts and styles and talk to this server, nothing else.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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

// Reduces the header to a lower-case name, then tries the listening address, the configured names
// and, on a loopback address, the loopback names. Only the request's name is lowered, so entries
// in settings.hosts have to be in lower case to match.
bool HostAllowed(const ServerSettings& settings, const std::string& host) {
  // The name without its port; an IPv6 literal without its brackets.
  std::string name = host;
  // The empty test comes first because front() of an empty string is undefined. "[::1]:8470" has
  // its bracket at 4 and gives "::1"; a bracket never closed is refused.
  if (!name.empty() && name.front() == '[') {
    std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    name = name.substr(1, close - 1);
  } else if (std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    name = name.substr(0, colon);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == settings.address) return true;
  for (const std::string& allowed : settings.hosts) {
    if (allowed == "*" || allowed == name) return true;
  }
  if (IsLoopbackAddress(settings.address)) {
    return name == "localhost" || IsLoopbackAddress(name);
  }
  return settings.hosts.empty();
}

// Returns the first reason found, so a user with several mistakes sees them one at a time. Bind
// calls it before it creates a server or opens a socket.
std::string CheckSettings(const ServerSettings& settings) {
  in_addr v4{};
  in6_addr v6{};
  // A host name is refused, since the loopback test below can judge only numeric addresses.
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
  // True when exactly one of the two is given; both empty means plain HTTP.
  if (settings.tls_certificate.empty() != settings.tls_key.empty()) {
    return "TLS needs both a certificate and its key";
  }
  // Two is the smallest pool that can satisfy the next check: one thread for a stream and one for
  // everything else.
  if (settings.threads < 2 || settings.threads > 256) return "the threads are 2 to 256";
  // An open stream keeps its thread, so streams must stay below the pool size or they could take
  // it all. The defaults, 8 of 16, leave eight threads for other requests.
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
  // A login is capped at these rights, so with none it could do nothing.
  if (settings.login_rights == Rights::kNone) return "logins may read, or read and set";
  return std::string();
}

// Splits at slashes and drops empty segments: "/redfish/v1/" and "//redfish/v1" both give redfish,
// v1, so a trailing slash does not change the route. The parts are views into `path`, which has to
// outlive them.
std::vector<std::string_view> WebServer::Impl::Parts(std::string_view path) {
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

// A leading zero is refused, so "07" is not a second name of "7", and "0" is no id. The whole text
// must be used up, so "7x" fails as well.
std::optional<std::int32_t> WebServer::Impl::ParseId(std::string_view text) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  // Parsed in 64 bits: ten digits can pass the 32-bit range, and 2147483648 is then refused by the
  // comparison instead of changing its value in the cast.
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Both bounds are allowed values. Text with a leading space or plus sign, trailing characters or a
// number too large for 64 bits gives nullopt, not a clamped value.
std::optional<std::int64_t> WebServer::Impl::ParseCount(const std::string& text, std::int64_t low,
                                                        std::int64_t high) {
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

void WebServer::Impl::SendJson(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(ntorsa::settings::JsonText(body), "application/json; charset=utf-8");
}

// Only fills in the response, so the caller has to return afterwards. The code gets its registry
// prefix here: pass "ResourceMissingAtURI" and the client sees "Base.1.8.ResourceMissingAtURI".
void WebServer::Impl::SendError(httplib::Response& response, int status, const std::string& code,
                                const std::string& message) {
  SendJson(response, status, {{"error", {{"code", "Base.1.8." + code}, {"message", message}}}});
}

// Built once, on the first call, and shared read-only by the request threads. Two entries of one
// method must not match the same path, because Dispatch keeps the last match. A route without a
// parameter list refuses every query parameter.
const std::vector<WebServer::Impl::Route>& WebServer::Impl::Routes() {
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
      {"GET", "/redfish/v1/Systems/1/Storage/{id}/Controllers", Access::kRead, &Impl::Controllers},
      {"GET", "/redfish/v1/Systems/1/Storage/{id}/Controllers/{id}", Access::kRead,
       &Impl::Controller},
      // The drive's place before it moved under the chassis, kept as another name of it.
      {"GET", "/redfish/v1/Systems/1/Storage/{id}/Drives/{id}", Access::kRead, &Impl::StorageDrive},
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
      {"GET", "/redfish/v1/EventService/Subscriptions/{id}", Access::kRead, &Impl::SubscriptionOne},
      {"DELETE", "/redfish/v1/EventService/Subscriptions/{id}", Access::kWrite, &Impl::Unsubscribe},
      {"GET", "/redfish/v1/EventService/Events", Access::kRead, &Impl::Events, {"from", "limit"}},
      {"GET", "/redfish/v1/EventService/SSE", Access::kRead, &Impl::Stream},
  };
  return routes;
}

// Takes a request from path to handler. The order of the checks decides which error a client sees:
// credentials, then 404, 405, 403 for missing write rights, and 400 for the query.
void WebServer::Impl::Dispatch(const std::string& method, const httplib::Request& request,
                               httplib::Response& response) {
  auto start = std::chrono::steady_clock::now();
  auto parts = Parts(request.path);
  const Route* found = nullptr;
  std::vector<std::int32_t> ids;
  std::set<std::string> allowed;
  // Runs through the whole table even after a match, to collect each method the path supports for
  // the Allow header.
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
  // An unknown path or method must pass Authorize too, so a 404 or 405 goes only to callers it
  // accepts. When it returns false nothing more is added to the response here.
  if (!found || found->access != Access::kPublic) {
    if (!Authorize(request, response, &call)) return;
  }
  if (allowed.empty()) return NotFound(response);
  // httplib sends HEAD requests to the GET handlers, so HEAD works wherever GET does.
  if (allowed.count("GET")) allowed.insert("HEAD");
  std::string allow;
  // The set is sorted, so the order is steady: a drive under the chassis gives "GET, HEAD, PATCH".
  // The header is set before the 405 below, which has to carry it.
  for (const std::string& name : allowed) allow += (allow.empty() ? "" : ", ") + name;
  response.set_header("Allow", allow);
  if (!found) return SendError(response, 405, "ActionNotSupported", method + " is not served here");
  if (found->access == Access::kWrite && call.rights != Rights::kWrite) {
    return SendError(response, 403, "InsufficientPrivilege", "these credentials may only read");
  }
  if (!OnlyParameters(request, response, found->parameters)) return;
  (this->*found->handler)(call);
}

// Compares segment by segment and collects the {id} values from left to right:
// /redfish/v1/Systems/1/Storage/2/Drives/5 gives 2 and 5, as the 1 is literal in the pattern. A
// failed match can leave ids behind, so Dispatch passes a fresh vector for each route.
bool WebServer::Impl::Matches(std::string_view pattern, const std::vector<std::string_view>& parts,
                              std::vector<std::int32_t>* ids) {
  auto wanted = Parts(pattern);
  if (wanted.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (wanted[i] == "{id}") {
      // Text that is no valid id makes the route not match, so it ends as a 404 and not as a bad
      // request.
      auto id = ParseId(parts[i]);
      if (!id) return false;
      ids->push_back(*id);
    } else if (wanted[i] != parts[i]) {
      return false;
    }
  }
  return true;
}

// When it returns false, the 400 is already in the response. Unknown names are refused, not
// ignored, so a misspelt parameter does not pass for a full answer.
bool WebServer::Impl::OnlyParameters(const httplib::Request& request, httplib::Response& response,
                                     const std::vector<std::string>& allowed) {
  for (const auto& [name, value] : request.params) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      SendError(response, 400, "QueryNotSupported", "unknown query parameter " + name);
      return false;
    }
    // The parameters are a multimap: from=1&from=2 counts two, and neither value is picked over
    // the other.
    if (request.params.count(name) > 1) {
      SendError(response, 400, "QueryParameterValueFormatError", name + " is given twice");
      return false;
    }
  }
  return true;
}

// Null means the 503 has been written and the caller must just return. The shared pointer keeps
// the snapshot alive for the whole request, even if the store moves on to a newer one.
std::shared_ptr<const Snapshot> WebServer::Impl::Picture(httplib::Response& response,
                                                         bool for_set) {
  Error error;
  std::shared_ptr<const Snapshot> snapshot;
  if (for_set) {
    snapshot = store->Current(&error);
  } else {
    SnapshotStore::Reading reading = store->Read();
    // A snapshot that comes with a reading that is not up is left out, which leads to the 503
    // below.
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

// Needs no snapshot, so clients can fetch the schema while the component cannot be read.
void WebServer::Impl::Metadata(Call& call) {
  call.response.set_content(redfish::MetadataDocument(), "application/xml");
}

void WebServer::Impl::OemSchema(Call& call) {
  call.response.set_content(redfish::OemSchemaDocument(), "application/xml");
}

// Tells the page whether the caller may write, from the rights held by this request. The result is
// wrapped in an optional because FromPicture also serves lookups by id that may find nothing.
void WebServer::Impl::Overview(Call& call) {
  FromPicture(call, [&](const Snapshot& snapshot) {
    return std::optional<json>(
        redfish::Overview(snapshot, feed->Newest(kEventsOnThePage), call.rights == Rights::kWrite));
  });
}

void WebServer::Impl::System(Call& call) {
  FromPicture(call, [](const Snapshot& s) { return std::optional<json>(redfish::System(s)); });
}

void WebServer::Impl::StorageCollection(Call& call) {
  FromPicture(call,
              [](const Snapshot& s) { return std::optional<json>(redfish::StorageCollection(s)); });
}

// ids[0] exists because the route's pattern has one {id}; a handler may index only as many ids as
// its pattern has.
void WebServer::Impl::Storage(Call& call) {
  FromPicture(call, [&](const Snapshot& s) {
    return redfish::Storage(s, call.ids[0], settings.storage_controllers);
  });
}

void WebServer::Impl::Controllers(Call& call) {
  FromPicture(call, [&](const Snapshot& s) { return redfish::Controllers(s, call.ids[0]); });
}

// The ids are in path order: the storage first, then the controller in it.
void WebServer::Impl::Controller(Call& call) {
  FromPicture(call,
              [&](const Snapshot& s) { return redfish::Controller(s, call.ids[0], call.ids[1]); });
}

void WebServer::Impl::Chassis(Call& call) {
  FromPicture(call, [](const Snapshot& s) { return std::optional<json>(redfish::Chassis(s)); });
}

void WebServer::Impl::ChassisDrives(Call& call) {
  FromPicture(call,
              [](const Snapshot& s) { return std::optional<json>(redfish::ChassisDrives(s)); });
}

void WebServer::Impl::Drive(Call& call) {
  FromPicture(call, [&](const Snapshot& s) { return redfish::Drive(s, call.ids[0]); });
}

// The older address names the storage as well as the drive, so it takes two ids where Drive takes
// one.
void WebServer::Impl::StorageDrive(Call& call) {
  FromPicture(
      call, [&](const Snapshot& s) { return redfish::StorageDrive(s, call.ids[0], call.ids[1]); });
}

// Passes the store itself, not a picture, so no 503 is sent from here when the component cannot be
// read. call.start was taken on entry to Dispatch, so time measured from it includes
// authorization.
void WebServer::Impl::Metrics(Call& call) {
  call.response.set_content(Scrape(*store, *feed, call.start),
                            "text/plain; version=0.0.4; charset=utf-8");
}

void WebServer::Impl::NotFound(httplib::Response& response) {
  SendError(response, 404, "ResourceMissingAtURI", "no such resource");
}

// Runs before Dispatch and so without credentials: the page has to load before anyone can log in.
// False leaves the response untouched for Dispatch, and an asset hides a GET route of the same
// path.
bool WebServer::Impl::Asset(const httplib::Request& request, httplib::Response& response) {
  // Both arms are views: a mixed conditional would make a temporary string and dangle.
  std::string_view path =
      request.path == "/" ? std::string_view("/index.html") : std::string_view(request.path);
  const WebAsset* asset = FindWebAsset(path);
  if (!asset) return false;
  // A browser may keep the file but must ask again before using it, unlike Dispatch's answers,
  // which may not be stored at all.
  response.set_header("Cache-Control", "no-cache");
  response.set_content(std::string(asset->body), std::string(asset->content_type));
  return true;
}

// Needs impl.http to exist and has to run before listening starts. The handlers capture `this`, so
// the Impl must stay in place for as long as the server runs.
void WebServer::Impl::Configure() {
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
  // Runs ahead of all routing, so a wrong Host gets neither assets nor resources. Unhandled lets
  // the request go on; Handled ends it with the 421.
  http->set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) {
    if (HostAllowed(settings, q.get_header_value("Host"))) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    SendError(r, 421, "MisdirectedRequest",
              "this server is not " + q.get_header_value("Host") + " (see dmiweb --host)");
    return httplib::Server::HandlerResponse::Handled;
  });
  httplib::Headers headers = {{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"},
                              {"Content-Security-Policy", kContentSecurityPolicy}};
  // Sent only over TLS, as browsers ignore it on plain HTTP. The age is in seconds, 365 days.
  if (!settings.tls_certificate.empty()) {
    headers.emplace("Strict-Transport-Security", "max-age=31536000");
  }
  http->set_default_headers(headers);
  // One catch-all pattern, because the route table does the matching. HEAD arrives here as well
  // and is dispatched as GET.
  http->Get(".*", [this](const httplib::Request& q, httplib::Response& r) {
    if (!Asset(q, r)) Dispatch("GET", q, r);
  });
  // PUT has no route, but registering it gives its callers Dispatch's JSON error and Allow header
  // in place of httplib's bare 404.
  for (const char* method : {"PATCH", "POST", "PUT", "DELETE"}) {
    // `method` is captured by value and points to a string literal, so it stays valid after the
    // loop ends.
    auto handler = [this, method](const httplib::Request& q, httplib::Response& r) {
      Dispatch(method, q, r);
    };
    // As a view the comparisons below look at the text; on the raw pointers they would compare
    // addresses.
    std::string_view name = method;
    if (name == "PATCH") http->Patch(".*", handler);
    if (name == "POST") http->Post(".*", handler);
    if (name == "PUT") http->Put(".*", handler);
    if (name == "DELETE") http->Delete(".*", handler);
  }
  // The exception's own text is kept out of the answer.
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

// The token file, store and feed are not owned and must outlive the server. Nothing is validated
// or opened here, so unusable settings show up only when Bind is called.
WebServer::WebServer(ServerSettings settings, TokenFile* tokens, SnapshotStore* store,
                     EventFeed* feed, ControlSetter setter, HistoryReader history)
    : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->tokens = tokens;
  impl_->store = store;
  impl_->feed = feed;
  impl_->setter = std::move(setter);
  impl_->history = std::move(history);
  // Refers to the stored copy, because the parameter has been moved from.
  const ServerSettings& set = impl_->settings;
  impl_->sessions =
      std::make_unique<SessionTable>(static_cast<std::size_t>(set.max_sessions),
                                     std::chrono::seconds(set.session_timeout_seconds));
  impl_->subscriptions =
      std::make_unique<Subscriptions>(feed, static_cast<std::size_t>(set.max_subscriptions));
  impl_->facts = {HostServiceUuid(), set.version};
}

// Defined here because Impl is incomplete in the header, and unique_ptr needs the full type to
// delete it.
WebServer::~WebServer() = default;

// The certificate alone decides, which is enough once CheckSettings has refused a certificate
// without a key.
bool WebServer::tls() const { return !impl_->settings.tls_certificate.empty(); }

// Checks, creates, configures and binds, in that order, and stops at the first failure with `why`
// filled in. No request is answered yet; that starts with Run.
bool WebServer::Bind(std::string* why) {
  Impl& impl = *impl_;
  if (std::string refusal = CheckSettings(impl.settings); !refusal.empty()) {
    *why = refusal;
    return false;
  }
  if (tls()) {
    auto server = MakeBoundedTlsServer(impl.settings.tls_certificate.string(),
                                       impl.settings.tls_key.string());
    // Not valid when the files cannot be loaded or the key does not belong to the certificate.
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
  // httplib calls this when listening starts, after Bind has returned, so the numbers are captured
  // by value. It takes ownership of the queue returned.
  http.new_task_queue = [threads, queued] { return new ConnectionQueue(threads, queued); };
  impl.Configure();
  // With port 0 the system picks the port and port() then reports it. The other call answers only
  // yes or no, so a failure is turned into -1 to share the check below.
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

// Requires a successful Bind, as http is null before it. Subscriptions run for just as long as the
// server listens: started before it, stopped once listening has returned.
void WebServer::Run() {
  impl_->subscriptions->Start();
  impl_->http->listen_after_bind();
  impl_->subscriptions->Stop();
}

// Has to come from another thread than the one blocked in Run. The feed is stopped before the
// server, and the check covers a server that was never bound.
void WebServer::Stop() {
  impl_->feed->Stop();
  if (impl_->http) impl_->http->stop();
}

}  // namespace dmiweb
