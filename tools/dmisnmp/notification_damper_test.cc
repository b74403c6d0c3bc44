// The damper over a sequence of one disk's events, as the service makes them: which become
// notifications under each setting.
#include "tools/dmisnmp/notification_damper.h"

#include <gtest/gtest.h>

#include <vector>

namespace dmisnmp {
namespace {

namespace mgr = ntorsa::manager;

constexpr std::int64_t kHour = 3600 * 1000;

mgr::Event EventAt(std::int64_t hours, std::int32_t severity, std::int64_t row = 4) {
  mgr::Event event;
  event.time_ms = hours * kHour;
  event.component = 1;
  event.event_class = "EventGeneration|VARNELL^^Storage Devices|001";
  event.row_key = row;
  event.event_type = 4;
  event.severity = severity;
  return event;
}

TEST(NotificationDamperTest, NotifiesChangesOnceOrDailyAsAsked) {
  // Disk 4 predicts at every poll (severity 32), then is healthy (4), then fails again; disk 5
  // predicts meanwhile.
  const std::vector<mgr::Event> events = {
      EventAt(0, 32),  EventAt(1, 32),  EventAt(23, 32), EventAt(24, 32), EventAt(30, 32, 5),
      EventAt(47, 32), EventAt(48, 32), EventAt(49, 4),  EventAt(50, 32), EventAt(51, 32),
  };
  const struct {
    NotifyRepeat repeat;
    std::vector<bool> sent;
  } kCases[] = {
      {NotifyRepeat::kEach, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {NotifyRepeat::kOnce, {1, 0, 0, 0, 1, 0, 0, 1, 1, 0}},
      {NotifyRepeat::kDaily, {1, 0, 0, 1, 1, 0, 1, 1, 1, 0}},
  };
  for (const auto& test : kCases) {
    NotificationDamper damper(test.repeat);
    std::vector<bool> sent;
    for (const mgr::Event& event : events) sent.push_back(damper.Admit(event));
    EXPECT_EQ(sent, test.sent) << "repeat " << static_cast<int>(test.repeat);
  }
}

}  // namespace
}  // namespace dmisnmp
