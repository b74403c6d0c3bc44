// Event indications: stored in the history, pushed to subscribed managers, listed on request.
#include "servicelayer/dmisl/indication.h"
#include "servicelayer/dmisl/manager_reply.h"
#include "servicelayer/dmisl/request_fields.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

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

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Server::Impl::Reply Server::Impl::Indicate(Connection&, const json& request) {
  auto raw = wire::FromHex(request.value("raw", std::string()));
  if (!raw) return Status(kStatusIllFormed, "the indication is not hexadecimal");
  std::string why;
  auto record = DecodeIndication(*raw, &why);
  if (!record) return Status(kStatusIllFormed, why);
  record->time_ms = NowMs();
  auto sequence = events->Append(*record);
  if (!sequence) return Status(kStatusDatabaseError, sequence.error().ToString());
  record->sequence = *sequence;
  // Raw bytes only to the followers that asked for them.
  json pushed = {{"event", EventJson(*record, false)}};
  json pushed_raw = {{"event", EventJson(*record, true)}};
  for (auto& [id, connection] : connections) {
    if (connection.subscribed) Send(connection, connection.subscribed_raw ? pushed_raw : pushed);
  }
  json reply = Status(0);
  reply["sequence"] = *sequence;
  return reply;
}

Server::Impl::Reply Server::Impl::ListEvents(Connection&, const json& request) {
  EventQuery query;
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

Server::Impl::Reply Server::Impl::Subscribe(Connection& connection, const json& request) {
  connection.subscribed = true;
  connection.subscribed_raw = WantsOf(request).raw;
  json reply = Status(0);
  auto last = events->LastSequence();
  reply["last_sequence"] = last ? *last : 0;
  return reply;
}

}  // namespace sl::dmisl
