/*
 * Serves newline-delimited JSON requests over a Unix socket from a single poll loop, so the shared
 * state below needs no locking. Bytes read are cut into lines, and each line is dispatched by its
 * "op". Most requests are answered at once from the component database or the event history; those
 * that need live data are queued for the instrumentation serving the group and answered when its
 * exchange reply arrives or the deadline passes. Waiting calls hold connection ids instead of
 * references, because a manager may leave first. Handlers only mark a connection as closing, and
 * the loop removes it at the end of a round, which keeps their references valid.
 */
#include "servicelayer/dmisl/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "servicelayer/dmisl/indication.h"
#include "servicelayer/dmisl/listen_socket.h"
#include "servicelayer/dmisl/routing.h"
#include "servicelayer/dmisl/windows_path.h"
#include "servicelayer/store/mif_parser.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A follower that reads no faster than this falls behind: it is dropped, not waited for.
constexpr std::size_t kMaxPendingOutput = 32 * 1024 * 1024;

struct Connection {
  int id = 0;
  wire::Fd fd;
  uid_t uid = 0;
  // Bytes received but not yet handled; between rounds this is at most the start of an unfinished
  // line.
  std::string input;
  // Bytes the socket has not yet accepted. While this is not empty the poll loop also waits for
  // the connection to become writable.
  std::string output;
  bool closing = false;     // close once the output has gone
  bool subscribed = false;  // pushed every new event
};

// A manager's request waiting for, or with, an instrumentation.
struct Call {
  int manager = 0;  // connection id; the reply is dropped when it has gone
  // Null when the request carried no "id"; ReplyTo then leaves the field out of the reply.
  json request_id;
  json exchange;
  // Turns the instrumentation's raw answer into the manager's reply. It may throw a JSON exception
  // on a malformed answer, which TakeExchangeReply catches.
  std::function<json(const json&)> finish;
  // Set when the call is queued, so time spent waiting behind other calls counts against it.
  Clock::time_point deadline;
};

struct Instrumentation {
  std::uint32_t handle = 0;
  int connection = 0;
  std::int32_t component = 0;
  // The groups served now. A later registration for the same component can take groups away, even
  // all of them, while calls already queued stay here.
  std::set<std::int32_t> groups;
  std::deque<Call> queue;
  // The call with the instrumentation; its manager may have been answered already (timed
  // out), but the next call waits for this answer all the same.
  std::optional<Call> in_flight;
  // True once the manager was told of a time-out. The call still occupies the slot, but its late
  // answer must not produce a second reply.
  bool in_flight_answered = false;
  // Must be echoed in the answer; this is how an answer is matched to its call.
  std::int64_t in_flight_xid = 0;
};

json Status(std::uint32_t status, const std::string& error = {}) {
  json reply = {{"status", status}};
  if (!error.empty()) reply["error"] = error;
  return reply;
}

// Shared by the live push and the history listing, so a client sees an event in the same form
// either way.
json EventJson(const EventRecord& record, bool with_raw) {
  json event = {
      {"sequence", record.sequence},      {"time_ms", record.time_ms},
      {"component", record.component_id}, {"row_key", record.row_key},
      {"severity", record.severity},      {"severity_name", SeverityName(record.severity)},
      {"event_type", record.event_type},  {"associated_group", record.associated_group},
      {"event_class", record.event_class}};
  if (with_raw) event["raw"] = wire::ToHex(record.raw);
  return event;
}

// Wall-clock time, since it is stored with events and must mean something after a restart.
// Deadlines use the steady clock instead, which a change of the system time cannot move.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::unique_ptr<ComponentDb> components;
  std::unique_ptr<EventHistory> events;
  wire::Fd listener;
  uid_t owner = ::getuid();

  std::map<int, Connection> connections;
  // Ids count up and do not follow descriptor numbers, which the system reuses. A reply held for a
  // departed manager thus finds no connection instead of reaching a newcomer.
  int next_connection = 1;
  std::map<std::uint32_t, Instrumentation> instrumentations;
  std::uint32_t next_ci_handle = 1;
  std::uint32_t next_mgmt_handle = 1;
  // One counter for the whole daemon, so two exchanges do not share a number even when they go to
  // different instrumentations.
  std::int64_t next_xid = 1;
  std::map<std::int32_t, std::shared_ptr<const Component>> models;  // parsed once per run

  // ---------------------------------------------------------------- output

  void Send(Connection& connection, const json& message) {
    // Dumped without indentation, and line breaks inside strings are escaped, so the newline added
    // next is the only one and marks the end of the message. Invalid UTF-8 is replaced; with the
    // default handler dump would throw on it.
    connection.output += message.dump(-1, ' ', false, json::error_handler_t::replace);
    connection.output.push_back('\n');
    Flush(connection);
    // Checked after the flush, so only what the peer has failed to take counts. Throwing the
    // backlog away empties the output, which together with the closing flag lets the poll loop
    // close the connection this round instead of waiting for it to drain.
    if (connection.output.size() > kMaxPendingOutput) {
      std::fprintf(stderr, "dmisl: connection %d reads too slowly; closing it\n", connection.id);
      connection.output.clear();
      connection.closing = true;
    }
  }

  // For replies made while the request is still at hand. The request's "id" is copied back
  // unchanged, whatever its JSON type, so the client can pair the two.
  void Reply(Connection& connection, const json& request, json reply) {
    if (request.contains("id")) reply["id"] = request["id"];
    Send(connection, reply);
  }

  // For replies made later, when only the connection id is left. A connection that has gone is
  // normal here, and the reply is dropped silently.
  void ReplyTo(int connection_id, const json& request_id, json reply) {
    auto found = connections.find(connection_id);
    if (found == connections.end()) return;
    if (!request_id.is_null()) reply["id"] = request_id;
    Send(found->second, reply);
  }

  // Writes as much as the socket takes and keeps the rest for the next writable event. It never
  // erases the connection, so callers may go on using their reference after a failed send.
  void Flush(Connection& connection) {
    while (!connection.output.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would
      // by default end the whole daemon.
      ssize_t sent = ::send(connection.fd.get(), connection.output.data(), connection.output.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // A full socket buffer is not a failure: the unsent bytes stay queued. With any other
        // error nothing more can be delivered, so the output is discarded and the connection can
        // be closed at once.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          connection.output.clear();
          connection.closing = true;
        }
        return;
      }
      connection.output.erase(0, static_cast<std::size_t>(sent));
    }
  }

  // ---------------------------------------------------------------- components

  std::shared_ptr<const Component> Model(std::int32_t id, json* refusal) {
    if (auto found = models.find(id); found != models.end()) return found->second;
    auto component = components->Get(id);
    if (!component) {
      *refusal = component.error().kind == ErrorKind::kNotFound
                     ? Status(kStatusComponentNotFound, "no component " + std::to_string(id))
                     : Status(kStatusDatabaseError, component.error().ToString());
      return nullptr;
    }
    auto model = std::make_shared<const Component>(std::move(*component));
    models[id] = model;
    return model;
  }

  // At most one entry can match, because RegisterCi takes a group away from its former server. The
  // pointer refers to a map node and stays valid until that instrumentation is dropped.
  Instrumentation* InstrumentationFor(std::int32_t component, std::int32_t group) {
    for (auto& [handle, ci] : instrumentations) {
      if (ci.component == component && ci.groups.count(group)) return &ci;
    }
    return nullptr;
  }

  json RegisteredGroups(std::int32_t component) {
    json groups = json::array();
    for (auto& [handle, ci] : instrumentations) {
      if (ci.component != component) continue;
      for (std::int32_t group : ci.groups) groups.push_back(group);
    }
    return groups;
  }

  // Takes the MIF text from a client path or from hexadecimal in the request; when both are
  // present the path wins. The text is parsed before the database is touched, so an invalid MIF
  // leaves nothing behind. The model cache is not filled here; the first Model call does that.
  json Install(const json& request) {
    std::string text;
    std::string source;
    std::string file_name;
    if (request.contains("windows_path")) {
      source = request.value("windows_path", std::string());
      auto host = ResolveClientPath(source);
      if (!host) return Status(kStatusMifUnreadable, "the MIF path " + source + " is not allowed");
      auto read = ReadMifText(*host);
      if (!read) return Status(kStatusMifUnreadable, read.error().ToString());
      text = std::move(*read);
      file_name = source;
    } else if (request.contains("mif_hex")) {
      auto bytes = wire::FromHex(request.value("mif_hex", std::string()));
      if (!bytes) return Status(kStatusIllFormed, "mif_hex is not hexadecimal");
      text.assign(bytes->begin(), bytes->end());
      source = request.value("source", std::string("(manager)"));
      file_name = source;
    } else {
      return Status(kStatusIllFormed, "install needs windows_path or mif_hex");
    }
    auto component = ParseMif(text, file_name);
    if (!component) return Status(kStatusMifInvalid, component.error().ToString());
    auto id = components->Install(*component, text, source);
    if (!id) return Status(kStatusDatabaseError, id.error().ToString());
    std::fprintf(stderr, "dmisl: installed component %d from %s\n", *id, source.c_str());
    json reply = Status(0);
    reply["component"] = *id;
    return reply;
  }

  json Uninstall(const json& request) {
    std::int32_t id = request.value("component", 0);
    auto removed = components->Uninstall(id);
    if (!removed) {
      return removed.error().kind == ErrorKind::kNotFound
                 ? Status(kStatusComponentNotFound, "no component " + std::to_string(id))
                 : Status(kStatusDatabaseError, removed.error().ToString());
    }
    // Without this the cache would go on answering for a component the database no longer has.
    models.erase(id);
    return Status(0);
  }

  json ListComponents() {
    auto list = components->List();
    if (!list) return Status(kStatusDatabaseError, list.error().ToString());
    json out = json::array();
    for (const ComponentSummary& summary : *list) {
      out.push_back({{"id", summary.id},
                     {"name", summary.name},
                     {"description", summary.description},
                     {"source", summary.source},
                     {"installed_at", summary.installed_at},
                     {"instrumented_groups", RegisteredGroups(summary.id)}});
    }
    json reply = Status(0);
    reply["components"] = out;
    return reply;
  }

  // ---------------------------------------------------------------- instrumentations

  json RegisterCi(Connection& connection, const json& request) {
    std::int32_t component = request.value("component", 0);
    json refusal;
    auto model = Model(component, &refusal);
    if (!model) return refusal;
    std::set<std::int32_t> groups;
    // All groups are checked before any state changes, so one bad entry refuses the whole
    // registration and leaves the existing servers as they were. The set absorbs duplicates.
    for (const json& group : request.value("groups", json::array())) {
      if (!group.is_number_integer() || model->FindGroup(group.get<std::int32_t>()) == nullptr) {
        return Status(kStatusGroupNotFound,
                      "component " + std::to_string(component) + " has no group " + group.dump());
      }
      groups.insert(group.get<std::int32_t>());
    }
    // The newest registration of a group serves it.
    for (auto& [handle, other] : instrumentations) {
      // For example, if handle 1 serves groups 1 and 2 and a newcomer registers 2 and 3, handle 1
      // keeps only group 1 and the newcomer serves 2 and 3. Calls already queued with handle 1 are
      // not moved.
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

  // Answers every manager still waiting before the entry goes, since no later answer or time-out
  // could reach those calls. `why` completes the sentence begun with the component's number.
  void DropInstrumentation(std::uint32_t handle, const char* why) {
    auto found = instrumentations.find(handle);
    if (found == instrumentations.end()) return;
    Instrumentation& ci = found->second;
    std::string error =
        "the instrumentation of component " + std::to_string(ci.component) + " " + why;
    // A call that timed out has had its reply already; answering it again would give the manager
    // two replies to one request.
    if (ci.in_flight && !ci.in_flight_answered) {
      ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, Status(kStatusNotRegistered, error));
    }
    for (Call& call : ci.queue) {
      ReplyTo(call.manager, call.request_id, Status(kStatusNotRegistered, error));
    }
    std::fprintf(stderr, "dmisl: instrumentation %u %s\n", handle, why);
    instrumentations.erase(found);
  }

  // Keeps one exchange at a time per instrumentation. It does nothing while one is outstanding or
  // the queue is empty, so it can be called after any change to either.
  void SendNext(Instrumentation& ci) {
    if (ci.in_flight || ci.queue.empty()) return;
    auto connection = connections.find(ci.connection);
    if (connection == connections.end()) return;
    ci.in_flight = std::move(ci.queue.front());
    ci.queue.pop_front();
    ci.in_flight_answered = false;
    ci.in_flight_xid = next_xid++;
    // The stored exchange is copied, and "op" and "xid" are set last so that they replace any such
    // fields already in it.
    json exchange = ci.in_flight->exchange;
    exchange["op"] = "exchange";
    exchange["xid"] = ci.in_flight_xid;
    Send(connection->second, exchange);
  }

  // Finds the call by connection as well as xid, so an instrumentation can only answer an exchange
  // that was sent to it. An answer matching nothing is ignored without a reply.
  void TakeExchangeReply(Connection& connection, const json& message) {
    for (auto& [handle, ci] : instrumentations) {
      if (ci.connection != connection.id || !ci.in_flight) continue;
      if (message.value("xid", std::int64_t{0}) != ci.in_flight_xid) continue;
      if (!ci.in_flight_answered) {
        json reply;
        try {
          reply = ci.in_flight->finish(message);
        } catch (const json::exception& error) {
          // A malformed answer fails this request only; the instrumentation stays usable.
          reply = Status(kStatusIllFormed,
                         std::string("the instrumentation's answer is malformed: ") + error.what());
        }
        ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, std::move(reply));
      }
      // The slot is freed whether or not the manager was answered. If exchange 7 timed out and its
      // answer comes late, no reply is sent, but the next queued call now goes out as a new
      // exchange.
      ci.in_flight.reset();
      SendNext(ci);
      return;
    }
  }

  // Answers straight away when the plan needs no instrumentation or when none serves the group.
  // Otherwise the call is queued, and the reply comes later from TakeExchangeReply, ExpireCalls or
  // DropInstrumentation.
  void Route(Connection& connection, const json& request) {
    std::int32_t component = request.value("component", 0);
    json refusal;
    auto model = Model(component, &refusal);
    if (!model) return Reply(connection, request, refusal);
    Plan plan = PlanRequest(model, request);
    if (!plan.to_ci) return Reply(connection, request, plan.reply);
    Instrumentation* ci = InstrumentationFor(component, plan.group_id);
    if (ci == nullptr) {
      return Reply(connection, request,
                   Status(kStatusNotRegistered, "no instrumentation is registered for group " +
                                                    std::to_string(plan.group_id) +
                                                    " of component " + std::to_string(component)));
    }
    Call call;
    call.manager = connection.id;
    call.request_id = request.contains("id") ? request["id"] : json();
    call.exchange = std::move(plan.exchange);
    call.finish = std::move(plan.finish);
    call.deadline = Clock::now() + options.ci_timeout;
    ci->queue.push_back(std::move(call));
    // Sends the call at once if the instrumentation is idle; otherwise the answer to the current
    // exchange triggers it.
    SendNext(*ci);
  }

  void ExpireCalls() {
    auto now = Clock::now();
    for (auto& [handle, ci] : instrumentations) {
      std::string error = "the instrumentation of component " + std::to_string(ci.component) +
                          " did not answer within " + std::to_string(options.ci_timeout.count()) +
                          " ms";
      if (ci.in_flight && !ci.in_flight_answered && ci.in_flight->deadline <= now) {
        // The call stays in flight on purpose: the instrumentation is still busy with it, and its
        // late answer has to be recognised by xid before the next exchange is sent.
        ci.in_flight_answered = true;
        ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, Status(kStatusCiTimeout, error));
      }
      // Every call gets the same time-out and joins at the back, so deadlines never decrease along
      // the queue and the scan can stop at the first live one. With a limit of 300 s, calls queued
      // at 0 s and 10 s expire at 300 s and 310 s.
      while (!ci.queue.empty() && ci.queue.front().deadline <= now) {
        ReplyTo(ci.queue.front().manager, ci.queue.front().request_id,
                Status(kStatusCiTimeout, error));
        ci.queue.pop_front();
      }
    }
  }

  // The earliest moment at which ExpireCalls will have work, or nothing when no call is waiting.
  // Only the front of each queue matters, as it has that queue's earliest deadline.
  std::optional<Clock::time_point> NextDeadline() {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point deadline) {
      if (!next || deadline < *next) next = deadline;
    };
    for (auto& [handle, ci] : instrumentations) {
      // A call already answered is left out. Its deadline has passed, so counting it would make
      // every poll return immediately until the late answer came.
      if (ci.in_flight && !ci.in_flight_answered) consider(ci.in_flight->deadline);
      if (!ci.queue.empty()) consider(ci.queue.front().deadline);
    }
    return next;
  }

  // ---------------------------------------------------------------- events

  json Indicate(const json& request) {
    auto raw = wire::FromHex(request.value("raw", std::string()));
    if (!raw) return Status(kStatusIllFormed, "the indication is not hexadecimal");
    std::string why;
    auto record = DecodeIndication(*raw, &why);
    if (!record) return Status(kStatusIllFormed, why);
    record->time_ms = NowMs();
    auto sequence = events->Append(*record);
    if (!sequence) return Status(kStatusDatabaseError, sequence.error().ToString());
    record->sequence = *sequence;
    json pushed = {{"event", EventJson(*record, true)}};
    // A subscriber that cannot take the event is only marked as closing by Send, so this iteration
    // stays valid. If the sender is subscribed too, it receives the push before its reply.
    for (auto& [id, connection] : connections) {
      if (connection.subscribed) Send(connection, pushed);
    }
    json reply = Status(0);
    reply["sequence"] = *sequence;
    return reply;
  }

  // Without "from" and "limit" the listing starts at sequence 1 and asks for 1000 events at most.
  json ListEvents(const json& request) {
    EventQuery query;
    query.from_sequence = request.value("from", std::int64_t{1});
    query.limit = request.value("limit", std::size_t{1000});
    auto list = events->List(query);
    if (!list) return Status(kStatusDatabaseError, list.error().ToString());
    json out = json::array();
    for (const EventRecord& record : *list) out.push_back(EventJson(record, true));
    json reply = Status(0);
    reply["events"] = out;
    return reply;
  }

  // ---------------------------------------------------------------- requests

  void Handle(Connection& connection, const std::string& line) {
    // Exceptions are turned off for parsing; bad input comes back as a discarded value and is
    // answered below, without an id since none could be read.
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      Send(connection, Status(kStatusIllFormed, "a request is one JSON object per line"));
      return;
    }
    std::string op = request.value("op", std::string());
    try {
      // These operations send their own replies, possibly much later or not at all, so they return
      // before the common Reply at the end.
      if (op == "exchange_reply") return TakeExchangeReply(connection, request);
      if (op == "get" || op == "row" || op == "table" || op == "set" || op == "reserve" ||
          op == "release") {
        return Route(connection, request);
      }
      json reply;
      if (op == "register_mgmt") {
        reply = Status(0);
        reply["handle"] = next_mgmt_handle++;
      } else if (op == "unregister_mgmt") {
        reply = Status(0);
      } else if (op == "find_component") {
        auto found = components->FindByClass(request.value("class", std::string()));
        if (found) {
          reply = Status(0);
          reply["component"] = *found;
        } else if (found.error().kind == ErrorKind::kNotFound) {
          reply = Status(kStatusComponentNotFound,
                         "no component has the class " + request.value("class", std::string()));
        } else {
          reply = Status(kStatusDatabaseError, found.error().ToString());
        }
      } else if (op == "install") {
        reply = Install(request);
      } else if (op == "uninstall") {
        reply = Uninstall(request);
      } else if (op == "components") {
        reply = ListComponents();
      } else if (op == "component") {
        json refusal;
        auto model = Model(request.value("component", 0), &refusal);
        if (!model) {
          reply = refusal;
        } else {
          reply = Status(0);
          reply["component"] = ComponentJson(*model);
          reply["component"]["id"] = request.value("component", 0);
          reply["instrumented_groups"] = RegisteredGroups(request.value("component", 0));
        }
      } else if (op == "register_ci") {
        reply = RegisterCi(connection, request);
      } else if (op == "unregister_ci") {
        std::uint32_t handle = request.value("ci_handle", 0u);
        // Checked here because DropInstrumentation silently ignores an unknown handle, and the
        // client should be told. Handles start at 1, so a missing "ci_handle", read as 0, is
        // refused as well.
        if (instrumentations.count(handle)) {
          DropInstrumentation(handle, "was unregistered");
          reply = Status(0);
        } else {
          reply = Status(kStatusIllegalHandle,
                         "no instrumentation has handle " + std::to_string(handle));
        }
      } else if (op == "indicate") {
        reply = Indicate(request);
      } else if (op == "events") {
        reply = ListEvents(request);
      } else if (op == "subscribe") {
        // No indication can be handled between setting the flag and reading the last sequence, as
        // both happen in one request on the one thread. The client can list events up to that
        // number and take later ones from the pushes.
        connection.subscribed = true;
        reply = Status(0);
        auto last = events->LastSequence();
        reply["last_sequence"] = last ? *last : 0;
      } else {
        reply = Status(kStatusIllegalCommand, "unknown request \"" + op + "\"");
      }
      Reply(connection, request, std::move(reply));
    } catch (const json::exception& error) {
      // A field of the wrong JSON type: the request is refused, the daemon goes on.
      Reply(connection, request, Status(kStatusIllFormed, error.what()));
    }
  }

  // ---------------------------------------------------------------- connections

  void Accept() {
    for (;;) {
      // Read depends on the descriptor being non-blocking. If a peer sends exactly 65536 bytes,
      // the loop there reads again, and on a blocking socket that second read would stall every
      // connection.
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      Connection connection;
      connection.id = next_connection++;
      connection.fd.Reset(fd);
      std::optional<uid_t> peer;
      if (auto refusal = RefusalOf(fd, owner, &peer)) {
        // Told why, then closed: nothing it sends is read.
        std::fprintf(stderr, "dmisl: refused a connection: %s\n", refusal->c_str());
        Send(connection, {{"error", *refusal}, {"status", kStatusAccessDenied}});
        connection.closing = true;
      } else {
        connection.uid = *peer;
        Send(connection, {{"protocol", wire::kProtocolVersion}, {"server", "dmisl"}});
      }
      // Added only after the greeting or refusal was queued; moving the connection carries any
      // unsent bytes along. It is first polled in the next round.
      connections.emplace(connection.id, std::move(connection));
    }
  }

  // Collects what has arrived and then handles each complete line in order. For example, two full
  // lines followed by half of a third lead to two calls of Handle, and the half stays in `input`
  // until the rest comes.
  void Read(Connection& connection) {
    char chunk[65536];
    for (;;) {
      ssize_t got = ::read(connection.fd.get(), chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) connection.closing = true;
        break;
      }
      if (got == 0) {
        // The peer has closed, so unsent output is dropped; otherwise the connection would linger
        // until that output drained.
        connection.output.clear();
        connection.closing = true;
        break;
      }
      connection.input.append(chunk, static_cast<std::size_t>(got));
      // A short read means the socket is most likely empty. If more has come since, poll reports
      // it again, so stopping here loses nothing.
      if (static_cast<std::size_t>(got) < sizeof chunk) break;
    }
    std::size_t start = 0;
    for (std::size_t newline; (newline = connection.input.find('\n', start)) != std::string::npos;
         start = newline + 1) {
      // With the connection closing and nothing left to send, the remaining lines are skipped.
      if (connection.closing && connection.output.empty()) break;
      Handle(connection, connection.input.substr(start, newline - start));
    }
    connection.input.erase(0, start);
    // Measured after whole lines were removed, so only the unfinished line counts. Without a
    // limit, a peer that never sends a newline could make the buffer grow forever.
    if (connection.input.size() > wire::kMaxLineBytes) {
      Send(connection, Status(kStatusIllFormed, "request line too long"));
      connection.closing = true;
    }
  }

  void Close(int id) {
    // Handles are collected first because DropInstrumentation erases from the map being walked.
    // The instrumentations must go before the connection, so that managers waiting on them are
    // answered instead of being left to time out.
    std::vector<std::uint32_t> owned;
    for (auto& [handle, ci] : instrumentations) {
      if (ci.connection == id) owned.push_back(handle);
    }
    for (std::uint32_t handle : owned) DropInstrumentation(handle, "closed its connection");
    connections.erase(id);
  }
};

Server::Server(ServerOptions options, std::unique_ptr<ComponentDb> components,
               std::unique_ptr<EventHistory> events)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->components = std::move(components);
  impl_->events = std::move(events);
}

Server::~Server() {
  // Removes the socket file only if this server bound it; after a failed Listen the path may
  // belong to something else.
  if (impl_->listener.valid()) ::unlink(impl_->options.socket_path.c_str());
}

bool Server::Listen(std::string* why) {
  impl_->listener = ListenPrivate(impl_->options.socket_path, why);
  return impl_->listener.valid();
}

void Server::Run(int stop_fd) {
  Impl& s = *impl_;
  for (;;) {
    // Rebuilt every round. Slot 0 is the stop descriptor, slot 1 the listener, and connection
    // `ids[i]` sits in slot i + 2; the three must be kept in step.
    std::vector<pollfd> fds;
    std::vector<int> ids;
    fds.push_back({stop_fd, POLLIN, 0});
    fds.push_back({s.listener.get(), POLLIN, 0});
    for (auto& [id, connection] : s.connections) {
      // A closing connection is no longer polled for input, only for room to send what remains.
      short events = connection.closing ? 0 : POLLIN;
      if (!connection.output.empty()) events |= POLLOUT;
      fds.push_back({connection.fd.get(), events, 0});
      ids.push_back(id);
    }
    int timeout = -1;
    if (auto deadline = s.NextDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // The cast cuts off fractions, so one is added to avoid waking just before the deadline: 2.7
      // ms left becomes 2, then 3. A deadline 5 ms past gives -4, which is raised to 0 and means
      // no wait. The upper bound keeps the value within an int.
      timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll is not an error: no descriptor is served, but expiry and closing below
    // still run.
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "dmisl: poll: %s\n", std::strerror(errno));
      return;
    }
    if (fds[0].revents != 0) return;
    if (ready > 0) {
      if (fds[1].revents & POLLIN) s.Accept();
      for (std::size_t i = 0; i < ids.size(); ++i) {
        auto found = s.connections.find(ids[i]);
        if (found == s.connections.end()) continue;
        Connection& connection = found->second;
        short revents = fds[i + 2].revents;
        if (revents & POLLOUT) s.Flush(connection);
        // poll reports hang-ups and errors even when they were not asked for. They go through
        // Read, which finds the end of the stream or the error and marks the connection.
        if (revents & (POLLIN | POLLHUP | POLLERR)) s.Read(connection);
      }
    }
    s.ExpireCalls();
    // Connections are erased only here, after all handlers have returned, since handlers hold
    // references into the map. The ids are gathered first because Close changes the map.
    std::vector<int> finished;
    for (auto& [id, connection] : s.connections) {
      if (connection.closing && connection.output.empty()) finished.push_back(id);
    }
    for (int id : finished) s.Close(id);
  }
}

}  // namespace sl::dmisl
