// WebServer's events: the history, the live stream and the subscriptions.
#include <algorithm>
#include <map>

#include "tools/dmiweb/redfish.h"
#include "tools/dmiweb/server_impl.h"

namespace dmiweb {

void WebServer::Impl::SubscriptionList(Call& call) {
  SendJson(call.response, 200, redfish::EventSubscriptions(subscriptions->List()));
}

void WebServer::Impl::SubscriptionOne(Call& call) {
  auto subscription = subscriptions->Get(call.ids[0]);
  if (!subscription) return NotFound(call.response);
  SendJson(call.response, 200, redfish::EventSubscription(*subscription));
}

// A second DELETE of the same id finds nothing to remove and gets 404; a successful one answers
// 204 without a body.
void WebServer::Impl::Unsubscribe(Call& call) {
  if (!subscriptions->Remove(call.ids[0])) return NotFound(call.response);
  call.response.status = 204;
}

void WebServer::Impl::Subscribe(Call& call) {
  json body;
  if (!ParseJsonBody(call.request, call.response, &body)) return;
  static const std::map<std::string, std::string> kFixed = {
      {"Protocol", "Redfish"}, {"SubscriptionType", "RedfishEvent"}, {"EventFormatType", "Event"}};
  // All properties are checked before anything is added, so one wrong name or value refuses the
  // whole request. A fixed property that is present must equal its one value; a number or null in
  // its place compares unequal and is refused too.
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
  // operator[] adds a null when Destination is missing, and the string test below then refuses it.
  // Context is optional and falls back to an empty string.
  const json& destination = body["Destination"];
  const json& context = body.contains("Context") ? body["Context"] : json("");
  // Protocol has to be there: a missing one reads as null, which differs from "Redfish".
  // SubscriptionType and EventFormatType may be left out.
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

void WebServer::Impl::Events(Call& call) {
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
      // With limit 100 and a full page ending at sequence 200, the link asks for from=201. The
      // INT64_MAX test above keeps the + 1 from overflowing.
      next_link =
          "/redfish/v1/EventService/Events?from=" + std::to_string(events.back().sequence + 1) +
          "&limit=" + std::to_string(limit);
    }
  }
  std::int64_t total = 0;
  for (const auto& [severity, count] : feed->Totals()) total += count;
  // The snapshot may be null, so the builder is handed a plain pointer; this local keeps the
  // picture alive during the call.
  auto snapshot = store->Peek();
  SendJson(call.response, 200, redfish::EventCollection(snapshot.get(), events, total, next_link));
}

bool WebServer::Impl::EventsFrom(httplib::Response& response, std::int64_t from, std::size_t limit,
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

void WebServer::Impl::Stream(Call& call) {
  // The place is taken first and checked after, so two requests arriving together cannot both get
  // the last one. fetch_add returns the count before it: with max_streams 4, the fifth stream sees
  // 4, gives its place back and is refused. An accepted stream gives it back in the provider's
  // release callback.
  if (streams.fetch_add(1) >= settings.max_streams) {
    streams.fetch_sub(1);
    return SendError(call.response, 503, "ServiceTemporarilyUnavailable",
                     "too many live streams are open");
  }
  // A new client starts after the newest message. A reconnecting one resumes after the id it last
  // saw, unless that id is ahead of the feed: with the newest at 50, 40 resumes after 40, while 70
  // is ignored and the stream starts after 50.
  std::uint64_t after = feed->last_message();
  if (call.request.has_header("Last-Event-ID")) {
    auto id = ParseCount(call.request.get_header_value("Last-Event-ID"), 0, INT64_MAX);
    if (id && static_cast<std::uint64_t>(*id) <= after) after = static_cast<std::uint64_t>(*id);
  }
  // The provider runs after this handler has returned, once for each piece of the stream, so its
  // position and its greeting flag live on the heap and are shared with the lambda.
  auto cursor = std::make_shared<std::uint64_t>(after);
  auto greeted = std::make_shared<bool>(false);
  call.response.set_header("X-Accel-Buffering", "no");
  call.response.set_chunked_content_provider(
      "text/event-stream",
      [this, cursor, greeted](std::size_t, httplib::DataSink& sink) {
        // The first call sends the greeting alone. It has no id line, so it leaves the client's
        // Last-Event-ID as it was; retry asks the client to wait 2000 ms before reconnecting.
        // Generation is 0 while there is no snapshot.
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

bool WebServer::Impl::StreamNext(httplib::DataSink& sink, std::uint64_t* cursor) {
  // The deadline is set once, outside the loop, so the one-second waits add up to the 15-second
  // keep-alive instead of starting it again.
  auto keep_alive_at = std::chrono::steady_clock::now() + kStreamKeepAlive;
  std::vector<StreamMessage> messages;
  for (;;) {
    bool stopped = false;
    messages = feed->WaitAfter(*cursor, kStreamLivenessCheck, &stopped);
    if (stopped) {
      // When the feed stops, done() ends the chunked answer in order; returning false, as for a
      // client that has gone, would abort it.
      sink.done();
      return true;
    }
    if (!messages.empty()) break;
    if (!sink.is_writable()) return false;
    if (std::chrono::steady_clock::now() >= keep_alive_at) break;
  }
  std::string out = messages.empty() ? ": keep-alive\n\n" : "";
  for (const StreamMessage& message : messages) {
    // The id is what a client sends back as Last-Event-ID. The data goes out as a single data
    // line, so it must hold no line break, which would cut the event short.
    out += "id: " + std::to_string(message.id) + "\nevent: " + message.type +
           "\ndata: " + message.data + "\n\n";
    *cursor = message.id;
  }
  return sink.write(out.data(), out.size());
}

}  // namespace dmiweb
