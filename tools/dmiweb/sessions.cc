/*
 * Keeps the open sessions in a map by id, with one mutex around each access. Open makes a secret,
 * hands it out and stores its digest; Find later hashes the token a request brings and looks for
 * that digest. There is no timer: idle sessions are dropped when Open, Find, Get or List next
 * runs. What callers get are copies, so a change to the table does not show in them.
 */
#include "tools/dmiweb/sessions.h"

#include <openssl/crypto.h>

namespace dmiweb {

void SessionTable::Expire(std::chrono::steady_clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A session idle for exactly the timeout stays. erase returns the next entry, which keeps the
    // loop valid while it removes.
    it = now - it->second.last_used > idle_timeout_ ? sessions_.erase(it) : std::next(it);
  }
}

std::optional<SessionInfo> SessionTable::Open(const std::string& user, Rights rights,
                                              const std::array<std::uint8_t, 32>& login,
                                              std::string* token) {
  std::string secret = TokenFile::NewSecret();
  if (secret.empty()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // Expiring comes before the capacity test, so that idle sessions do not keep a new login out.
  Expire(now);
  if (sessions_.size() >= capacity_) return std::nullopt;
  Entry entry;
  entry.info.id = next_id_;
  // Ids are not used again while dmiweb runs; after 2^31-1 of them it starts over.
  next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  entry.info.user = user;
  entry.info.rights = rights;
  entry.info.login = login;
  entry.info.created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  entry.digest = TokenFile::Digest(secret);
  entry.last_used = now;
  sessions_[entry.info.id] = entry;
  *token = std::move(secret);
  return entry.info;
}

std::optional<SessionInfo> SessionTable::Find(std::string_view token) {
  if (token.empty() || token.size() > 512) return std::nullopt;
  auto digest = TokenFile::Digest(token);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  Expire(now);
  // Every session is compared, in constant time, so the answer's timing says nothing.
  Entry* found = nullptr;
  for (auto& [id, entry] : sessions_) {
    if (CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0) found = &entry;
  }
  if (!found) return std::nullopt;
  // Of the lookups, this one alone renews the idle time; viewing a session through Get or List
  // does not prolong it. The pointer stays good because the lock is still held.
  found->last_used = now;
  return found->info;
}

std::optional<SessionInfo> SessionTable::Get(std::int32_t id) {
  std::lock_guard lock(mutex_);
  Expire(std::chrono::steady_clock::now());
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return std::nullopt;
  return found->second.info;
}

bool SessionTable::Close(std::int32_t id) {
  std::lock_guard lock(mutex_);
  return sessions_.erase(id) > 0;
}

std::vector<SessionInfo> SessionTable::List() {
  std::lock_guard lock(mutex_);
  Expire(std::chrono::steady_clock::now());
  std::vector<SessionInfo> list;
  for (const auto& [id, entry] : sessions_) list.push_back(entry.info);
  return list;
}

}  // namespace dmiweb
