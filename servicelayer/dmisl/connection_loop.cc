// The daemon's poll loop: accepting, reading, writing and closing connections.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "logging/log.h"
#include "servicelayer/dmisl/listen_socket.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/status.h"
#include "settings/state_directory.h"
#include "win32/parking.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// A peer that reads no faster than this falls behind: it is dropped, not waited for.
constexpr std::size_t kMaxPendingOutput = 32 * 1024 * 1024;
// Nor may all peers together hold more than this unsent: the one that grows past it goes.
constexpr std::size_t kMaxTotalPendingOutput = 256 * 1024 * 1024;
// A connection's requests are not read while this much of its replies is unsent, so a peer
// that sends without reading slows only itself.
constexpr std::size_t kPauseReadingAt = 1024 * 1024;

// What one connection gets of one poll round before the next is served: one read of at most
// kReadBytesPerRound, then requests handled until kLinesPerRound of them or replies of
// kReplyBytesPerRound (an expensive request counts by what it made).
constexpr std::size_t kReadBytesPerRound = 64 * 1024;
constexpr int kLinesPerRound = 16;
constexpr std::size_t kReplyBytesPerRound = 32 * 1024;
// Backlogs are worked off for at most this long per round, in turn, so that the next poll
// (and whoever has just asked) never waits behind all of them.
constexpr auto kBacklogTimePerRound = std::chrono::milliseconds(4);
// Indications are gathered into one batch while they keep coming within this time of each
// other; a sync costs several milliseconds, so waiting this long for more is cheap.
constexpr auto kIndicationGathering = std::chrono::microseconds(1000);
// A manager's requests are not read while this many of them wait for instrumentations: a
// pipeline that deep keeps them busy, and deeper ones only queue work ahead of other managers.
constexpr int kMaxCallsPerManager = 16;
// Indications not yet handed to the writer; beyond this their senders are not read.
constexpr std::size_t kMaxIndicationsWaiting = 16384;
// A batch of indications this large is stored without waiting for more.
constexpr std::size_t kLargeIndicationBatch = 4096;
// With no descriptor left, not even the reserve, the listener is not looked at for this long:
// the peers waiting on it cannot be taken, and would wake every round.
constexpr auto kListenerRest = std::chrono::milliseconds(100);

std::string RefusalLine(const std::string& why) {
  return json{{"error", why}, {"status", kStatusTooManyConnections}}.dump() + "\n";
}

}  // namespace

void Server::Impl::Send(Connection& connection, const json& message) {
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  SendBytes(connection, line);
}

void Server::Impl::SendBytes(Connection& connection, std::string_view bytes) {
  // A peer dropped for not reading stays dropped: what is still made for it (the rest of a
  // walk in flight) must not keep it open.
  if (connection.dropped) return;
  answered = connection.id;
  std::size_t before = connection.output.size();
  connection.output += bytes;
  pending_output += connection.output.size() - before;
  output_made += connection.output.size() - before;
  if (!holding_output) Flush(connection);
  if (connection.output.size() > kMaxPendingOutput || pending_output > kMaxTotalPendingOutput) {
    ntorsa::log::ReportWarning(
        "dmisl: connection " + std::to_string(connection.id) + " reads too slowly (" +
            std::to_string(connection.output.size()) + " bytes unsent); closing it",
        {{"CONNECTION", std::to_string(connection.id)}});
    DropOutput(connection);
    connection.closing = true;
  }
}

void Server::Impl::DropOutput(Connection& connection) {
  pending_output -= connection.output.size();
  connection.output.clear();
  connection.dropped = true;
}

void Server::Impl::ReplyTo(int connection_id, const json& request_id, json reply) {
  auto found = connections.find(connection_id);
  if (found == connections.end()) return;
  if (!request_id.is_null()) reply["id"] = request_id;
  Send(found->second, reply);
}

void Server::Impl::ReplyWithBytes(int connection_id, const json& request_id, json reply,
                                  std::string_view bytes) {
  auto found = connections.find(connection_id);
  if (found == connections.end()) return;
  if (!request_id.is_null()) reply["id"] = request_id;
  reply["bytes"] = bytes.size();
  Send(found->second, reply);
  if (!found->second.closing) SendBytes(found->second, bytes);
}

void Server::Impl::Flush(Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t sent = ::send(connection.fd.get(), connection.output.data(), connection.output.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        DropOutput(connection);
        connection.closing = true;
      }
      return;
    }
    connection.output.erase(0, static_cast<std::size_t>(sent));
    pending_output -= static_cast<std::size_t>(sent);
  }
}

void Server::Impl::TellRefusing(const std::string& why) {
  if (refusing) return;
  refusing = true;
  ntorsa::log::ReportWarning("dmisl: " + why + "; new connections are refused until some close");
}

bool Server::Impl::MakeRoom() {
  std::set<int> instrumentation_links;
  for (const auto& [handle, ci] : instrumentations) instrumentation_links.insert(ci.connection);
  const auto now = Clock::now();
  const Connection* oldest = nullptr;
  for (const auto& [id, connection] : connections) {
    bool holds = connection.closing || connection.subscribed || connection.indicates ||
                 connection.binary || connection.calls > 0 || !connection.input.empty() ||
                 !connection.output.empty() || instrumentation_links.count(id) != 0;
    if (holds || now - connection.active < options.idle_timeout) continue;
    if (oldest == nullptr || connection.active < oldest->active) oldest = &connection;
  }
  if (oldest == nullptr) return false;
  Close(oldest->id);
  return true;
}

void Server::Impl::Accept() {
  for (;;) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EMFILE && errno != ENFILE) return;
      TellRefusing("no file descriptor is left (" + std::to_string(connections.size()) +
                   " connections)");
      // Those waiting are told why with the reserve; without it, the listener rests.
      std::string line = RefusalLine("dmisl has no file descriptor left for a connection");
      while (reserve.RefuseOne(listener.get(), line)) {
      }
      if (!reserve.held()) listener_rests_until = Clock::now() + kListenerRest;
      return;
    }
    if (connections.size() >= capacity && !MakeRoom()) {
      std::string held =
          std::to_string(connections.size()) + " connections, its limit, none of them idle";
      TellRefusing("it holds " + held);
      std::string why = "dmisl holds " + held;
      std::string line = RefusalLine(why);
      [[maybe_unused]] ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    refusing = false;
    Connection connection;
    connection.id = next_connection++;
    connection.fd.Reset(fd);
    connection.active = Clock::now();
    Peer peer;
    if (auto refusal = RefusalOf(fd, owner, shared_group, &peer)) {
      // Told why, then closed: nothing it sends is read.
      ntorsa::log::ReportWarning("dmisl: refused a connection: " + *refusal);
      Send(connection, {{"error", *refusal}, {"status", kStatusAccessDenied}});
      connection.closing = true;
    } else {
      connection.uid = peer.uid;
      connection.pid = peer.pid;
      Send(connection, {{"protocol", wire::kProtocolVersion}, {"server", "dmisl"}});
    }
    connections.emplace(connection.id, std::move(connection));
  }
}

bool Server::Impl::Paused(const Connection& connection) const {
  // A sender of indications waits while the history is that far behind: its own side keeps
  // them (unreleased) until they are stored, so nothing is lost by waiting.
  return connection.output.size() >= kPauseReadingAt || connection.calls >= kMaxCallsPerManager ||
         (connection.indicates && indications_waiting.size() >= kMaxIndicationsWaiting);
}

void Server::Impl::Read(Connection& connection) {
  char chunk[kReadBytesPerRound];
  for (;;) {
    ssize_t got = ::read(connection.fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) connection.closing = true;
      break;
    }
    if (got == 0) {
      // A peer that only stopped sending still reads its replies, to the last request, which
      // may lack its newline; an end seen again is one of the whole connection.
      if (connection.ended) {
        DropOutput(connection);
        connection.closing = true;
      } else if (!connection.binary && !connection.input.empty() &&
                 connection.input.back() != '\n') {
        connection.input.push_back('\n');
      }
      connection.ended = true;
      break;
    }
    connection.input.append(chunk, static_cast<std::size_t>(got));
    connection.active = Clock::now();
    break;
  }
  HandleWaitingLines(connection);
}

bool Server::Impl::SpinFor(std::vector<pollfd>& fds, Connection* due, win32::SpinBudget& spin,
                           int* ready) {
  // A look at the connection whose bytes are due is a read, so what it brings is read at
  // once; the others are looked at every few looks. The first look is at all of them, so a
  // peer that always has more to say never keeps the others from being read.
  constexpr int kLooksPerPoll = 8;
  char chunk[kReadBytesPerRound];
  const auto start = Clock::now();
  *ready = ::poll(fds.data(), fds.size(), 0);
  if (*ready != 0) {
    if (*ready > 0) spin.SpinSucceeded();
    return false;
  }
  win32::SpinPacer pacer(start, spin.Current(), 1);
  int looks = 0;
  while (pacer.Next()) {
    if (due != nullptr) {
      ssize_t got = ::recv(due->fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        due->input.append(chunk, static_cast<std::size_t>(got));
        due->active = Clock::now();
        spin.SpinSucceeded();
        return true;
      }
      // The end of the connection or an error: poll tells, and Read handles it.
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) due = nullptr;
    }
    if (due == nullptr || ++looks % kLooksPerPoll == 0) {
      *ready = ::poll(fds.data(), fds.size(), 0);
      if (*ready != 0) {
        if (*ready > 0) spin.SpinSucceeded();
        return false;
      }
    }
  }
  spin_started = start;
  spun = &spin;
  return false;
}

void Server::Impl::HandleWaitingLines(Connection& connection) {
  if (connection.binary) return HandleFrames(connection);
  std::size_t start = 0;
  int handled = 0;
  std::uint64_t output_before = output_made;
  for (std::size_t newline; (newline = connection.input.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    if (connection.dropped || (connection.closing && connection.output.empty()) ||
        handled == kLinesPerRound || output_made > output_before + kReplyBytesPerRound ||
        Paused(connection)) {
      break;
    }
    Handle(connection, connection.input.substr(start, newline - start));
    ++handled;
    if (connection.binary) {
      // A registration that asked for the binary link: what follows it are frames.
      connection.input.erase(0, newline + 1);
      connection.lines_waiting = false;
      return HandleFrames(connection);
    }
  }
  connection.input.erase(0, start);
  connection.lines_waiting = connection.input.find('\n') != std::string::npos;
  if (!connection.lines_waiting && connection.input.size() > wire::kMaxLineBytes) {
    ntorsa::log::ReportWarning("dmisl: connection " + std::to_string(connection.id) +
                               " sent a line of more than " + std::to_string(wire::kMaxLineBytes) +
                               " bytes; closing it");
    Send(connection, Status(kStatusIllFormed, "request line too long"));
    connection.closing = true;
  }
}

void Server::Impl::Close(int id) {
  std::vector<std::uint32_t> owned;
  for (auto& [handle, ci] : instrumentations) {
    if (ci.connection == id) owned.push_back(handle);
  }
  for (std::uint32_t handle : owned) DropInstrumentation(handle, "closed its connection");
  // Nobody waits for the requests a gone manager left queued: instrumentations do not run
  // them, and the one in flight is answered to nobody.
  for (auto& [handle, ci] : instrumentations) {
    std::erase_if(ci.queue, [id](const Call& call) { return call.manager == id; });
    if (ci.in_flight && ci.in_flight->manager == id) ci.in_flight_answered = true;
  }
  if (auto found = connections.find(id); found != connections.end()) DropOutput(found->second);
  connections.erase(id);
}

Server::Server(ServerOptions options, std::unique_ptr<ComponentDb> components,
               std::unique_ptr<EventHistory> events)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->capacity = ConnectionCapacity(impl_->options.max_connections);
  if (impl_->capacity < impl_->options.max_connections) {
    ntorsa::log::ReportWarning(
        "dmisl: serves at most " + std::to_string(impl_->capacity) +
            " connections: the limit on open files allows no more (LimitNOFILE, ulimit -n)",
        {{"CAPACITY", std::to_string(impl_->capacity)}});
  }
  impl_->components = std::move(components);
  impl_->events = std::move(events);
  EventHistory* history = impl_->events.get();
  auto own = EventHistory::Open(history->path());
  if (own) {
    impl_->writer_history = std::move(*own);
    history = impl_->writer_history.get();
  } else {
    ntorsa::log::ReportWarning("dmisl: the history's writer shares its connection: " +
                               own.error().ToString());
  }
  impl_->writer = std::make_unique<HistoryWriter>(history);
}

Server::~Server() {
  if (impl_->listener.valid()) ::unlink(impl_->options.socket_path.c_str());
}

bool Server::Listen(std::string* why) {
  // The system instance is shared with its group when the units made it so; any other
  // instance is its owner's (and root's) alone.
  if (auto group = ntorsa::settings::SharedGroup(impl_->options.socket_path.parent_path())) {
    impl_->shared_group = static_cast<gid_t>(*group);
  }
  impl_->listener = ListenPrivate(impl_->options.socket_path, impl_->shared_group, why);
  return impl_->listener.valid();
}

void Server::Run(int stop_fd) {
  while (impl_->Round(stop_fd)) {
  }
}

bool Server::Impl::Round(int stop_fd) {
  std::vector<pollfd> fds;
  std::vector<int> ids;
  fds.push_back({stop_fd, POLLIN, 0});
  const auto rest = listener_rests_until - Clock::now();
  fds.push_back({listener.get(), rest.count() > 0 ? short{0} : short{POLLIN}, 0});
  fds.push_back({writer->ready_fd(), POLLIN, 0});
  constexpr std::size_t kFirstConnection = 3;
  bool work_waiting = false;
  for (auto& [id, connection] : connections) {
    bool reads = !connection.closing && !connection.ended && !connection.lines_waiting &&
                 !Paused(connection);
    short events = reads ? POLLIN : 0;
    if (!connection.output.empty()) events |= POLLOUT;
    fds.push_back({connection.fd.get(), events, 0});
    ids.push_back(id);
    if (connection.lines_waiting && !Paused(connection)) work_waiting = true;
  }
  int timeout = PollTimeout(work_waiting, rest);
  int ready = 0;
  // What comes next is often only microseconds away: an instrumentation that has an exchange
  // answers within them, and a manager just answered often asks again at once. Looking a few
  // times before sleeping in poll spares the wake-up, which costs more than the work. Each
  // has its own budget, so an idle daemon (nothing due, nobody just answered) never spins.
  win32::SpinBudget* budget = nullptr;
  int due_id = 0;
  Connection* due = DueConnection(&due_id, &budget);
  bool due_read = false;
  spun = nullptr;
  if (timeout != 0 && due != nullptr) due_read = SpinFor(fds, due, *budget, &ready);
  if (ready == 0 && !due_read) {
    ready = ::poll(fds.data(), fds.size(), timeout);
    if (spun != nullptr) spun->Slept(Clock::now() - spin_started);
  }
  if (ready < 0 && errno != EINTR) {
    ntorsa::log::ReportError(std::string("dmisl: poll: ") + std::strerror(errno));
    return false;
  }
  if (fds[0].revents != 0) return false;
  if (ready > 0 && (fds[1].revents & POLLIN)) Accept();
  if (ready > 0 && (fds[2].revents & POLLIN)) AnswerStoredIndications();
  // Peers with nothing left over from earlier rounds go first: a manager that asks now and
  // then is answered within this round however many others keep the daemon busy.
  std::vector<int> backlogged;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto found = connections.find(ids[i]);
    if (found == connections.end()) continue;
    Connection& connection = found->second;
    short revents = ready > 0 ? fds[i + kFirstConnection].revents : 0;
    if (revents & POLLOUT) Flush(connection);
    if (due_read && ids[i] == due_id) {
      HandleWaitingLines(connection);  // the spin read it
    } else if (connection.lines_waiting) {
      backlogged.push_back(ids[i]);
    } else if (revents & (POLLIN | POLLHUP | POLLERR)) {
      Read(connection);
    }
  }
  ServeBacklogs(std::move(backlogged));
  // Indications that come together are stored together: a batch goes to the writer once
  // none has come for kIndicationGathering (or once it is large), not after the first few.
  if (Clock::now() - last_indication >= kIndicationGathering ||
      indications_waiting.size() >= kLargeIndicationBatch) {
    StoreWaitingIndications();
  }
  ExpireCalls();
  std::vector<int> finished;
  for (auto& [id, connection] : connections) {
    bool done = connection.closing ||
                (connection.ended && !connection.lines_waiting && connection.calls == 0);
    if (done && connection.output.empty()) finished.push_back(id);
  }
  for (int id : finished) Close(id);
  return true;
}

int Server::Impl::PollTimeout(bool work_waiting, Clock::duration listener_rest) {
  int timeout = -1;
  if (work_waiting) {
    timeout = 0;
  } else if (!indications_waiting.empty() && !writer->busy()) {
    timeout = 1;  // the batch goes once its gathering time is over
  } else if (auto deadline = NextDeadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
  }
  if (listener_rest.count() > 0) {
    auto resting = std::chrono::ceil<std::chrono::milliseconds>(listener_rest).count();
    timeout =
        timeout < 0 ? static_cast<int>(resting) : std::min(timeout, static_cast<int>(resting));
  }
  return timeout;
}

Connection* Server::Impl::DueConnection(int* due_id, win32::SpinBudget** budget) {
  *due_id = 0;
  for (auto& [handle, ci] : instrumentations) {
    if (ci.in_flight) {
      *due_id = ci.connection;
      break;
    }
  }
  *budget = *due_id != 0 ? &answer_spin : &request_spin;
  if (*due_id == 0) *due_id = answered;
  answered = 0;
  auto found = connections.find(*due_id);
  if (found == connections.end()) return nullptr;
  const Connection& connection = found->second;
  if (connection.closing || connection.ended || connection.lines_waiting || Paused(connection)) {
    return nullptr;
  }
  return &found->second;
}

void Server::Impl::ServeBacklogs(std::vector<int> backlogged) {
  if (backlogged.empty()) return;
  auto round_end = Clock::now() + kBacklogTimePerRound;
  // Start after the one served last, so every backlog gets its turn.
  auto first = std::upper_bound(backlogged.begin(), backlogged.end(), backlog_served);
  std::rotate(backlogged.begin(), first, backlogged.end());
  for (int id : backlogged) {
    auto found = connections.find(id);
    if (found == connections.end()) continue;
    HandleWaitingLines(found->second);
    backlog_served = id;
    if (Clock::now() >= round_end) break;
  }
}

}  // namespace sl::dmisl
