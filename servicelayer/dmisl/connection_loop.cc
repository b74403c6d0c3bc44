// The daemon's poll loop: accepting, reading, writing and closing connections.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "servicelayer/dmisl/listen_socket.h"
#include "servicelayer/dmisl/server_core.h"
#include "servicelayer/wire/status.h"

namespace sl::dmisl {
namespace {

using nlohmann::json;

// A follower that reads no faster than this falls behind: it is dropped, not waited for.
constexpr std::size_t kMaxPendingOutput = 32 * 1024 * 1024;

}  // namespace

void Server::Impl::Send(Connection& connection, const json& message) {
  connection.output += message.dump(-1, ' ', false, json::error_handler_t::replace);
  connection.output.push_back('\n');
  Flush(connection);
  if (connection.output.size() > kMaxPendingOutput) {
    std::fprintf(stderr, "dmisl: connection %d reads too slowly; closing it\n", connection.id);
    connection.output.clear();
    connection.closing = true;
  }
}

void Server::Impl::ReplyTo(int connection_id, const json& request_id, json reply) {
  auto found = connections.find(connection_id);
  if (found == connections.end()) return;
  if (!request_id.is_null()) reply["id"] = request_id;
  Send(found->second, reply);
}

void Server::Impl::Flush(Connection& connection) {
  while (!connection.output.empty()) {
    ssize_t sent = ::send(connection.fd.get(), connection.output.data(), connection.output.size(),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        connection.output.clear();
        connection.closing = true;
      }
      return;
    }
    connection.output.erase(0, static_cast<std::size_t>(sent));
  }
}

void Server::Impl::Accept() {
  for (;;) {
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
    connections.emplace(connection.id, std::move(connection));
  }
}

void Server::Impl::Read(Connection& connection) {
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(connection.fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) connection.closing = true;
      break;
    }
    if (got == 0) {
      connection.output.clear();
      connection.closing = true;
      break;
    }
    connection.input.append(chunk, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < sizeof chunk) break;
  }
  std::size_t start = 0;
  for (std::size_t newline; (newline = connection.input.find('\n', start)) != std::string::npos;
       start = newline + 1) {
    if (connection.closing && connection.output.empty()) break;
    Handle(connection, connection.input.substr(start, newline - start));
  }
  connection.input.erase(0, start);
  if (connection.input.size() > wire::kMaxLineBytes) {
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
  connections.erase(id);
}

Server::Server(ServerOptions options, std::unique_ptr<ComponentDb> components,
               std::unique_ptr<EventHistory> events)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->components = std::move(components);
  impl_->events = std::move(events);
}

Server::~Server() {
  if (impl_->listener.valid()) ::unlink(impl_->options.socket_path.c_str());
}

bool Server::Listen(std::string* why) {
  impl_->listener = ListenPrivate(impl_->options.socket_path, why);
  return impl_->listener.valid();
}

void Server::Run(int stop_fd) {
  Impl& s = *impl_;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<int> ids;
    fds.push_back({stop_fd, POLLIN, 0});
    fds.push_back({s.listener.get(), POLLIN, 0});
    for (auto& [id, connection] : s.connections) {
      short events = connection.closing ? 0 : POLLIN;
      if (!connection.output.empty()) events |= POLLOUT;
      fds.push_back({connection.fd.get(), events, 0});
      ids.push_back(id);
    }
    int timeout = -1;
    if (auto deadline = s.NextDeadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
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
        if (revents & (POLLIN | POLLHUP | POLLERR)) s.Read(connection);
      }
    }
    s.ExpireCalls();
    std::vector<int> finished;
    for (auto& [id, connection] : s.connections) {
      if (connection.closing && connection.output.empty()) finished.push_back(id);
    }
    for (int id : finished) s.Close(id);
  }
}

}  // namespace sl::dmisl
