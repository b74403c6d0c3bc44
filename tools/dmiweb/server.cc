/*
 * Serves the web page's assets, Redfish-shaped JSON, metrics and a live event stream over HTTP or
 * TLS, and lets a PATCH change a drive's prediction settings. Bind checks the settings, builds the
 * server and routes GET and PATCH to Impl, whose handlers run on a pool of threads; Run then
 * serves until Stop. Get answers assets without a token, and authorizes the caller before it walks
 * the path part by part. Most data comes from one shared snapshot taken from the store, events
 * from the feed or, when too old for it, from the history reader. A PATCH is checked whole,
 * applied set by set, undone on a refusal, and followed by a fresh snapshot and a message to the
 * open streams.
 */
#include "tools/dmiweb/server.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmiweb/bounded_server.h"
#include "tools/dmiweb/connection_queue.h"
#include "tools/dmiweb/metrics.h"
#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/web_assets.h"

namespace dmiweb {
namespace {

using nlohmann::json;

// The largest PATCH body in bytes. The HTTP library's own limit is set to four times this in Bind,
// so a slightly larger body still reaches Patch and gets a JSON error.
constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxEventsAnswered = 1000;
constexpr std::size_t kEventsOnThePage = 500;
constexpr std::chrono::seconds kStreamKeepAlive{15};
// How long a stream waits before it looks again at its client. It has to stay below the keep-alive
// time, which is only tested between these waits.
constexpr std::chrono::seconds kStreamLivenessCheck{1};

// The page may load its own scripts and styles and talk to this server, nothing else.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A path split at "/" with empty parts dropped: "/redfish/v1/Systems/" -> redfish, v1, Systems.
std::vector<std::string_view> Parts(std::string_view path) {
  // The parts are views into the caller's path, so that string must outlive them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    // With no further slash, end is the path's size, so start becomes size + 1 and the loop ends.
    // An empty path yields no parts.
    start = end + 1;
  }
  return parts;
}

// A resource id: decimal, 1 to 2^31-1, no sign, no leading zero.
std::optional<std::int32_t> ParseId(std::string_view text) {
  // Ten characters is the length of 2147483647, so what is read here fits the 64-bit value. The
  // range check below then drops 2147483648 to 9999999999.
  if (text.empty() || text.size() > 10 || text[0] == '0') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached as well: for "12x" from_chars succeeds with 12 and stops at the x, and
  // the id is refused.
  if (error != std::errc() || end != text.data() + text.size() || value > 2147483647) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Reads a decimal number from low to high, both included, and gives nothing for empty text,
// trailing characters or a number too large for 64 bits. Unlike ParseId it takes leading zeros:
// "007" is 7.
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

// dump throws when a string in the body is not valid UTF-8; the exception handler installed in
// Bind then answers 500.
void SendJson(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json; charset=utf-8");
}

// Wraps the error in the Redfish form: the code ResourceMissingAtURI goes out as {"error":
// {"code": "Base.1.8.ResourceMissingAtURI", "message": ...}}.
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

// Returns the first reason the settings cannot be used, or an empty string when they can. Bind
// calls it before it creates anything.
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
  // Both or neither: tls() looks at the certificate alone, so a key without a certificate would
  // otherwise be served as plain HTTP.
  if (settings.tls_certificate.empty() != settings.tls_key.empty()) {
    return "TLS needs both a certificate and its key";
  }
  if (settings.threads < 2 || settings.threads > 256) return "the threads are 2 to 256";
  // An open stream holds its thread for as long as it lasts. Keeping the streams below the threads
  // leaves at least one thread for other requests, which is also why two threads are the minimum.
  if (settings.max_streams < 1 || settings.max_streams >= settings.threads) {
    return "the live streams are at least 1 and fewer than the threads";
  }
  if (settings.max_queued < 1 || settings.max_queued > 4096) {
    return "the queued connections are 1 to 4096";
  }
  return std::string();
}

// What the handlers share. Requests run at the same time on several threads, so anything changed
// here during a request must be fit for that, as the atomic counter is.
struct WebServer::Impl {
  ServerSettings settings;
  // The token file, store and feed are borrowed: whoever creates the server keeps them alive until
  // it is gone.
  TokenFile* tokens;
  SnapshotStore* store;
  EventFeed* feed;
  ControlSetter setter;
  HistoryReader history;
  // Empty until Bind has chosen the plain or the TLS server.
  std::unique_ptr<httplib::Server> http;
  // Streams open now. Stream adds one on entry, and the content provider's release callback takes
  // it off when the response ends.
  std::atomic<int> streams{0};

  // The caller's rights; answers 401 when it has none.
  bool Authorize(const httplib::Request& request, httplib::Response& response, Rights* rights) {
    *rights = tokens->Authorize(request.get_header_value("Authorization"));
    if (*rights == Rights::kNone) {
      response.set_header("WWW-Authenticate", "Bearer realm=\"dmiweb\"");
      SendError(response, 401, "NoValidSession", "a bearer token is needed");
      return false;
    }
    return true;
  }

  // Refuses query parameters the resource does not take.
  bool OnlyParameters(const httplib::Request& request, httplib::Response& response,
                      std::set<std::string> allowed) {
    // The parameters are a multimap, so a name given twice appears as two entries and count shows
    // it. An empty allowed set refuses any query at all.
    for (const auto& [name, value] : request.params) {
      if (!allowed.count(name)) {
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

  // Gives the current snapshot, or null after having answered 503 itself; the caller then just
  // returns. The shared pointer keeps the snapshot alive for the rest of the request, even if the
  // store moves on.
  std::shared_ptr<const Snapshot> Picture(httplib::Response& response) {
    Error error;
    auto snapshot = store->Current(&error);
    if (!snapshot) {
      // No answer rather than an old one passed off as current.
      response.set_header("Retry-After", "1");
      SendError(response, 503, "ServiceTemporarilyUnavailable",
                "the component cannot be read now: " + error.Text());
    }
    return snapshot;
  }

  void Get(const httplib::Request& request, httplib::Response& response) {
    // Taken before the authorization, so the scrape time reported by Metrics includes it.
    auto start = std::chrono::steady_clock::now();
    std::string_view path = request.path;
    if (path == "/") path = "/index.html";
    if (const WebAsset* asset = FindWebAsset(path)) {
      // The page holds no data: it asks for a token and then uses the API.
      response.set_header("Cache-Control", "no-cache");
      response.set_content(std::string(asset->body), std::string(asset->content_type));
      return;
    }
    Rights rights;
    // Everything below needs a token; only the assets above are given out without one.
    if (!Authorize(request, response, &rights)) return;
    response.set_header("Cache-Control", "no-store");
    auto parts = Parts(request.path);
    if (parts.size() == 1 && parts[0] == "metrics") return Metrics(request, response, start);
    if (parts.size() == 2 && parts[0] == "dmiweb" && parts[1] == "overview") {
      if (!OnlyParameters(request, response, {})) return;
      auto snapshot = Picture(response);
      if (!snapshot) return;
      return SendJson(
          response, 200,
          redfish::Overview(*snapshot, feed->Newest(kEventsOnThePage), rights == Rights::kWrite));
    }
    if (parts.empty() || parts[0] != "redfish") return NotFound(response);
    if (parts.size() == 1) return SendJson(response, 200, {{"v1", "/redfish/v1/"}});
    if (parts[1] != "v1") return NotFound(response);
    // Goes before the parameter check below, since the Events collection takes "from" and "limit"
    // and checks its own query.
    if (parts.size() >= 3 && parts[2] == "EventService") return Events(request, response, parts);
    if (!OnlyParameters(request, response, {})) return;
    if (parts.size() == 2) return SendJson(response, 200, redfish::ServiceRoot());
    if (parts[2] != "Systems") return NotFound(response);
    if (parts.size() == 3) return SendJson(response, 200, redfish::Systems());
    if (parts[3] != "1") return NotFound(response);
    // The component is asked only once the path has led to the system, so a wrong path above gets
    // its 404 even while the component cannot be read.
    auto snapshot = Picture(response);
    if (!snapshot) return;
    if (parts.size() == 4) return SendJson(response, 200, redfish::System(*snapshot));
    if (parts[4] != "Storage") return NotFound(response);
    if (parts.size() == 5) return SendJson(response, 200, redfish::StorageCollection(*snapshot));
    auto storage = ParseId(parts[5]);
    if (!storage) return NotFound(response);
    if (parts.size() == 6) return Found(response, redfish::Storage(*snapshot, *storage));
    // Only the exact form passes: /redfish/v1/Systems/1/Storage/3/Drives/5 has eight parts and
    // gives storage 3, drive 5. Seven parts, or more than eight, end as 404.
    auto drive = parts.size() == 8 && parts[6] == "Drives" ? ParseId(parts[7]) : std::nullopt;
    if (!drive) return NotFound(response);
    return Found(response, redfish::Drive(*snapshot, *storage, *drive));
  }

  void Metrics(const httplib::Request& request, httplib::Response& response,
               std::chrono::steady_clock::time_point start) {
    if (!OnlyParameters(request, response, {})) return;
    // Without a current picture the devices' series are left out, as when a scrape fails,
    // and ntorsa_up says why; the age tells how old the last good picture is.
    auto snapshot = store->Current();
    // Peek takes the picture the store already holds, and may be null too; the age is then not
    // filled in.
    auto last_good = snapshot ? snapshot : store->Peek();
    ScrapeFacts facts;
    facts.events_by_severity = feed->Totals();
    facts.up = snapshot != nullptr;
    facts.walks = store->walks();
    auto now = std::chrono::steady_clock::now();
    if (last_good)
      facts.snapshot_age_seconds = std::chrono::duration<double>(now - last_good->taken).count();
    // The clock was read before RenderMetrics runs, so this covers gathering the facts and not
    // writing them out.
    facts.scrape_seconds = std::chrono::duration<double>(now - start).count();
    response.set_content(RenderMetrics(snapshot.get(), facts),
                         "text/plain; version=0.0.4; charset=utf-8");
  }

  void Events(const httplib::Request& request, httplib::Response& response,
              const std::vector<std::string_view>& parts) {
    if (parts.size() == 3) {
      if (!OnlyParameters(request, response, {})) return;
      return SendJson(response, 200, redfish::EventService());
    }
    if (parts.size() != 4) return NotFound(response);
    if (parts[3] == "SSE") return Stream(request, response);
    if (parts[3] != "Events") return NotFound(response);
    if (!OnlyParameters(request, response, {"from", "limit"})) return;
    std::int64_t limit = 100;
    if (request.has_param("limit")) {
      auto value = ParseCount(request.get_param_value("limit"), 1, kMaxEventsAnswered);
      if (!value) {
        return SendError(response, 400, "QueryParameterValueFormatError",
                         "limit is 1 to " + std::to_string(kMaxEventsAnswered));
      }
      limit = *value;
    }
    std::vector<EventRecord> events;
    std::string next_link;
    // Without "from" the answer is the newest events and has no next link; with it, the history is
    // read forward from that sequence number.
    if (!request.has_param("from")) {
      events = feed->Newest(static_cast<std::size_t>(limit));
    } else {
      auto from = ParseCount(request.get_param_value("from"), 1, INT64_MAX);
      if (!from) {
        return SendError(response, 400, "QueryParameterValueFormatError",
                         "from is a sequence number, 1 or more");
      }
      if (feed->Covers(*from)) {
        events = feed->Recent(*from, static_cast<std::size_t>(limit));
      } else {
        // Older than what is kept here: the Service Layer's history has it.
        Error error;
        if (!history(*from, static_cast<std::size_t>(limit), &events, &error)) {
          return SendError(response, 503, "ServiceTemporarilyUnavailable",
                           "the event history cannot be read: " + error.Text());
        }
      }
      // A full page going forward may have more after it.
      if (events.size() == static_cast<std::size_t>(limit) && events.back().sequence < INT64_MAX) {
        // With from=1 and limit=100, a page that ends at sequence 100 links to from=101&limit=100.
        // If nothing follows, that next page is simply empty. The test for INT64_MAX above keeps
        // the + 1 from overflowing.
        next_link =
            "/redfish/v1/EventService/Events?from=" + std::to_string(events.back().sequence + 1) +
            "&limit=" + std::to_string(limit);
      }
    }
    // The total is summed over the severities of the whole feed, not over the page being sent.
    std::int64_t total = 0;
    for (const auto& [severity, count] : feed->Totals()) total += count;
    // Peek and not Picture: the events are still answered when the component cannot be read, with
    // a null snapshot if there has been none.
    auto snapshot = store->Peek();
    SendJson(response, 200, redfish::EventCollection(snapshot.get(), events, total, next_link));
  }

  void Stream(const httplib::Request& request, httplib::Response& response) {
    if (!OnlyParameters(request, response, {})) return;
    // Adding first and comparing the old value makes taking a place one atomic step, so two
    // requests cannot both get the last one. With max_streams 4, an old value of 3 is let in, and
    // 4 is refused and given back.
    if (streams.fetch_add(1) >= settings.max_streams) {
      streams.fetch_sub(1);
      return SendError(response, 503, "ServiceTemporarilyUnavailable",
                       "too many live streams are open");
    }
    // A new client starts after the newest message. One that reconnects resumes after its
    // Last-Event-ID, unless that is malformed or above the newest message, in which case it is
    // ignored.
    std::uint64_t after = feed->last_message();
    if (request.has_header("Last-Event-ID")) {
      auto id = ParseCount(request.get_header_value("Last-Event-ID"), 0, INT64_MAX);
      if (id && static_cast<std::uint64_t>(*id) <= after) after = static_cast<std::uint64_t>(*id);
    }
    // The provider runs after Stream has returned, and again for each chunk. Its position and
    // greeting flag therefore live on the heap and are shared with the lambda.
    auto cursor = std::make_shared<std::uint64_t>(after);
    auto greeted = std::make_shared<bool>(false);
    // Asks a reverse proxy that knows this header to pass events on at once and not collect them.
    response.set_header("X-Accel-Buffering", "no");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, greeted](std::size_t, httplib::DataSink& sink) {
          std::string out;
          if (!*greeted) {
            *greeted = true;
            auto snapshot = store->Peek();
            // The greeting goes out without waiting for an event and sets the client's reconnect
            // delay to two seconds. It has no id, so it leaves the client's Last-Event-ID as it
            // was.
            out = "retry: 2000\nevent: Hello\ndata: " +
                  json{{"generation", snapshot ? snapshot->generation : 0}}.dump() + "\n\n";
            return sink.write(out.data(), out.size());
          }
          // Waits in short slices and looks between them whether the client is still there,
          // so a closed page gives its stream back within a second or two, not at the next
          // keep-alive.
          auto keep_alive_at = std::chrono::steady_clock::now() + kStreamKeepAlive;
          std::vector<StreamMessage> messages;
          for (;;) {
            bool stopped = false;
            messages = feed->WaitAfter(*cursor, kStreamLivenessCheck, &stopped);
            if (stopped) {
              // Ends the chunked response properly, whereas the false below gives up a connection
              // whose client has gone.
              sink.done();
              return true;
            }
            if (!messages.empty()) break;
            if (!sink.is_writable()) return false;
            if (std::chrono::steady_clock::now() >= keep_alive_at) break;
          }
          // A line that starts with a colon is a comment in an event stream: clients skip it, but
          // it keeps the connection in use.
          if (messages.empty()) out = ": keep-alive\n\n";
          for (const StreamMessage& message : messages) {
            // The blank line ends one event. The data must be a single line, as dump without
            // indentation makes it, because a line break would cut the field short.
            out += "id: " + std::to_string(message.id) + "\nevent: " + message.type +
                   "\ndata: " + message.data + "\n\n";
            *cursor = message.id;
          }
          // The cursor has moved already. If this write fails the stream ends, and the client's
          // Last-Event-ID decides where the next one resumes.
          return sink.write(out.data(), out.size());
        },
        [this](bool) { streams.fetch_sub(1); });
  }

  // Changes a drive's prediction settings. The checks run from the cheapest to those that need the
  // snapshot, and nothing is set until all have passed.
  void Patch(const httplib::Request& request, httplib::Response& response) {
    Rights rights;
    if (!Authorize(request, response, &rights)) return;
    response.set_header("Cache-Control", "no-store");
    auto parts = Parts(request.path);
    bool drive_path = parts.size() == 8 && parts[0] == "redfish" && parts[1] == "v1" &&
                      parts[2] == "Systems" && parts[3] == "1" && parts[4] == "Storage" &&
                      parts[6] == "Drives";
    auto storage = drive_path ? ParseId(parts[5]) : std::nullopt;
    auto drive = drive_path ? ParseId(parts[7]) : std::nullopt;
    if (!storage || !drive) {
      return SendError(response, 405, "ActionNotSupported", "only a Drive can be changed");
    }
    if (rights != Rights::kWrite) {
      return SendError(response, 403, "InsufficientPrivilege", "this token may only read");
    }
    if (!OnlyParameters(request, response, {})) return;
    std::string type = request.get_header_value("Content-Type");
    // Compares the beginning only, so "application/json; charset=utf-8" is accepted. A missing
    // header reads as empty and is refused.
    if (type.rfind("application/json", 0) != 0) {
      return SendError(response, 415, "MalformedJSON", "send application/json");
    }
    if (request.body.size() > kMaxBody) {
      return SendError(response, 413, "MalformedJSON", "the body is too large");
    }
    // Kept in the order given: the sets are made in that order.
    auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
    // {"Oem": {"Varnell": {"PredictionControl": {"PredictionMode": 2, ...}}}}, nothing else.
    const nlohmann::ordered_json* control = nullptr;
    // The size of 1 at each level refuses extra members. contains has to come before each [],
    // which would otherwise add the missing key to the body. Text that does not parse is not an
    // object and fails at the first test.
    if (body.is_object() && body.size() == 1 && body.contains("Oem") && body["Oem"].is_object() &&
        body["Oem"].size() == 1 && body["Oem"].contains("Varnell") &&
        body["Oem"]["Varnell"].is_object() && body["Oem"]["Varnell"].size() == 1 &&
        body["Oem"]["Varnell"].contains("PredictionControl") &&
        body["Oem"]["Varnell"]["PredictionControl"].is_object()) {
      control = &body["Oem"]["Varnell"]["PredictionControl"];
    }
    if (!control || control->empty()) {
      return SendError(response, 400, "MalformedJSON",
                       "expected {\"Oem\": {\"Varnell\": {\"PredictionControl\": {...}}}}");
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
    std::vector<std::pair<ComponentReader::Control, std::int64_t>> sets;
    for (const auto& [name, value] : control->items()) {
      const auto* field = std::find_if(std::begin(kFields), std::end(kFields),
                                       [&key = name](const auto& f) { return key == f.name; });
      if (field == std::end(kFields)) {
        return SendError(response, 400, "PropertyUnknown", "unknown property " + name);
      }
      // Fractions, strings and booleans are refused, 1.0 included. An unsigned number above
      // INT64_MAX turns negative in the conversion, 18446744073709551615 into -1, and so falls
      // below low.
      if (!value.is_number_integer() || value.get<std::int64_t>() < field->low ||
          value.get<std::int64_t>() > field->high) {
        return SendError(response, 400, "PropertyValueNotInList",
                         name + " is an integer, " + field->range);
      }
      sets.emplace_back(field->control, value.get<std::int64_t>());
    }
    auto before = Picture(response);
    if (!before) return;
    const DeviceView* device = before->FindDevice(*drive);
    // The device is found by its drive number alone, so its controller must also match the storage
    // in the path: a drive named under another controller is 404.
    if (!device || device->controller != *storage) return NotFound(response);
    // A request is applied whole or not at all. Monitoring and the interval can be changed
    // only where prediction is supported: refused before anything is set.
    for (const auto& [what, value] : sets) {
      if (what != ComponentReader::Control::kMode && !device->prediction_settable()) {
        return SendError(response, 400, "PropertyValueNotInList",
                         "device " + std::to_string(*drive) +
                             " does not support failure prediction: its monitoring state and "
                             "poll interval cannot be set");
      }
    }
    // Reads the old value from the picture taken before the sets. It may be absent, and then it
    // cannot be put back.
    auto value_before = [device](ComponentReader::Control what) {
      return what == ComponentReader::Control::kMode         ? device->prediction_mode
             : what == ComponentReader::Control::kMonitoring ? device->monitoring_state
                                                             : device->poll_interval;
    };
    std::vector<std::pair<ComponentReader::Control, std::optional<std::int64_t>>> applied;
    for (const auto& [what, value] : sets) {
      Error error;
      if (!setter(*drive, what, value, &error)) {
        // What this request set already is put back, as the picture showed it before.
        bool undone = true;
        // Undone in reverse order. If mode and monitoring were set and the interval is refused,
        // monitoring goes back first, then the mode.
        for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
          Error ignored;
          // undone stands last so that one failure does not keep the remaining values from being
          // put back. A value with no known predecessor skips the setter and counts as not undone.
          undone = it->second && setter(*drive, it->first, *it->second, &ignored) && undone;
        }
        // Sets may have gone through, or been only partly undone, so the picture held by the store
        // can no longer be relied on.
        store->Invalidate();
        // The instrumentation's refusal (the value or the device does not allow it).
        namespace mgr = ntorsa::manager;
        // A component that cannot be reached or does not reply in time is 503, worth trying again;
        // any other refusal is laid to the request, as 400.
        int status =
            error.status == mgr::kUnreachable || error.status == mgr::kCiTimeout ? 503 : 400;
        std::string message = "the Service Layer refused the set: " + error.Text();
        if (!applied.empty()) {
          message += undone ? "; the values set before it were put back"
                            : "; the values set before it could not all be put back";
        }
        return SendError(response, status, "PropertyValueNotInList", message);
      }
      // Recorded only after the set succeeded, so the refused one is not among those put back.
      applied.emplace_back(what, value_before(what));
    }
    // Without this the next picture could still show the values from before the sets. The answer
    // is built from what is read back, not from what was asked.
    store->Invalidate();
    auto after = Picture(response);
    if (!after) return;
    // Tells the open streams the new generation, in the same form as their greeting.
    feed->Publish("Snapshot", json{{"generation", after->generation}}.dump());
    Found(response, redfish::Drive(*after, *storage, *drive));
  }

  static void NotFound(httplib::Response& response) {
    SendError(response, 404, "ResourceMissingAtURI", "no such resource");
  }
  static void Found(httplib::Response& response, const std::optional<json>& body) {
    if (!body) return NotFound(response);
    SendJson(response, 200, *body);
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
}

// Defined here because the unique_ptr can only destroy Impl where its type is complete.
WebServer::~WebServer() = default;

bool WebServer::tls() const { return !impl_->settings.tls_certificate.empty(); }

// Must succeed before Run is called. On failure it returns false with the reason in why.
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
  // The library calls this when it starts listening, and then owns and deletes the queue.
  http.new_task_queue = [threads, queued] { return new ConnectionQueue(threads, queued); };
  http.set_payload_max_length(kMaxBody * 4);
  // A request arrives whole within the read time-out (a second while others wait for a
  // thread), and an idle connection is closed after the keep-alive time, or at once while
  // others wait: no client keeps a thread by sending slowly or nothing.
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_timeout(5);
  http.set_keep_alive_max_count(1000);
  // Headers and body go out in separate writes: without this, each answer waits for the
  // client's delayed acknowledgement.
  http.set_tcp_nodelay(true);
  httplib::Headers headers = {{"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"},
                              {"Content-Security-Policy", kContentSecurityPolicy}};
  // Sent over TLS only. Browsers remember it for 31536000 seconds, 365 days, and refuse plain HTTP
  // to this host for that time.
  if (tls()) headers.emplace("Strict-Transport-Security", "max-age=31536000");
  http.set_default_headers(headers);
  // The library also sends HEAD requests to this handler. The captured reference stays good
  // because Impl is on the heap and owns the server that holds the lambda.
  http.Get(".*", [&impl](const httplib::Request& q, httplib::Response& r) { impl.Get(q, r); });
  http.Patch(".*", [&impl](const httplib::Request& q, httplib::Response& r) { impl.Patch(q, r); });
  auto refuse = [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Allow", "GET, HEAD, PATCH");
    SendError(r, 405, "ActionNotSupported", "this method is not served");
  };
  http.Post(".*", refuse);
  http.Put(".*", refuse);
  http.Delete(".*", refuse);
  // Whatever a handler throws ends here as a plain 500; the exception's text is not passed to the
  // client.
  http.set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
    SendError(r, 500, "InternalError", "the request could not be answered");
  });
  if (impl.settings.log_requests) {
    // Method, path (no query) and status: never a header, so never a token.
    http.set_logger([](const httplib::Request& q, const httplib::Response& r) {
      std::fprintf(stderr, "dmiweb: %s %s %d\n", q.method.c_str(), q.path.c_str(), r.status);
    });
  }
  // Port 0 lets the system choose a free port, and port_ then holds the one it chose. Both
  // branches give -1 on failure.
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

// Blocks the calling thread, accepting connections on the socket Bind opened, until Stop is
// called.
void WebServer::Run() { impl_->http->listen_after_bind(); }

// The feed is stopped first, so that streams waiting in WaitAfter end and free their threads;
// otherwise they would run on while their clients stay connected. Before Bind there is no server
// to stop.
void WebServer::Stop() {
  impl_->feed->Stop();
  if (impl_->http) impl_->http->stop();
}

}  // namespace dmiweb
