// The library's messages to the syslog daemon, under its own name: sent on a socket of its own
// rather than through syslog(3), whose openlog would rename every message of the process that
// loaded the library and leave it pointing into the library once it is unloaded.
#pragma once

#include <chrono>
#include <string>

namespace amslib {

class SyslogSender {
 public:
  // `socket` is the daemon's datagram socket (/dev/log).
  explicit SyslogSender(std::string socket) : socket_(std::move(socket)) {}
  ~SyslogSender();
  SyslogSender(const SyslogSender&) = delete;
  SyslogSender& operator=(const SyslogSender&) = delete;

  // One message, "<priority>time amslib[pid]: text" as syslog(3) writes it; `priority` holds
  // the facility too. Dropped while no daemon listens (looked for again once a second).
  // Not thread-safe: the caller serialises.
  void Send(int priority, const std::string& text);

 private:
  bool Connect();

  std::string socket_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point next_try_{};
};

}  // namespace amslib
