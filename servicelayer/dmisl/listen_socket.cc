#include "servicelayer/dmisl/listen_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace sl::dmisl {

wire::Fd ListenPrivate(const std::filesystem::path& path_name, std::optional<gid_t> group,
                       std::string* why) {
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
  // Shared: the group is given before the mode lets it in.
  if ((group && ::chown(bound_path.c_str(), static_cast<uid_t>(-1), *group) != 0) ||
      ::chmod(bound_path.c_str(), group ? 0660 : 0600) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::rename(bound_path.c_str(), path.c_str()) != 0) {
    *why = "cannot listen on " + path + ": " + std::strerror(errno);
    ::unlink(bound_path.c_str());
    return wire::Fd();
  }
  return fd;
}

namespace {

// Whether the peer is in `group`: its group, or one of its supplementary groups as they were
// when it connected.
bool PeerInGroup(int fd, const ucred& credentials, gid_t group) {
  if (credentials.gid == group) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), group) != groups.end();
    }
    if (errno != ERANGE) return false;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return false;
}

}  // namespace

std::optional<std::string> RefusalOf(int fd, uid_t owner, std::optional<gid_t> group, Peer* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return std::string("the peer's credentials cannot be read");
  }
  *peer = {credentials.uid, credentials.pid};
  if (wire::PeerAllowed(credentials.uid, owner)) return std::nullopt;
  if (group && PeerInGroup(fd, credentials, *group)) return std::nullopt;
  return "user " + std::to_string(credentials.uid) + " may not use the Service Layer of user " +
         std::to_string(owner) +
         (group ? " (nor is it in group " + std::to_string(*group) + ")" : "");
}

}  // namespace sl::dmisl
