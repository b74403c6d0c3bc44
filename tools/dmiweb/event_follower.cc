#include "tools/dmiweb/event_follower.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "settings/json_text.h"
#include "tools/dmiweb/redfish.h"

namespace dmiweb {
namespace {

constexpr std::size_t kHistoryPage = 1000;
constexpr std::chrono::seconds kReconnect{1};

}  // namespace

EventFollower::EventFollower(EventFeed* feed, SnapshotStore* store)
    : feed_(feed), store_(store), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventFollower::~EventFollower() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void EventFollower::Start() {
  thread_ = std::thread([this] { Run(); });
}

void EventFollower::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
}

bool EventFollower::Stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

bool EventFollower::AwaitEvent(const Source& source) {
  pollfd entries[2] = {{source.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  // Without the descriptor to stop by, look again now and then.
  int timeout_ms = stop_fd_ >= 0 ? -1 : 200;
  while (::poll(entries, stop_fd_ >= 0 ? 2 : 1, timeout_ms) < 0 && errno == EINTR) {
  }
  return !Stopping();
}

bool EventFollower::Sleep(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, duration, [&] { return stopping_; });
}

void EventFollower::Run() {
  while (Follow()) {
    // Without dmisl the picture can no longer be vouched for: the next request walks (and,
    // while dmisl stays away, answers that it cannot). This holds too when dmisl went away
    // before the follower got through to it.
    store_->Invalidate();
    if (!lost_) {
      lost_ = true;  // pages following the stream look once, and again when dmisl is back
      feed_->Publish("Unavailable", R"({"message":"the Service Layer does not answer"})");
    }
    if (!Sleep(kReconnect)) return;
  }
}

bool EventFollower::Follow() {
  Error error;
  auto source = Source::Connect(&error);
  if (!source) return true;
  std::int64_t last = 0;
  if (!source->FindComponent(kComponentClass, &component_, &error) ||
      !source->Subscribe(&last, &error)) {
    return true;
  }
  // What was stored before the subscription, from the first event not yet seen: pushed ones
  // that overlap are told apart by their sequence.
  for (std::int64_t from = feed_->last_sequence() + 1; from <= last;) {
    std::vector<EventRecord> page;
    if (!source->Events(from, kHistoryPage, &page, &error)) return true;
    if (page.empty()) break;
    for (const EventRecord& event : page) {
      if (event.component == component_) feed_->Add(event);
      from = event.sequence + 1;
    }
  }
  if (lost_) {
    // Back after a loss: walk now and tell the pages, which said they were not current.
    lost_ = false;
    store_->Invalidate();
    auto snapshot = store_->Current();
    feed_->Publish("Snapshot",
                   "{\"generation\":" + std::to_string(snapshot ? snapshot->generation : 0) + "}");
  }
  for (;;) {
    if (Stopping()) return false;
    // Events already read into the session's buffer first; then the thread sleeps until dmisl
    // sends (or goes away, which the next look tells).
    std::optional<EventRecord> event;
    if (!source->NextEvent(std::chrono::milliseconds(0), &event, &error)) return true;
    if (!event) {
      if (!AwaitEvent(*source)) return false;
      continue;
    }
    // Several events may have come together (many disks predicting in one poll): take all
    // that are here, then walk once.
    std::vector<EventRecord> fresh;
    while (event) {
      if (event->component == component_ && feed_->Add(*event)) fresh.push_back(*event);
      if (!source->NextEvent(std::chrono::milliseconds(0), &event, &error)) return true;
    }
    if (fresh.empty()) continue;
    store_->Invalidate();
    auto snapshot = store_->Current();
    for (const EventRecord& record : fresh) {
      feed_->Publish("Event", ntorsa::settings::JsonText(redfish::Event(snapshot.get(), record)));
    }
  }
}

}  // namespace dmiweb
