// Redfish sessions: a login (a user name and a dmiweb token as its password) opens one and
// gets an X-Auth-Token for it. The table keeps each session's token as its SHA-256 digest
// only, and the digest of the token it was opened with, so that withdrawing that token from
// the token file ends its sessions too. A session idle for longer than the timeout ends; at
// most `capacity` are open at once. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/dmiweb/tokens.h"

namespace dmiweb {

struct SessionInfo {
  std::int32_t id = 0;
  std::string user;
  Rights rights = Rights::kNone;         // the most it may do; its login token may grant less now
  std::array<std::uint8_t, 32> login{};  // the digest of the token it was opened with
  std::int64_t created_ms = 0;           // wall clock, ms since 1970
};

class SessionTable {
 public:
  SessionTable(std::size_t capacity, std::chrono::seconds idle_timeout)
      : capacity_(capacity), idle_timeout_(idle_timeout) {}

  // Opens a session; its X-Auth-Token goes to *token, shown this once. Nothing when the table
  // is full of live sessions (or no random bytes could be had).
  std::optional<SessionInfo> Open(const std::string& user, Rights rights,
                                  const std::array<std::uint8_t, 32>& login, std::string* token);
  // The live session of an X-Auth-Token, its idle time begun again.
  std::optional<SessionInfo> Find(std::string_view token);
  std::optional<SessionInfo> Get(std::int32_t id);
  bool Close(std::int32_t id);
  std::vector<SessionInfo> List();
  std::chrono::seconds idle_timeout() const { return idle_timeout_; }

 private:
  struct Entry {
    SessionInfo info;
    std::array<std::uint8_t, 32> digest;
    std::chrono::steady_clock::time_point last_used;
  };
  // Drops the sessions idle for too long. Needs mutex_.
  void Expire(std::chrono::steady_clock::time_point now);

  const std::size_t capacity_;
  const std::chrono::seconds idle_timeout_;
  std::mutex mutex_;
  std::map<std::int32_t, Entry> sessions_;  // guarded by mutex_
  std::int32_t next_id_ = 1;                // guarded by mutex_
};

}  // namespace dmiweb
