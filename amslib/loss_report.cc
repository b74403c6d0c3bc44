/*
 * Sends one JSON line to a Unix stream socket and reads lines back until one carries the request's
 * id or the time is up. Once the socket is open, each way out closes it. The reason is written to
 * why before the outcome is known, so it means something only when the result is false.
 */
#include "amslib/loss_report.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace amslib {

bool TellLostAlerts(const std::filesystem::path& state_directory, const std::string& sender,
                    std::uint64_t alerts, std::chrono::milliseconds wait, std::string* why) {
  std::string socket_path = (state_directory / "dmisl.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator needs a place too: where sun_path has 108 bytes, a path of 107 characters fits
  // and one of 108 is refused.
  if (socket_path.size() >= sizeof address.sun_path) {
    *why = "the socket's path is too long";
    return false;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *why = std::string("cannot connect to dmisl: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  // The sender is ours: letters, digits and dashes, nothing to escape.
  std::string line = "{\"op\":\"lost\",\"id\":1,\"sender\":\"" + sender +
                     "\",\"alerts\":" + std::to_string(alerts) + "}\n";
  // Without MSG_NOSIGNAL, a peer that has already hung up would raise SIGPIPE, which by default
  // ends the process that loaded the library.
  bool answered =
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  *why = answered ? "dmisl did not answer in time" : std::strerror(errno);
  answered = false;
  // The greeting comes first; the reply is the line that carries our id.
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::string input;
  while (!answered) {
    // The deadline is fixed once, so lines that are not the reply do not extend the wait. Rounding
    // up keeps the last fraction usable: 0.4 ms left polls for 1 ms, where rounding down would
    // give 0 and stop early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready = {fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[1024];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      *why = "dmisl closed the connection";
      break;
    }
    input.append(chunk, static_cast<std::size_t>(got));
    // One read may bring several lines or part of one. Whole lines are checked and removed in
    // turn, and an unfinished tail stays in input for the next read to complete.
    for (std::size_t end; !answered && (end = input.find('\n')) != std::string::npos;
         input.erase(0, end + 1)) {
      std::string reply = input.substr(0, end);
      // The comma or brace after the 1 keeps ids such as 12 from matching. Nothing else in the
      // line is looked at, so any reply with this id counts as an answer.
      answered = reply.find("\"id\":1,") != std::string::npos ||
                 reply.find("\"id\":1}") != std::string::npos;
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace amslib
