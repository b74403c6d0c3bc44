// Event indications: stored in the history, pushed to subscribed managers, listed on request.
#include <algorithm>
#include <cstdio>

#include "logging/log.h"
#include "servicelayer/dmisl/indication.h"
#include "servicelayer/dmisl/manager_reply.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// Carries event indications from the instrumentations into the history and out to managers, and
// keeps count of those that senders report as lost. Indicate checks an indication and queues it;
// StoreWaitingIndications hands the whole queue to the writer when that is idle;
// AnswerStoredIndications collects the result, pushes the events to subscribers, answers the
// senders and starts the next batch. A sender therefore hears of success only after its event is
// stored. When storing fails, the connection's store_refused flag holds back its later indications
// until it sends again, which keeps its events in order.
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

// Wall clock time, because the value is stored with the event and must still mean something after
// a restart.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Logs and answers in one step, so a caller returns no reply of its own afterwards.
void Server::Impl::RefuseIndication(int connection, const json& request_id, std::uint32_t status,
                                    const std::string& why) {
  // The sender may have nowhere else to keep it: every refusal is on record.
  ntorsa::log::ReportWarning(
      "dmisl: refused an indication of connection " + std::to_string(connection) + ": " + why,
      {{"CONNECTION", std::to_string(connection)}, {"STATUS", std::to_string(status)}});
  ReplyTo(connection, request_id, Status(status, why));
}

// Every path returns nullopt: a refusal has been answered by then, and an accepted indication is
// answered from AnswerStoredIndications.
Server::Impl::Reply Server::Impl::Indicate(Connection& connection, const json& request) {
  json request_id = request.contains("id") ? request["id"] : json();
  auto raw = wire::FromHex(request.value("raw", std::string()));
  if (!raw) {
    RefuseIndication(connection.id, request_id, kStatusIllFormed,
                     "the indication is not hexadecimal");
    return std::nullopt;
  }
  std::string why;
  auto record = DecodeIndication(*raw, &why);
  if (!record) {
    RefuseIndication(connection.id, request_id, kStatusIllFormed, why);
    return std::nullopt;
  }
  // Stamped with the daemon's time of receipt, before Check sees the finished record.
  record->time_ms = NowMs();
  record->origin = request.value("origin", std::string());
  // Checked before it is queued, so a bad record is refused alone and does not reach a batch
  // shared with other senders.
  if (auto checked = EventHistory::Check(*record); !checked) {
    RefuseIndication(connection.id, request_id, kStatusIllFormed, checked.error().ToString());
    return std::nullopt;
  }
  connection.indicates = true;
  // After a failed store the sender must mark its next indication with "again". If A was refused
  // and B arrives unmarked, B is refused too; A sent with the mark clears the flag, and B may then
  // follow in its proper place.
  if (request.contains("again") && request["again"] == true) {
    connection.store_refused = false;
  } else if (connection.store_refused) {
    ReplyTo(connection.id, request_id,
            Status(kStatusDatabaseError, "an earlier indication waits to be stored first"));
    return std::nullopt;
  }
  // The entry holds the connection's id, not a reference, because the connection may close before
  // the batch is stored.
  indications_waiting.push_back({connection.id, std::move(request_id), std::move(*record)});
  last_indication = Clock::now();
  return std::nullopt;  // answered once its batch is durable
}

void Server::Impl::StoreWaitingIndications() {
  // One batch is in the writer at a time. What arrives meanwhile collects here and becomes the
  // next batch, so batches grow with the load.
  if (writer->busy() || indications_waiting.empty()) return;
  writer->Submit(std::move(indications_waiting));
  // A moved-from vector has no guaranteed content; clearing it makes sure that no entry is
  // submitted twice.
  indications_waiting.clear();
}

void Server::Impl::AnswerStoredIndications() {
  auto stored = writer->Take();
  if (!stored) return;
  if (!stored->sequences) {
    // One line for the batch: a full disk refuses hundreds at once, and their senders keep
    // them to send again.
    std::string why = stored->sequences.error().ToString();
    ntorsa::log::ReportWarning(
        "dmisl: could not store " + std::to_string(stored->entries.size()) + " indications: " + why,
        {{"STATUS", std::to_string(kStatusDatabaseError)},
         {"COUNT", std::to_string(stored->entries.size())}});
    for (const HistoryWriter::Entry& entry : stored->entries) {
      // The sender may have disconnected while the batch was being written, so its connection is
      // looked up again.
      if (auto found = connections.find(entry.connection); found != connections.end()) {
        found->second.store_refused = true;
      }
      ReplyTo(entry.connection, entry.request_id, Status(kStatusDatabaseError, why));
    }
    // What those senders sent meanwhile would be stored ahead of what was just refused.
    std::erase_if(indications_waiting, [&](const HistoryWriter::Entry& entry) {
      // Relies on the flags set in the loop above. Entries from senders with nothing in the failed
      // batch stay queued and are tried in the next one.
      auto found = connections.find(entry.connection);
      if (found == connections.end() || !found->second.store_refused) return false;
      ReplyTo(entry.connection, entry.request_id, Status(kStatusDatabaseError, why));
      return true;
    });
  } else {
    // One write per peer for the whole batch, not one per reply.
    holding_output = true;
    bool followers = false;
    // Looked up once for the batch, so that no event is turned into JSON when nobody follows.
    for (auto& [id, connection] : connections) followers = followers || connection.subscribed;
    for (std::size_t i = 0; i < stored->entries.size(); ++i) {
      HistoryWriter::Entry& entry = stored->entries[i];
      // Sequences and entries run in parallel: the number at position i belongs to the entry at
      // position i.
      entry.record.sequence = (*stored->sequences)[i];
      if (followers) {
        // Raw bytes only to the followers that asked for them.
        json pushed = {{"event", EventJson(entry.record, false)}};
        // Both forms are built once per event and shared, however many followers there are.
        json pushed_raw = {{"event", EventJson(entry.record, true)}};
        for (auto& [id, follower] : connections) {
          if (follower.subscribed) Send(follower, follower.subscribed_raw ? pushed_raw : pushed);
        }
      }
      json reply = Status(0);
      reply["sequence"] = entry.record.sequence;
      ReplyTo(entry.connection, entry.request_id, std::move(reply));
    }
    // Has to be reset before the flushes, which send what the loop above gathered for each
    // connection.
    holding_output = false;
    for (auto& [id, connection] : connections) Flush(connection);
  }
  // Taking the result has freed the writer, so what queued up during the write can go now, after a
  // failure as well as a success.
  StoreWaitingIndications();
}

Server::Impl::Reply Server::Impl::ListEvents(Connection&, const json& request) {
  EventQuery query;
  // Without "from" and "limit" the list starts at sequence 1 and holds at most 1000 events.
  query.from_sequence = NumberField(request, "from", 1);
  query.limit = static_cast<std::size_t>(NumberField(request, "limit", 1000));
  auto list = events->List(query);
  if (!list) return Status(kStatusDatabaseError, list.error().ToString());
  json out = json::array();
  bool raw = WantsOf(request).raw;
  for (const EventRecord& record : *list) out.push_back(EventJson(record, raw));
  json reply = Status(0);
  reply["events"] = out;
  return reply;
}

// Sets flags on the connection, so a repeated request just replaces the choice about raw bytes.
// The last sequence tells the manager where the stored history ends and the pushed events take
// over.
Server::Impl::Reply Server::Impl::Subscribe(Connection& connection, const json& request) {
  connection.subscribed = true;
  connection.subscribed_raw = WantsOf(request).raw;
  json reply = Status(0);
  auto last = events->LastSequence();
  reply["last_sequence"] = last ? *last : 0;
  return reply;
}

namespace {

constexpr std::size_t kMaxLossSenders = 1024;
// Limits the list in a single report.
constexpr std::size_t kMaxLossComponents = 1024;
constexpr std::size_t kMaxSenderName = 128;
constexpr std::chrono::minutes kLossLogInterval(1);

// A sender's totals as told: component ids to counts; nullopt (with `why`) when ill-formed.
std::optional<std::map<std::uint32_t, std::uint64_t>> LossCounts(const json& request,
                                                                 std::string* why) {
  std::map<std::uint32_t, std::uint64_t> counts;
  auto list = request.find("lost");
  // An empty map, not nullopt: a report without "lost" is valid.
  if (list == request.end()) return counts;  // alerts alone
  if (!list->is_array() || list->size() > kMaxLossComponents) {
    *why = "lost: \"lost\" must be a list of at most " + std::to_string(kMaxLossComponents) +
           " counts";
    return std::nullopt;
  }
  for (const json& entry : *list) {
    // find is called on objects alone; for other entries both iterators are placeholders, and the
    // is_object test below rejects the entry before they are read.
    auto component = entry.is_object() ? entry.find("component") : entry.end();
    auto count = entry.is_object() ? entry.find("indications") : entry.end();
    // The order of the tests matters, since each iterator is compared with end before it is read.
    // The range is checked ahead of the cast to 32 bits, which would turn 4294967296 into
    // component 0.
    if (!entry.is_object() || component == entry.end() || !component->is_number_unsigned() ||
        component->get<std::uint64_t>() > 0xffffffffu || count == entry.end() ||
        !count->is_number_unsigned()) {
      *why = "lost: each count is {\"component\": id, \"indications\": a count from 0}";
      return std::nullopt;
    }
    // If a component is listed twice, the later count replaces the earlier.
    counts[static_cast<std::uint32_t>(component->get<std::uint64_t>())] =
        count->get<std::uint64_t>();
  }
  return counts;
}

}  // namespace

// A sender tells its totals each time they grow and again after reconnecting: each count
// only ever rises to the larger of what was told, so nothing is counted twice.
Server::Impl::Reply Server::Impl::ReportLost(Connection& connection, const json& request) {
  std::string sender = request.value("sender", std::string());
  if (sender.empty() || sender.size() > kMaxSenderName) {
    return Status(kStatusIllFormed, "lost: \"sender\" must be a name of 1 to " +
                                        std::to_string(kMaxSenderName) + " bytes");
  }
  std::string why;
  auto counts = LossCounts(request, &why);
  // The whole report is checked before any total changes, so an ill-formed one leaves no part of
  // itself behind.
  if (!counts) return Status(kStatusIllFormed, why);
  auto alerts = request.find("alerts");
  if (alerts != request.end() && !alerts->is_number_unsigned()) {
    return Status(kStatusIllFormed, "lost: \"alerts\" must be a count from 0");
  }
  // A sender already in the table is accepted even when the table is full; just a new name needs
  // room.
  if (!lost_by_sender.contains(sender) && lost_by_sender.size() >= kMaxLossSenders) {
    // Room is made from a sender that has gone (its count stays, under no name).
    auto gone = std::find_if(lost_by_sender.begin(), lost_by_sender.end(), [&](const auto& entry) {
      // A sender counts as gone when the connection it last reported on is no longer open.
      return !connections.contains(entry.second.connection);
    });
    if (gone == lost_by_sender.end()) {
      return Status(kStatusBufferFull, "lost: too many senders have told losses");
    }
    // The counts move into the folded totals before the entry is erased, so the sums for each
    // component stay the same.
    for (const auto& [component, count] : gone->second.by_component) {
      lost_folded[component] += count;
    }
    alerts_lost_folded[gone->second.alerts_component] += gone->second.alerts;
    lost_by_sender.erase(gone);
  }
  SenderLosses& known = lost_by_sender[sender];
  known.connection = connection.id;
  std::string grown;  // the components whose count this report raised, with their totals
  for (const auto& [component, count] : *counts) {
    std::uint64_t& kept = known.by_component[component];
    // Reports carry totals, not increases. If a sender tells 5, then 5 again after reconnecting,
    // then 8, the kept count goes 5, 5, 8 and the component's sum rises by 3 at the last step.
    if (count <= kept) continue;
    kept = count;
    // The kept count is already updated at this point, so the sum from IndicationsLost includes
    // this report.
    grown += (grown.empty() ? "" : "; ") + std::string("component ") + std::to_string(component) +
             ": " + std::to_string(count) + " by this process, " +
             std::to_string(IndicationsLost(component)) + " in all";
  }
  if (alerts != request.end() && alerts->get<std::uint64_t>() > known.alerts) {
    known.alerts = alerts->get<std::uint64_t>();
    // Alerts come without a component, so they are put under the one that the reporting process
    // instruments. If none is registered for its pid, the earlier assignment stays.
    if (auto instruments = instrumented_by_pid.find(connection.pid);
        instruments != instrumented_by_pid.end()) {
      known.alerts_component = instruments->second;
    }
    grown += (grown.empty() ? "" : "; ") + std::string("alerts of component ") +
             std::to_string(known.alerts_component) + ": " + std::to_string(known.alerts) +
             " not kept by this process's alert library, " +
             std::to_string(AlertsLost(known.alerts_component)) + " in all";
  }
  // Said when a sender first loses some, then at most once a minute while it goes on.
  auto now = Clock::now();
  // This limits the log line alone: the counts above are kept whether or not anything is logged,
  // and a later line gives totals that include them.
  if (!grown.empty() && (!known.logged || now - *known.logged >= kLossLogInterval)) {
    known.logged = now;
    ntorsa::log::ReportWarning(
        "dmisl: the process " + std::to_string(connection.pid) +
            " lost indications, never stored as events (" + grown + ")",
        {{"CONNECTION", std::to_string(connection.id)}, {"PID", std::to_string(connection.pid)}});
  }
  return Status(0);
}

// Adds what was folded from departed senders to what the listed ones hold. A sender's alerts count
// as a whole under its current component.
std::uint64_t Server::Impl::AlertsLost(std::uint32_t component) const {
  std::uint64_t total = 0;
  if (auto folded = alerts_lost_folded.find(component); folded != alerts_lost_folded.end()) {
    total = folded->second;
  }
  for (const auto& [sender, losses] : lost_by_sender) {
    if (losses.alerts_component == component) total += losses.alerts;
  }
  return total;
}

// The same two sources as for alerts, but each sender keeps a count for every component it named.
// The sum is worked out on request, so no separate total has to be kept in step.
std::uint64_t Server::Impl::IndicationsLost(std::uint32_t component) const {
  std::uint64_t total = 0;
  if (auto folded = lost_folded.find(component); folded != lost_folded.end())
    total = folded->second;
  for (const auto& [sender, losses] : lost_by_sender) {
    // Looked up with find, because a sender need not have reported this component and a const
    // method cannot add an entry.
    if (auto found = losses.by_component.find(component); found != losses.by_component.end()) {
      total += found->second;
    }
  }
  return total;
}

}  // namespace sl::dmisl
