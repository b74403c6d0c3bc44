#include "tools/dmisnmp/notification_damper.h"

namespace dmisnmp {

std::optional<NotifyRepeat> NotifyRepeatOf(const std::string& text) {
  if (text == "each") return NotifyRepeat::kEach;
  if (text == "once") return NotifyRepeat::kOnce;
  if (text == "daily") return NotifyRepeat::kDaily;
  return std::nullopt;
}

bool NotificationDamper::Admit(const ntorsa::manager::Event& event) {
  if (repeat_ == NotifyRepeat::kEach) return true;
  auto [row, first] = rows_.try_emplace({event.component, event.event_class, event.row_key});
  Sent& sent = row->second;
  bool changed = first || sent.event_type != event.event_type || sent.severity != event.severity;
  bool remind = repeat_ == NotifyRepeat::kDaily && event.time_ms - sent.time_ms >= kReminderMs;
  if (!changed && !remind) return false;
  sent = {event.event_type, event.severity, event.time_ms};
  return true;
}

}  // namespace dmisnmp
