// dmisl's one thread: the socket, every connection, the instrumentations and their queues
// of requests, driven by poll(2). Nothing blocks on a peer: a slow or silent instrumentation
// holds up only the requests for its own groups, and those only until their time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "servicelayer/store/component_db.h"
#include "servicelayer/store/event_history.h"
#include "servicelayer/wire/socket.h"

namespace sl::dmisl {

struct ServerOptions {
  std::filesystem::path socket_path;
  // How long a manager's request may wait for its instrumentation.
  std::chrono::milliseconds ci_timeout{300000};
  // At most this many connections (fewer when the descriptors allow fewer); at the limit, the
  // one idle longest, when for at least `idle_timeout`, is closed to make room for a new one.
  std::size_t max_connections = 1000;
  std::chrono::milliseconds idle_timeout{60000};
};

class Server {
 public:
  Server(ServerOptions options, std::unique_ptr<ComponentDb> components,
         std::unique_ptr<EventHistory> events);
  ~Server();

  // Binds the socket (mode 0600, a stale file replaced). False, with `why`, on failure.
  bool Listen(std::string* why);
  // Serves until `stop_fd` becomes readable.
  void Run(int stop_fd);

  // The daemon's inside (server_core.h), named here so that its parts can be kept apart.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl::dmisl
