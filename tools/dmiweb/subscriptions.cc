/*
 * Keeps the list of event subscriptions and posts the feed's events to them. Add admits a
 * destination after CheckDestination; Follow, on its own thread, waits for messages and hands the
 * events to Deliver, which posts to one subscription after the other. Request threads and that
 * thread share the map under mutex_, which is not held while a post is under way. Stop ends the
 * feed and joins the thread, so the feed has to outlive this object.
 */
#include "tools/dmiweb/subscriptions.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "settings/json_text.h"
#include "tools/dmiweb/server.h"

namespace dmiweb {
namespace {

constexpr std::size_t kMaxDestination = 512;

// scheme://host[:port][/path] split; false when the URL is not of that form.
struct Url {
  std::string scheme, host, path;
  int port = 0;
};
bool SplitUrl(const std::string& url, Url* out) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  out->scheme = url.substr(0, scheme_end);
  std::size_t host_begin = scheme_end + 3;
  std::size_t path_begin = url.find('/', host_begin);
  // With no path, path_begin is npos and the length is far too large; substr then stops at the end
  // of the string.
  std::string authority = url.substr(host_begin, path_begin - host_begin);
  out->path = path_begin == std::string::npos ? "/" : url.substr(path_begin);
  if (authority.find('@') != std::string::npos) return false;  // no credentials in the URL
  std::size_t colon = authority.rfind(':');
  std::string port;
  // Brackets are looked at before the colon, because an IPv6 address has colons of its own that
  // would be taken for the start of a port.
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out->host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else if (colon != std::string::npos) {
    out->host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    out->host = authority;
  }
  out->port = out->scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    // Five digits at most keep std::stoi in range: "99999" converts and is refused below, where a
    // longer number could throw. An empty port, as in "localhost:", keeps the default.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    out->port = std::stoi(port);
    if (out->port < 1 || out->port > 65535) return false;
  }
  return !out->host.empty();
}

}  // namespace

std::string Subscriptions::CheckDestination(const std::string& url) {
  Url parts;
  if (url.size() > kMaxDestination || url.find_first_of(" \t\r\n") != std::string::npos ||
      !SplitUrl(url, &parts)) {
    return "the destination is an http or https URL";
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return "the destination is an http or https URL";
  }
  if (parts.host != "localhost" && !IsLoopbackAddress(parts.host)) {
    return "events are sent only to this host: 127.0.0.0/8, [::1] or localhost";
  }
  return std::string();
}

std::optional<Subscription> Subscriptions::Add(const std::string& destination,
                                               const std::string& context, std::string* why) {
  *why = CheckDestination(destination);
  if (!why->empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (subscriptions_.size() >= capacity_) {
    *why = "there are already " + std::to_string(capacity_) + " subscriptions";
    return std::nullopt;
  }
  Subscription subscription{next_id_, destination, context};
  // After 2147483647 comes 1, which avoids signed overflow and keeps ids positive.
  next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  subscriptions_[subscription.id] = subscription;
  return subscription;
}

bool Subscriptions::Remove(std::int32_t id) {
  std::lock_guard lock(mutex_);
  return subscriptions_.erase(id) > 0;
}

std::optional<Subscription> Subscriptions::Get(std::int32_t id) const {
  std::lock_guard lock(mutex_);
  auto found = subscriptions_.find(id);
  if (found == subscriptions_.end()) return std::nullopt;
  return found->second;
}

std::vector<Subscription> Subscriptions::List() const {
  std::lock_guard lock(mutex_);
  std::vector<Subscription> list;
  for (const auto& [id, subscription] : subscriptions_) list.push_back(subscription);
  return list;
}

// A second call while the thread exists does nothing. stopping_ is never reset, so a thread
// started after Stop ends without delivering.
void Subscriptions::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Follow(); });
}

void Subscriptions::Stop() {
  // Set before the feed is stopped, so that Follow skips the messages it has already fetched. The
  // join still waits for a Deliver under way, with its time-outs.
  stopping_ = true;
  // The server has ended: the feed tells no one any more, and its waiters (this thread too) end.
  feed_->Stop();
  if (thread_.joinable()) thread_.join();
}

void Subscriptions::Follow() {
  // Starts at the newest message, so events published before the thread gets here are not sent.
  std::uint64_t cursor = feed_->last_message();
  while (!stopping_) {
    bool stopped = false;
    // Asleep until a message comes or the feed stops.
    auto messages = feed_->WaitAfter(cursor, std::chrono::hours(24), &stopped);
    if (stopped) return;
    for (const StreamMessage& message : messages) {
      // Moves on for messages of other types too, or the next wait would return them again.
      cursor = message.id;
      if (message.type == "Event" && !stopping_) Deliver(message.data);
    }
  }
}

void Subscriptions::Deliver(const std::string& event) {
  // Parsing without exceptions gives a discarded value for bad text, which is not an object and
  // ends the delivery.
  auto body = nlohmann::json::parse(event, nullptr, false);
  if (!body.is_object()) return;
  // List returns copies, so the map can change during the posts: a subscription removed meanwhile
  // may still get this event, and one added meanwhile gets none before the next.
  for (const Subscription& subscription : List()) {
    Url url;
    if (!SplitUrl(subscription.destination, &url)) continue;
    body["Context"] = subscription.context;
    httplib::Client client(
        url.scheme + "://" +
        (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
        std::to_string(url.port));
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    client.set_write_timeout(5, 0);
    auto result = client.Post(url.path, ntorsa::settings::JsonText(body), "application/json");
    bool ok = result && result->status >= 200 && result->status < 300;
    std::lock_guard lock(mutex_);
    // Looked up again by id, since it may have been removed during the post; its count is then
    // dropped.
    auto found = subscriptions_.find(subscription.id);
    if (found != subscriptions_.end()) ++(ok ? found->second.delivered : found->second.failed);
  }
}

}  // namespace dmiweb
