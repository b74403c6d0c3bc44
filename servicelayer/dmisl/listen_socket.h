// The daemon's socket: made private before anyone can reach it, and the peers it admits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "servicelayer/wire/socket.h"

namespace sl::dmisl {

// A listening, non-blocking socket at `path` with mode 0600, or 0660 and given `group` when
// the daemon shares it with one; a stale file is replaced (the pid file's lock says no other
// daemon serves it). Invalid, with `why`, on failure.
wire::Fd ListenPrivate(const std::filesystem::path& path, std::optional<gid_t> group,
                       std::string* why);

// Who a peer is, as the kernel says.
struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
};

// Why the peer on `fd` may not talk to a daemon of `owner` (shared with the members of
// `group`, when given), or nullopt when it may; `peer` receives its credentials when they
// could be read.
std::optional<std::string> RefusalOf(int fd, uid_t owner, std::optional<gid_t> group, Peer* peer);

}  // namespace sl::dmisl
