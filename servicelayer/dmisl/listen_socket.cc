#include "servicelayer/dmisl/listen_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sl::dmisl {

wire::Fd ListenPrivate(const std::filesystem::path& path_name, std::string* why) {
  const std::string& path = path_name.native();
  // Bound and listening under a temporary name first, then renamed into place: a client that
  // finds the socket's name can connect at once.
  const std::string bound_path = path + ".new";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (bound_path.size() >= sizeof address.sun_path) {
    *why = "the socket path " + path + " is too long";
    return wire::Fd();
  }
  std::memcpy(address.sun_path, bound_path.c_str(), bound_path.size() + 1);
  wire::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *why = std::string("socket: ") + std::strerror(errno);
    return wire::Fd();
  }
  ::unlink(bound_path.c_str());
  // Created with no access for others from the start, then made exactly 0600.
  mode_t old_mask = ::umask(0177);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) {
    *why = "cannot bind " + bound_path + ": " + std::strerror(errno);
    return wire::Fd();
  }
  if (::chmod(bound_path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::rename(bound_path.c_str(), path.c_str()) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::unlink(bound_path.c_str());
    return wire::Fd();
  }
  return fd;
}

std::optional<std::string> RefusalOf(int fd, uid_t owner, Peer* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::string("the peer's credentials cannot be read");
  }
  *peer = {credentials.uid, credentials.pid};
  if (wire::PeerAllowed(credentials.uid, owner)) return std::nullopt;
  return "user " + std::to_string(credentials.uid) + " may not use the Service Layer of user " +
         std::to_string(owner);
}

}  // namespace sl::dmisl
