// The control channel between a service process and the processes that control it: a Unix
// socket in the state directory, served by the service's dispatcher. Messages are lists of
// byte strings, framed by length.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "win32/base.h"

namespace win32 {

using Message = std::vector<std::string>;

// Only the owning user and root may control a service.
bool PeerMayControl(uid_t peer_uid, uid_t owner_uid);

// The uid at the other end of a connected socket.
DWORD PeerUid(int fd, uid_t* uid);

DWORD ListenChannel(const std::filesystem::path& path, int* fd);
DWORD ConnectChannel(const std::filesystem::path& path, int* fd);

// Frame layout: a 4-byte little-endian count of fields, then per field a 4-byte little-endian
// length and its bytes.
std::string EncodeMessage(const Message& message);
// Nothing when the frame is malformed or longer than the limit.
bool DecodeMessage(const std::string& frame, Message* message);

DWORD SendMessage(int fd, const Message& message);
// ERROR_TIMEOUT when no whole message came within the limit (host time, not scaled).
DWORD ReceiveMessage(int fd, Message* message, std::chrono::milliseconds limit);

}  // namespace win32
