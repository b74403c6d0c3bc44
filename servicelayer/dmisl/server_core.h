// Inside the daemon: the state its one thread keeps and the parts that act on it. The
// connection loop (connection_loop.cc) reads requests and hands each to the request table
// (request_table.cc), whose handlers live with their concern: manager requests
// (manager_requests.cc), the instrumentation link (instrumentation_link.cc) and events
// (event_requests.cc). Everything here runs on the server's thread only.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "servicelayer/dmisl/connection_limit.h"
#include "servicelayer/dmisl/history_writer.h"
#include "servicelayer/dmisl/routing.h"
#include "servicelayer/dmisl/server.h"
#include "servicelayer/dmisl/table_stream.h"
#include "servicelayer/store/mif_model.h"
#include "win32/parking.h"

namespace sl::dmisl {

using Clock = std::chrono::steady_clock;

struct Connection {
  int id = 0;
  wire::Fd fd;
  uid_t uid = 0;
  pid_t pid = 0;             // the peer's process when it connected
  Clock::time_point active;  // when it connected or last sent something
  std::string input;
  std::string output;
  bool closing = false;         // close once the output has gone
  bool ended = false;           // the peer sends no more; it is closed once answered
  bool dropped = false;         // its output was thrown away: nothing more is queued for it
  int calls = 0;                // its requests waiting for or with an instrumentation
  bool subscribed = false;      // pushed every new event
  bool subscribed_raw = false;  // ... with its indication block in hexadecimal
  // Whole lines wait in `input` beyond this round's budget; nothing more is read until they
  // have been handled.
  bool lines_waiting = false;
  bool indicates = false;  // has sent event indications
  // A batch with its indications could not be stored: the later ones it sends are refused
  // too, so that none is stored before an earlier one, until it sends one marked "again".
  bool store_refused = false;
  // A registered instrumentation: from then on both ways carry frames
  // (servicelayer/wire/frames.h), not lines.
  bool binary = false;
};

// A manager's request waiting for, or with, an instrumentation.
struct Call {
  int manager = 0;  // connection id; the reply is dropped when it has gone
  nlohmann::json request_id;
  wire::ExchangeFrame exchange;  // its xid given when it goes
  std::size_t max_rows = 0;      // see Plan
  bool walk = false;  // a table walk: long, so the short requests go ahead of it (SendNext)
  // The manager's reply (see Plan); the answer's values may be moved from.
  std::function<Finished(CiAnswer&)> finish;
  Clock::time_point deadline;
  // A walk whose manager takes binary rows: they go out as they come, not through `finish`.
  std::shared_ptr<TableStream> stream;
};

struct Instrumentation {
  std::uint32_t handle = 0;
  int connection = 0;
  std::int32_t component = 0;
  std::set<std::int32_t> groups;
  std::deque<Call> queue;
  // The call with the instrumentation; its manager may have been answered already (timed
  // out), but the next call waits for this answer all the same.
  std::optional<Call> in_flight;
  bool in_flight_answered = false;
  std::int64_t in_flight_xid = 0;
  CiAnswer answer;               // the rows of the in-flight exchange so far
  std::size_t answer_rows = 0;   // ... and how many came, streamed ones too
  std::size_t answer_bytes = 0;  // ... and the bytes of those held in `answer`
  int last_manager = 0;          // whose call went last: the managers' calls go in turn
  int short_ahead = 0;           // short calls sent ahead of a waiting walk since the last walk
};

// A reply with "status" and, when given, "error".
nlohmann::json Status(std::uint32_t status, const std::string& error = {});

struct Server::Impl {
  // A handler answers with the reply to send now, or nullopt when the reply comes later
  // (or never: an instrumentation's answer is itself a reply).
  using Reply = std::optional<nlohmann::json>;
  using Handler = Reply (Impl::*)(Connection&, const nlohmann::json& request);

  ServerOptions options;
  std::unique_ptr<ComponentDb> components;
  std::unique_ptr<EventHistory> events;
  wire::Fd listener;
  uid_t owner = ::getuid();
  std::optional<gid_t> shared_group;  // whose members may connect besides the owner and root

  std::map<int, Connection> connections;
  int next_connection = 1;
  std::size_t capacity = 1;  // connections held at most (ConnectionCapacity)
  ReserveDescriptor reserve;
  bool refusing = false;  // new connections are refused (told once in the log, until they are not)
  Clock::time_point listener_rests_until;  // no descriptor to refuse with: accept later
  std::size_t pending_output = 0;          // bytes of every connection's `output`
  std::uint64_t output_made = 0;           // bytes ever queued for any connection
  int backlog_served = 0;                  // the last backlogged connection a round served
  bool holding_output = false;             // Send queues without writing (a batch of replies)
  std::map<std::uint32_t, Instrumentation> instrumentations;
  std::uint32_t next_ci_handle = 1;
  std::uint32_t next_mgmt_handle = 1;
  std::int64_t next_xid = 1;
  std::map<std::int32_t, std::shared_ptr<const Component>> models;  // parsed once per run
  std::map<std::int32_t, nlohmann::json> model_json;  // as managers see them, built once
  // How long a round looks for what comes before it sleeps: while an instrumentation has an
  // exchange, and after a line was sent to a peer (it may well ask again at once).
  win32::SpinBudget answer_spin;
  win32::SpinBudget request_spin;
  int answered = 0;  // the connection a line went to last since the last round's wait
  // The budget of the spin that ended without anything, and when it began: what the sleep
  // after it teaches.
  win32::SpinBudget* spun = nullptr;
  Clock::time_point spin_started;

  // Group commit: indications taken since the last batch went to the writer, which stores
  // through a connection of its own so that listing events never waits for a sync.
  std::unique_ptr<EventHistory> writer_history;
  std::unique_ptr<HistoryWriter> writer;
  std::vector<HistoryWriter::Entry> indications_waiting;
  Clock::time_point last_indication;  // when the newest of them came

  // Indications their senders lost for good (never stored), by component, as each sender
  // (dmiapi's name for its process) last told its totals: kept for the daemon's run. Senders
  // whose connection has closed are folded into `lost_folded` when there are too many.
  struct SenderLosses {
    int connection = 0;
    std::map<std::uint32_t, std::uint64_t> by_component;
    // Alerts its process's alert library could not keep, counted with the component that
    // process instruments (0 when it instruments none).
    std::uint64_t alerts = 0;
    std::uint32_t alerts_component = 0;
    std::optional<Clock::time_point> logged;  // when its losses were last said
  };
  std::map<std::string, SenderLosses> lost_by_sender;
  std::map<std::uint32_t, std::uint64_t> lost_folded;
  std::map<std::uint32_t, std::uint64_t> alerts_lost_folded;
  // The component each process registered an instrumentation for last (its alerts are that
  // component's), kept after it unregisters: the alert library tells its count as it unloads.
  std::map<pid_t, std::uint32_t> instrumented_by_pid;

  // connection_loop.cc
  void Send(Connection& connection, const nlohmann::json& message);
  void SendBytes(Connection& connection, std::string_view bytes);
  void ReplyTo(int connection_id, const nlohmann::json& request_id, nlohmann::json reply);
  // The reply's line announces the bytes that follow it ("bytes").
  void ReplyWithBytes(int connection_id, const nlohmann::json& request_id, nlohmann::json reply,
                      std::string_view bytes);
  void Flush(Connection& connection);
  void DropOutput(Connection& connection);
  void Accept();
  // At the limit: closes the connection idle longest, if for idle_timeout and holding nothing
  // (no registration, subscription, request or reply under way); false when there is none.
  bool MakeRoom();
  // Says once, until new connections are served again, why they are refused.
  void TellRefusing(const std::string& why);
  void Read(Connection& connection);
  void HandleWaitingLines(Connection& connection);
  bool Paused(const Connection& connection) const;
  // Spins for the bytes of `due` (and looks at the others now and then): true when it read
  // some into `due`, false when poll found something (`ready`) or the spin ran out.
  bool SpinFor(std::vector<pollfd>& fds, Connection* due, win32::SpinBudget& spin, int* ready);
  void Close(int id);
  // One pass of the poll loop: false once `stop_fd` is readable or poll fails.
  bool Round(int stop_fd);
  // Round's steps: how long poll may sleep (0 while lines wait, the next deadline, the
  // listener's rest); the connection whose bytes are due now, with the budget of its spin;
  // the backlogged connections worked off in turn for at most kBacklogTimePerRound.
  int PollTimeout(bool work_waiting, Clock::duration listener_rest);
  Connection* DueConnection(int* due_id, win32::SpinBudget** budget);
  void ServeBacklogs(std::vector<int> backlogged);

  // request_table.cc
  void Handle(Connection& connection, const std::string& line);

  // manager_requests.cc
  std::shared_ptr<const Component> Model(std::int64_t id, nlohmann::json* refusal);
  nlohmann::json RegisteredGroups(std::int32_t component);
  nlohmann::json Registrations(std::int32_t component);
  Reply RegisterMgmt(Connection&, const nlohmann::json& request);
  Reply UnregisterMgmt(Connection&, const nlohmann::json& request);
  Reply FindComponent(Connection&, const nlohmann::json& request);
  Reply Install(Connection&, const nlohmann::json& request);
  Reply Uninstall(Connection&, const nlohmann::json& request);
  Reply ListComponents(Connection&, const nlohmann::json& request);
  Reply DescribeComponent(Connection&, const nlohmann::json& request);
  Reply DescribeGroup(Connection&, const nlohmann::json& request);
  const nlohmann::json* ModelJson(std::int64_t id, nlohmann::json* refusal);
  Reply Route(Connection& connection, const nlohmann::json& request);

  // instrumentation_link.cc
  Instrumentation* InstrumentationFor(std::int32_t component, std::int32_t group);
  Reply RegisterCi(Connection& connection, const nlohmann::json& request);
  Reply UnregisterCi(Connection&, const nlohmann::json& request);
  void HandleFrames(Connection& connection);
  // One row of the in-flight exchange, `bytes` long on the link: held for the answer (or
  // dropped once the answer has grown too large to hold), or added to the walk's stream: true.
  bool TakeRow(Instrumentation& ci, CiRow row, std::size_t bytes);
  void FinishInFlight(Instrumentation& ci, CiAnswer answer);
  // The binary rows of the in-flight walk read so far go to its manager as one part.
  void SendStreamPart(Instrumentation& ci);
  void DropInstrumentation(std::uint32_t handle, const char* why);
  // A call is over (answered, timed out in the queue or dropped): its manager may ask again.
  void CallLeft(const Call& call);
  void SendNext(Instrumentation& ci);
  void ExpireCalls();
  std::optional<Clock::time_point> NextDeadline();

  // event_requests.cc
  Reply Indicate(Connection&, const nlohmann::json& request);
  Reply ListEvents(Connection&, const nlohmann::json& request);
  Reply Subscribe(Connection& connection, const nlohmann::json& request);
  Reply ReportLost(Connection& connection, const nlohmann::json& request);
  std::uint64_t IndicationsLost(std::uint32_t component) const;
  std::uint64_t AlertsLost(std::uint32_t component) const;
  void StoreWaitingIndications();  // a batch to the writer when it is free
  void AnswerStoredIndications();  // the durable batch answered and pushed
  void RefuseIndication(int connection, const nlohmann::json& request_id, std::uint32_t status,
                        const std::string& why);
};

}  // namespace sl::dmisl
