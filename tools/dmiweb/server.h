// dmiweb's HTTP side: the Redfish service, /metrics, the live event stream and the page,
// behind bearer tokens and Redfish sessions. Requests are answered on a pool of threads from the
// snapshot store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/dmiweb/event_feed.h"
#include "tools/dmiweb/snapshot_store.h"
#include "tools/dmiweb/tokens.h"

namespace httplib {
class Server;
}

namespace dmiweb {

struct ServerSettings {
  std::string address = "127.0.0.1";
  int port = 8470;  // 0: any free port
  bool allow_remote = false;
  // Names a request's Host header may give besides the listening address (and, on loopback,
  // the loopback names): a page of another site whose name was made to point here cannot use
  // a browser on this host to reach us. Empty on a remote address: any; "*": any.
  std::vector<std::string> hosts;
  std::filesystem::path tls_certificate, tls_key;
  int threads = 16;
  int max_streams = 8;  // live streams at once; each holds a thread while it is open
  int max_queued = 64;  // accepted connections waiting for a thread; more are closed at once
  bool log_requests = false;
  // Logins (POST SessionService/Sessions, and Basic authentication where allowed) take a
  // dmiweb token as their password and grant at most `login_rights`.
  bool basic_auth = false;
  Rights login_rights = Rights::kRead;
  int session_timeout_seconds = 1800;
  int max_sessions = 64;
  int max_subscriptions = 8;
  std::string version;  // dmiweb's, for the manager resource
  // Storage's StorageControllers, deprecated in favour of Controllers, kept for older clients.
  bool storage_controllers = true;
};

// Whether a numeric address is loopback (127.0.0.0/8 or ::1); false for names and garbage.
bool IsLoopbackAddress(const std::string& address);
// Whether a request whose Host header is `host` ("name", "name:port", "[::1]:port") is for us.
bool HostAllowed(const ServerSettings& settings, const std::string& host);
// Why these settings may not be used (a non-loopback address without allow_remote, a
// certificate without a key, ...); empty when they may.
std::string CheckSettings(const ServerSettings& settings);

// Sets one prediction-control attribute of a device; false with the Service Layer's answer.
using ControlSetter = std::function<bool(std::int32_t device, ComponentReader::Control control,
                                         std::int64_t value, Error* error)>;

// Reads the component's stored events from a sequence on, for what the feed no longer keeps.
using HistoryReader = std::function<bool(std::int64_t from, std::size_t limit,
                                         std::vector<EventRecord>* events, Error* error)>;

class WebServer {
 public:
  WebServer(ServerSettings settings, TokenFile* tokens, SnapshotStore* store, EventFeed* feed,
            ControlSetter setter, HistoryReader history);
  ~WebServer();

  // Binds the address; false, with why. port() then answers the port bound.
  bool Bind(std::string* why);
  int port() const { return port_; }
  bool tls() const;
  // Serves until Stop.
  void Run();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace dmiweb
