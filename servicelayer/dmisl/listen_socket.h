// The daemon's socket: made private before anyone can reach it, and the peers it admits.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "servicelayer/wire/socket.h"

namespace sl::dmisl {

// A listening, non-blocking socket at `path` with mode 0600; a stale file is replaced (the
// pid file's lock says no other daemon serves it). Invalid, with `why`, on failure.
wire::Fd ListenPrivate(const std::filesystem::path& path, std::string* why);

// Who a peer is, as the kernel says.
struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
};

// Why the peer on `fd` may not talk to a daemon of `owner`, or nullopt when it may; `peer`
// receives its credentials when they could be read.
std::optional<std::string> RefusalOf(int fd, uid_t owner, Peer* peer);

}  // namespace sl::dmisl
