// Which events become notifications. By default every event does (the service indicates a
// failing disk at every poll of it). Damped, a notification goes out when the state of what
// an event is about changes, and with `daily` again as a reminder once a day while it stays:
// what smartd's users know as `-M once` and `-M daily`. The state of a row is its last event's
// type and severity, per component, event class and row key, and is kept in memory: after
// dmisnmp restarts, the next event of each row is notified again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "servicelayer/manager/manager.h"

namespace dmisnmp {

enum class NotifyRepeat { kEach, kOnce, kDaily };

// "each", "once", "daily"; nullopt for anything else.
std::optional<NotifyRepeat> NotifyRepeatOf(const std::string& text);

class NotificationDamper {
 public:
  static constexpr std::int64_t kReminderMs = 24 * 3600 * 1000;

  explicit NotificationDamper(NotifyRepeat repeat) : repeat_(repeat) {}

  // Whether `event` is notified; time is the event's own (when dmisl stored it), so events
  // sent late after a reconnection are judged as they happened.
  bool Admit(const ntorsa::manager::Event& event);

 private:
  struct Sent {
    std::int32_t event_type = 0;
    std::int32_t severity = 0;
    std::int64_t time_ms = 0;  // of the last notification
  };
  NotifyRepeat repeat_;
  std::map<std::tuple<std::int32_t, std::string, std::int64_t>, Sent> rows_;
};

}  // namespace dmisnmp
