// The Service Layer's side of the link to component instrumentations: registration, one
// exchange at a time per instrumentation, answers and time-outs.
#include <cstdio>
#include <exception>
#include <limits>

#include "logging/log.h"
#include "servicelayer/dmisl/link_answer.h"
#include "servicelayer/dmisl/manager_reply.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/frames.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {

using nlohmann::json;

Instrumentation* Server::Impl::InstrumentationFor(std::int32_t component, std::int32_t group) {
  for (auto& [handle, ci] : instrumentations) {
    if (ci.component == component && ci.groups.count(group)) return &ci;
  }
  return nullptr;
}

Server::Impl::Reply Server::Impl::RegisterCi(Connection& connection, const json& request) {
  json refusal;
  auto model = Model(NumberField(request, "component"), &refusal);
  if (!model) return refusal;
  auto component = static_cast<std::int32_t>(NumberField(request, "component"));
  std::set<std::int32_t> groups;
  for (const json& group : request.value("groups", json::array())) {
    // Every entry is a 32-bit unsigned id (the request table saw to it).
    auto id = group.get<std::uint32_t>();
    if (id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ||
        model->FindGroup(static_cast<std::int32_t>(id)) == nullptr) {
      return Status(kStatusGroupNotFound,
                    "component " + std::to_string(component) + " has no group " + group.dump());
    }
    groups.insert(static_cast<std::int32_t>(id));
  }
  // The field names the link so that another may come; frames are the only one today.
  if (request.value("link", std::string()) != "binary") {
    return Status(kStatusIllFormed, "register_ci: \"link\" must be \"binary\"");
  }
  // A group has one instrumentation: a second one would take the requests of the first, which
  // runs on unaware, and leave the group unserved when it went away.
  for (const auto& [handle, other] : instrumentations) {
    if (other.component != component) continue;
    for (std::int32_t group : groups) {
      if (other.groups.count(group)) {
        return Status(kStatusGroupServed, "group " + std::to_string(group) + " of component " +
                                              std::to_string(component) +
                                              " is served by instrumentation " +
                                              std::to_string(handle) + " already");
      }
    }
  }
  Instrumentation ci;
  ci.handle = next_ci_handle++;
  ci.connection = connection.id;
  ci.component = component;
  ci.groups = std::move(groups);
  ntorsa::log::ReportInfo(
      "dmisl: instrumentation " + std::to_string(ci.handle) + " registered for component " +
          std::to_string(component),
      {{"CI_HANDLE", std::to_string(ci.handle)}, {"COMPONENT", std::to_string(component)}});
  json reply = Status(0);
  reply["ci_handle"] = ci.handle;
  // Its process's alerts are this component's (ReportLost); the map is bounded.
  if (connection.pid != 0) {
    if (instrumented_by_pid.size() >= 1024) instrumented_by_pid.erase(instrumented_by_pid.begin());
    instrumented_by_pid[connection.pid] = static_cast<std::uint32_t>(ci.component);
  }
  instrumentations[ci.handle] = std::move(ci);
  // The reply still goes as a line; everything after it as frames.
  connection.binary = true;
  return reply;
}

Server::Impl::Reply Server::Impl::UnregisterCi(Connection& connection, const json& request) {
  auto handle = static_cast<std::uint32_t>(NumberField(request, "ci_handle"));
  auto found = instrumentations.find(handle);
  // A registration is its connection's: no other peer ends it, but for another connection of
  // the same process (the library unregisters over the one it asks on).
  auto owner = found == instrumentations.end() ? connections.end()
                                               : connections.find(found->second.connection);
  bool own =
      owner != connections.end() && (owner->first == connection.id ||
                                     (connection.pid != 0 && owner->second.pid == connection.pid));
  if (!own) {
    return Status(kStatusIllegalHandle,
                  "this connection has no instrumentation with handle " + std::to_string(handle));
  }
  DropInstrumentation(handle, "was unregistered");
  return Status(0);
}

void Server::Impl::DropInstrumentation(std::uint32_t handle, const char* why) {
  auto found = instrumentations.find(handle);
  if (found == instrumentations.end()) return;
  Instrumentation& ci = found->second;
  std::string error =
      "the instrumentation of component " + std::to_string(ci.component) + " " + why;
  if (ci.in_flight && !ci.in_flight_answered) {
    ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, Status(kStatusNotRegistered, error));
  }
  if (ci.in_flight) CallLeft(*ci.in_flight);
  for (Call& call : ci.queue) {
    ReplyTo(call.manager, call.request_id, Status(kStatusNotRegistered, error));
    CallLeft(call);
  }
  ntorsa::log::ReportInfo(
      "dmisl: instrumentation " + std::to_string(handle) + " " + why,
      {{"CI_HANDLE", std::to_string(handle)}, {"COMPONENT", std::to_string(ci.component)}});
  instrumentations.erase(found);
}

namespace {

// How many gets, rows and sets may go ahead of a walk that waits.
constexpr int kShortAheadOfWalk = 8;

std::string NameOf(const Instrumentation& ci) {
  return "instrumentation " + std::to_string(ci.handle) + " of component " +
         std::to_string(ci.component);
}

}  // namespace

void Server::Impl::CallLeft(const Call& call) {
  if (auto manager = connections.find(call.manager); manager != connections.end()) {
    --manager->second.calls;
  }
}

void Server::Impl::SendNext(Instrumentation& ci) {
  if (ci.in_flight || ci.queue.empty()) return;
  auto connection = connections.find(ci.connection);
  if (connection == connections.end()) return;
  // The managers take turns: the oldest call of the next manager after the one served last,
  // so that one that pipelines many requests never keeps the others waiting behind them all.
  // A get, a row or a set goes ahead of waiting walks (a walk may take the instrumentation
  // many milliseconds), but never more than kShortAheadOfWalk of them in a row.
  auto turn = [&ci](bool walks) {
    auto next = ci.queue.end();
    auto first = ci.queue.end();
    for (auto call = ci.queue.begin(); call != ci.queue.end(); ++call) {
      if (call->walk != walks) continue;
      if (first == ci.queue.end() || call->manager < first->manager) first = call;
      if (call->manager > ci.last_manager &&
          (next == ci.queue.end() || call->manager < next->manager)) {
        next = call;
      }
    }
    return next != ci.queue.end() ? next : first;
  };
  auto short_call = turn(false);
  auto walk = turn(true);
  auto next = short_call;
  if (short_call == ci.queue.end() ||
      (walk != ci.queue.end() && ci.short_ahead >= kShortAheadOfWalk)) {
    next = walk;
  }
  if (next == walk) {
    ci.short_ahead = 0;
  } else if (walk != ci.queue.end()) {
    ++ci.short_ahead;
  }
  ci.last_manager = next->manager;
  ci.in_flight = std::move(*next);
  ci.queue.erase(next);
  ci.in_flight_answered = false;
  ci.in_flight_xid = next_xid++;
  ci.answer = CiAnswer{};
  ci.answer_rows = 0;
  ci.answer_bytes = 0;
  ci.in_flight->exchange.xid = static_cast<std::uint64_t>(ci.in_flight_xid);
  std::string bytes;
  wire::AppendFrame(ci.in_flight->exchange, &bytes);
  SendBytes(connection->second, bytes);
}

void Server::Impl::SendStreamPart(Instrumentation& ci) {
  TableStream& stream = *ci.in_flight->stream;
  if (stream.rows() == 0) return;
  ReplyWithBytes(ci.in_flight->manager, ci.in_flight->request_id, {{"status", 0}, {"more", true}},
                 stream.TakePart());
}

void Server::Impl::FinishInFlight(Instrumentation& ci, CiAnswer answer) {
  if (!ci.in_flight_answered && ci.in_flight->stream) {
    // The rows went out as they came; the last part carries the walk's status.
    ReplyWithBytes(ci.in_flight->manager, ci.in_flight->request_id, {{"status", answer.status}},
                   ci.in_flight->stream->TakePart());
  } else if (!ci.in_flight_answered) {
    answer.instrumentation = NameOf(ci);
    Finished done;
    try {
      done = ci.in_flight->finish(answer);
    } catch (const std::exception& error) {
      // An answer that cannot be read fails this request only; the instrumentation stays
      // usable.
      ntorsa::log::ReportWarning("dmisl: " + answer.instrumentation +
                                     " sent an answer that cannot be read: " + error.what(),
                                 {{"INSTRUMENTATION", answer.instrumentation}});
      done = {Status(kStatusCiBadValue,
                     std::string("the instrumentation's answer is malformed: ") + error.what()),
              {}};
    }
    if (done.line.empty()) {
      ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, std::move(done.reply));
    } else if (auto manager = connections.find(ci.in_flight->manager);
               manager != connections.end()) {
      SendBytes(manager->second, done.line);
    }
  }
  CallLeft(*ci.in_flight);
  ci.in_flight.reset();
  ci.answer = CiAnswer{};
  SendNext(ci);
}

bool Server::Impl::TakeRow(Instrumentation& ci, CiRow row, std::size_t bytes) {
  if (ci.in_flight->stream) {
    if (ci.in_flight_answered) return false;
    ci.in_flight->stream->Add(std::move(row), NameOf(ci));
    return true;
  }
  ci.answer_bytes += bytes;
  if (ci.answer_bytes <= kMaxHeldAnswerBytes) {
    ci.answer.rows.push_back(std::move(row));
    return false;
  }
  // Too large to answer whole: this request fails, the rest of its rows are read and dropped,
  // and the link serves on.
  if (!ci.in_flight_answered) {
    std::string what = "an answer of more than " + std::to_string(kMaxHeldAnswerBytes) +
                       " bytes, more than one reply can carry";
    ntorsa::log::ReportWarning("dmisl: " + NameOf(ci) + " sent " + what,
                               {{"INSTRUMENTATION", NameOf(ci)}});
    ReplyTo(ci.in_flight->manager, ci.in_flight->request_id,
            Status(kStatusCiBadValue, "the instrumentation sent " + what));
    ci.in_flight_answered = true;
  }
  ci.answer.rows.clear();
  return false;
}

void Server::Impl::HandleFrames(Connection& connection) {
  Instrumentation* ci = nullptr;
  for (auto& [handle, candidate] : instrumentations) {
    if (candidate.connection == connection.id) ci = &candidate;
  }
  std::size_t start = 0;
  std::string why;
  auto refuse = [&](const std::string& what) {
    // The link cannot be read past a bad frame: the instrumentation is dropped with a word.
    std::string name = ci ? NameOf(*ci) : "connection " + std::to_string(connection.id);
    ntorsa::log::ReportWarning("dmisl: " + name + " sent " + what + "; closing its link",
                               {{"INSTRUMENTATION", name}});
    if (ci && ci->in_flight && !ci->in_flight_answered) {
      ReplyTo(ci->in_flight->manager, ci->in_flight->request_id,
              Status(kStatusCiBadValue, "the instrumentation sent " + what));
      ci->in_flight_answered = true;
    }
    connection.input.clear();
    connection.closing = true;
  };
  // A walk's rows read in this pass leave as one part once the pass is over.
  Instrumentation* streamed = nullptr;
  while (!connection.closing) {
    wire::FrameType type;
    std::string_view payload;
    std::size_t taken = 0;
    std::string_view rest(connection.input);
    rest.remove_prefix(start);
    wire::Split split = wire::SplitFrame(rest, &type, &payload, &taken, &why);
    if (split == wire::Split::kPartial) break;
    if (split == wire::Split::kMalformed) return refuse(why);
    start += taken;
    if (type == wire::FrameType::kRow) {
      auto row = wire::ParseRow(payload, &why);
      if (!row) return refuse("a row that cannot be read: " + why);
      if (!ci || !ci->in_flight || row->xid != static_cast<std::uint64_t>(ci->in_flight_xid)) {
        continue;  // the rest of an exchange that was given up
      }
      if (++ci->answer_rows > ci->in_flight->max_rows) {
        return refuse("more rows than the " + std::to_string(ci->in_flight->max_rows) +
                      " asked for");
      }
      if (TakeRow(*ci, CiRowOf(std::move(*row)), payload.size())) streamed = ci;
    } else if (type == wire::FrameType::kEnd) {
      auto end = wire::ParseEnd(payload, &why);
      if (!end) return refuse("an end that cannot be read: " + why);
      if (!ci || !ci->in_flight || end->xid != static_cast<std::uint64_t>(ci->in_flight_xid)) {
        continue;
      }
      CiAnswer answer = std::move(ci->answer);
      answer.status = end->status;
      streamed = nullptr;
      FinishInFlight(*ci, std::move(answer));
    } else {
      return refuse("a frame only dmisl sends");
    }
  }
  connection.input.erase(0, start);
  if (streamed != nullptr && streamed->in_flight && !streamed->in_flight_answered) {
    SendStreamPart(*streamed);
  }
  if (connection.input.size() > wire::kMaxFrameBytes + 8) refuse("a frame longer than allowed");
}

void Server::Impl::ExpireCalls() {
  auto now = Clock::now();
  for (auto& [handle, ci] : instrumentations) {
    // Made only for a call that did time out: this runs every round of the loop.
    auto error = [this, component = ci.component] {
      return "the instrumentation of component " + std::to_string(component) +
             " did not answer within " + std::to_string(options.ci_timeout.count()) + " ms";
    };
    if (ci.in_flight && !ci.in_flight_answered && ci.in_flight->deadline <= now) {
      ci.in_flight_answered = true;
      ReplyTo(ci.in_flight->manager, ci.in_flight->request_id, Status(kStatusCiTimeout, error()));
    }
    while (!ci.queue.empty() && ci.queue.front().deadline <= now) {
      ReplyTo(ci.queue.front().manager, ci.queue.front().request_id,
              Status(kStatusCiTimeout, error()));
      CallLeft(ci.queue.front());
      ci.queue.pop_front();
    }
  }
}

std::optional<Clock::time_point> Server::Impl::NextDeadline() {
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point deadline) {
    if (!next || deadline < *next) next = deadline;
  };
  for (auto& [handle, ci] : instrumentations) {
    if (ci.in_flight && !ci.in_flight_answered) consider(ci.in_flight->deadline);
    if (!ci.queue.empty()) consider(ci.queue.front().deadline);
  }
  return next;
}

}  // namespace sl::dmisl
