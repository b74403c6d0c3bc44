// The inside of WebServer, shared by the files that answer its routes: server.cc (the table
// of routes, the storage's resources, the server's configuration), server_sessions.cc
// (credentials and sessions), server_events.cc (the history, the live stream and the
// subscriptions) and server_controls.cc (the PATCH of a drive).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dmiweb/redfish_service.h"
#include "tools/dmiweb/server.h"
#include "tools/dmiweb/sessions.h"
#include "tools/dmiweb/subscriptions.h"

namespace dmiweb {

struct WebServer::Impl {
  using json = nlohmann::json;

  static constexpr std::size_t kMaxBody = 4096;
  static constexpr std::size_t kMaxEventsAnswered = 1000;
  static constexpr std::size_t kEventsOnThePage = 500;
  static constexpr std::chrono::seconds kStreamKeepAlive{15};
  static constexpr std::chrono::seconds kStreamLivenessCheck{1};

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

  // A path split at "/" with empty parts dropped: "/redfish/v1/Systems/" -> redfish, v1, Systems.
  static std::vector<std::string_view> Parts(std::string_view path);
  // A resource id: decimal, 1 to 2^31-1, no sign, no leading zero.
  static std::optional<std::int32_t> ParseId(std::string_view text);
  // A decimal count from low to high.
  static std::optional<std::int64_t> ParseCount(const std::string& text, std::int64_t low,
                                                std::int64_t high);
  static void SendJson(httplib::Response& response, int status, const json& body);
  // A Redfish error: the Base message registry's `code` and a message for people.
  static void SendError(httplib::Response& response, int status, const std::string& code,
                        const std::string& message);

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
  static const std::vector<Route>& Routes();

  // Finds the route of the request's method and path and runs it with the caller's rights:
  // 401 without them (for every path but the public ones, so nothing is told to strangers),
  // 404 for a path no route has, 405 with the methods it has, 403 for a set with a read token.
  void Dispatch(const std::string& method, const httplib::Request& request,
                httplib::Response& response);

  // Whether the path's parts fit the pattern; the parts at its "{id}"s go to *ids.
  static bool Matches(std::string_view pattern, const std::vector<std::string_view>& parts,
                      std::vector<std::int32_t>* ids);

  // The caller's rights, from a session's X-Auth-Token, a bearer token or, where allowed, Basic
  // authentication with a token as the password; answers 401 when it has none.
  bool Authorize(const httplib::Request& request, httplib::Response& response, Call* call);

  // The rights of "user:token" in base64; none for anything else.
  Rights BasicRights(const std::string& encoded);

  // Refuses query parameters the resource does not take.
  static bool OnlyParameters(const httplib::Request& request, httplib::Response& response,
                             const std::vector<std::string>& allowed);

  // The picture to answer from, waiting a bounded time for a walk that an event asked for;
  // a set waits for the walk that shows it.
  std::shared_ptr<const Snapshot> Picture(httplib::Response& response, bool for_set = false);

  void Versions(Call& call) { SendJson(call.response, 200, {{"v1", "/redfish/v1/"}}); }
  void ServiceRoot(Call& call) { SendJson(call.response, 200, redfish::ServiceRoot(facts)); }
  void OData(Call& call) { SendJson(call.response, 200, redfish::ODataDocument()); }
  void Metadata(Call& call);
  void OemSchema(Call& call);
  void Systems(Call& call) { SendJson(call.response, 200, redfish::Systems()); }
  void ChassisCollection(Call& call) { SendJson(call.response, 200, redfish::ChassisCollection()); }
  void Managers(Call& call) { SendJson(call.response, 200, redfish::Managers()); }
  void ManagerOne(Call& call) { SendJson(call.response, 200, redfish::Manager(facts)); }
  void EventService(Call& call) { SendJson(call.response, 200, redfish::EventService()); }
  void SessionServiceRoot(Call& call);
  void SessionList(Call& call);
  void SessionOne(Call& call);
  void SubscriptionList(Call& call);
  void SubscriptionOne(Call& call);
  void Unsubscribe(Call& call);

  // Ends a session: the caller's own, or any with write rights.
  void Logout(Call& call);

  // {"UserName": name, "Password": a dmiweb token}: a session with the token's rights, at
  // most those logins may have; its X-Auth-Token in the answer's header, this once.
  void Login(Call& call);

  // {"Destination": URL, "Protocol": "Redfish", "Context": text}: events POSTed there.
  void Subscribe(Call& call);

  // Whether the body is declared JSON and at most 4 KiB; false, answered, when not.
  static bool AcceptableBody(const httplib::Request& request, httplib::Response& response);

  // A JSON object of at most 4 KiB; false, answered, for anything else.
  static bool ParseJsonBody(const httplib::Request& request, httplib::Response& response,
                            json* body);

  // Answers what `build` makes of the current picture; 404 when it names nothing.
  template <class Build>
  void FromPicture(Call& call, Build build) {
    auto snapshot = Picture(call.response);
    if (!snapshot) return;
    std::optional<json> body = build(*snapshot);
    if (!body) return NotFound(call.response);
    SendJson(call.response, 200, *body);
  }

  void Overview(Call& call);
  void System(Call& call);
  void StorageCollection(Call& call);
  void Storage(Call& call);
  void Controllers(Call& call);
  void Controller(Call& call);
  void Chassis(Call& call);
  void ChassisDrives(Call& call);
  void Drive(Call& call);
  void StorageDrive(Call& call);

  void Metrics(Call& call);

  void Events(Call& call);

  // The events from a sequence on: from the feed when it still keeps them, else from the
  // Service Layer's history. False, answered 503, when the history cannot be read.
  bool EventsFrom(httplib::Response& response, std::int64_t from, std::size_t limit,
                  std::vector<EventRecord>* events);

  void Stream(Call& call);

  // Writes the stream's next messages after *cursor, or a keep-alive comment when none came.
  // Waits in short slices and looks between them whether the client is still there, so a
  // closed page gives its stream back within a second or two, not at the next keep-alive.
  bool StreamNext(httplib::DataSink& sink, std::uint64_t* cursor);

  using Sets = std::vector<std::pair<ComponentReader::Control, std::int64_t>>;

  // The sets a PATCH body asks for, in the order given; false, answered 400, for a body of
  // another shape or a value out of its range.
  static bool ParseControlBody(const httplib::Request& request, httplib::Response& response,
                               Sets* sets);

  // Makes the sets in order; when the instrumentation refuses one, puts back what this
  // request already set, as the picture showed it before, and answers why.
  bool ApplySets(httplib::Response& response, const DeviceView& device, const Sets& sets);

  void PatchDrive(Call& call) { SetControls(call, std::nullopt, call.ids[0]); }
  void PatchStorageDrive(Call& call) { SetControls(call, call.ids[0], call.ids[1]); }

  // A PATCH of a drive (under its Storage, when `storage` is given); answers the drive after.
  void SetControls(Call& call, std::optional<std::int32_t> storage, std::int32_t drive);

  static void NotFound(httplib::Response& response);

  // The page's own files, which hold no data: it asks for a token and then uses the API.
  static bool Asset(const httplib::Request& request, httplib::Response& response);

  // Time-outs, the headers every answer carries, the routes and the log.
  void Configure();
};

}  // namespace dmiweb
