#include "tools/dmisnmp/notifier.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <ctime>
#include <vector>

#include "tools/dmisnmp/agent_values.h"
#include "tools/dmisnmp/event_row.h"
#include "tools/dmisnmp/subagent.h"

namespace dmisnmp {

namespace mgr = ntorsa::manager;

namespace {

bool Contains(const std::string& text, const std::string& word) {
  auto lower = [](std::string s) {
    // tolower is undefined for negative values, hence the unsigned char parameter: octets above
    // 0x7f would be negative where char is signed.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  return lower(text).find(lower(word)) != std::string::npos;
}

bool IsText(const mgr::AttributeInfo& attribute) {
  return attribute.type == mgr::DataType::kDisplayString;
}

// Fills what is still empty in `names` from `row`.
void TakeNames(const mgr::GroupInfo& group, const mgr::Row& row, DeviceNames* names) {
  for (const mgr::AttributeInfo& attribute : group.attributes) {
    const mgr::Value* value = row.Find(attribute.id);
    if (!IsText(attribute) || value == nullptr || !value->known()) continue;
    // The first match in attribute order wins, and a known but empty text leaves the field open
    // for a later attribute. Name and serial are tested separately, so one attribute can fill
    // both.
    if (names->name.empty() &&
        (Contains(attribute.name, "Name") || Contains(attribute.name, "Identification"))) {
      names->name = value->text;
    }
    if (names->serial.empty() && Contains(attribute.name, "Serial")) names->serial = value->text;
  }
}

std::string IsoTime(std::int64_t time_ms) {
  // Milliseconds are cut off, not rounded: 1999 becomes 1 and prints as 1970-01-01T00:00:01Z.
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

SnmpValue Integer(std::int64_t number) {
  SnmpValue value;
  value.syntax = Syntax::kInteger32;
  value.integer = number;
  return value;
}

SnmpValue Text(std::string text) {
  SnmpValue value;
  value.syntax = Syntax::kDisplayString;
  value.octets = std::move(text);
  return value;
}

// The instance of a notification object: <object>.0.
Oid EventObjectOid(SubId which) {
  // With kEventSequence this gives 1.3.6.1.4.1.99999.2.3.1.0.
  Oid oid = RootOid();
  oid.insert(oid.end(), {kEventObjectsArc, which, 0});
  return oid;
}

// The event row's values as instances of its event group's table: what a manager that walked
// that table would see for the row (its key values are in the index).
void AddEventRow(MibView& view, const mgr::Event& event, netsnmp_variable_list** list) {
  auto row = DecodeEventRow(event.raw);
  if (!row) return;
  auto model = view.Model(event.component);
  const mgr::GroupInfo* group = model ? model->FindGroup(row->group) : nullptr;
  if (group == nullptr) return;
  GroupLayout layout = LayoutOf(*group);
  auto value_of = [&](std::int32_t attribute) -> const mgr::Value* {
    for (const mgr::Value& value : row->values) {
      if (value.attribute == attribute) return &value;
    }
    return nullptr;
  };
  mgr::Key key;
  for (std::int32_t id : group->key) {
    const mgr::Value* part = value_of(id);
    if (part == nullptr) return;
    key.push_back(part->AsDatum());
  }
  for (const ColumnLayout& column : layout.columns) {
    const mgr::Value* value = value_of(column.attribute->id);
    if (!column.accessible || value == nullptr) continue;
    auto converted = ToSnmp(*value, column.syntax);
    if (!converted) continue;
    auto oid = view.CellOid(event.component, row->group, column.attribute->id, key);
    if (!oid) return;
    AddVariable(list, *oid, *converted);
  }
}

}  // namespace

DeviceNames NamesOfEventRow(MibView& view, const mgr::Event& event) {
  DeviceNames names;
  auto row = view.FindRow(
      event.component,
      [&](const mgr::GroupInfo& group) { return group.class_name == event.associated_group; },
      event.row_key);
  if (!row) return names;
  TakeNames(*row->group, row->row, &names);
  if (!names.name.empty() && !names.serial.empty()) return names;
  constexpr std::string_view kIndex = " Index";
  // Second stage, for what the row itself lacks: an integer attribute "Disk Index" with value 5
  // leads to the row with key 5 in group "Disk" or "Disks". The row's own key attributes are
  // passed over, and so is a name that is nothing but the suffix.
  for (const mgr::AttributeInfo& attribute : row->group->attributes) {
    if (attribute.key || attribute.name.size() <= kIndex.size() ||
        !attribute.name.ends_with(kIndex)) {
      continue;
    }
    const mgr::Value* value = row->row.Find(attribute.id);
    if (value == nullptr || value->kind != mgr::Value::Kind::kInteger) continue;
    std::string referred = attribute.name.substr(0, attribute.name.size() - kIndex.size());
    auto other = view.FindRow(
        event.component,
        [&](const mgr::GroupInfo& group) {
          return group.name == referred || group.name == referred + "s";
        },
        value->integer);
    // TakeNames fills only empty fields, so the associated row's own texts take precedence, then
    // those of earlier references.
    if (other) TakeNames(*other->group, other->row, &names);
    if (!names.name.empty() && !names.serial.empty()) break;
  }
  return names;
}

std::string DescribeEvent(const mgr::Event& event, const DeviceNames& names) {
  return "sequence " + std::to_string(event.sequence) + ", component " +
         std::to_string(event.component) + ", row " + std::to_string(event.row_key) +
         ", severity " + std::to_string(event.severity) + ", device \"" + names.name +
         "\" serial \"" + names.serial + "\"";
}

Notifier::Notifier(mgr::Session::Options options, MibView* view, NotifyRepeat repeat)
    : options_(std::move(options)), view_(view), damper_(repeat) {
  options_.raw = true;  // the indication block: the event row's values
}

Notifier::~Notifier() { Disconnect(); }

void Notifier::Start() { Connect(); }

void Notifier::Connect() {
  retry_scheduled_ = false;
  auto connected = mgr::Session::Connect(options_);
  if (connected) {
    session_ = std::move(*connected);
    // Subscribing comes before reading the stored events: what is stored during the catch-up then
    // arrives through the subscription instead of falling between the two.
    auto last = session_->Subscribe();
    if (last) {
      // Later connections keep the old value: with last_sent_ at 40 and *last at 43, the loop
      // below starts reading at 41.
      if (last_sent_ < 0) last_sent_ = *last;  // the first time: from now on
      // Events stored while no session was open, oldest first.
      while (last_sent_ < *last) {
        auto page = session_->Events(last_sent_ + 1, 500);
        // Without the test for an empty page the loop would not end when nothing up to *last is
        // stored any more.
        if (!page || page->empty()) break;
        for (const mgr::Event& event : *page) {
          if (event.sequence > last_sent_) Send(event);
        }
      }
      fd_ = session_->fd();
      // Events may already sit in the session's buffer, where waiting on the descriptor would not
      // reveal them.
      Drain();
      return;
    }
  }
  session_.reset();
  if (!retry_scheduled_) {
    retry_scheduled_ = true;
    // Flags of 0 make the alarm fire once, after a second, so each failed try has to register the
    // next.
    snmp_alarm_register(1, 0, &Notifier::OnRetry, this);
  }
}

void Notifier::Disconnect() {
  fd_ = -1;
  session_.reset();
}

void Notifier::OnRetry(unsigned int /*registration*/, void* self) {
  static_cast<Notifier*>(self)->Connect();
}

void Notifier::Drain() {
  while (session_ != nullptr) {
    // What has arrived, or is left over in the session's buffer; the loop waits, not this.
    auto next = session_->NextEvent(std::chrono::milliseconds(0));
    if (!next) {
      snmp_log(LOG_WARNING, "dmisnmp: events: %s; connecting again\n", next.error().Text().c_str());
      Disconnect();
      retry_scheduled_ = true;
      snmp_alarm_register(1, 0, &Notifier::OnRetry, this);
      return;
    }
    // No error and no event: the buffer is empty for now and the session stays open.
    if (!next->has_value()) return;
    if ((*next)->sequence > last_sent_) Send(**next);
  }
}

void Notifier::Send(const mgr::Event& event) {
  last_sent_ = event.sequence;
  view_->Invalidate(event.component);  // the event may have changed its values
  if (!damper_.Admit(event)) return;
  DeviceNames names = NamesOfEventRow(*view_, event);
  netsnmp_variable_list* list = nullptr;
  const ::oid trap_oid_name[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};  // snmpTrapOID.0
  Oid notification = RootOid();
  notification.insert(notification.end(), {kNotificationsArc, 0, 1});
  std::vector<::oid> notification_id(notification.begin(), notification.end());
  snmp_varlist_add_variable(&list, trap_oid_name, OID_LENGTH(trap_oid_name), ASN_OBJECT_ID,
                            notification_id.data(), notification_id.size() * sizeof(::oid));
  // Unsigned32, not Counter64: a notification that must also go to SNMPv1 sinks cannot carry
  // a Counter64. The sequence wraps after 2^32 events.
  SnmpValue sequence;
  sequence.syntax = Syntax::kGauge32;
  sequence.unsigned_ = static_cast<std::uint64_t>(event.sequence) & 0xffffffffu;
  AddVariable(&list, EventObjectOid(kEventSequence), sequence);
  AddVariable(&list, EventObjectOid(kEventComponent), Integer(event.component));
  AddVariable(&list, EventObjectOid(kEventClass), Text(event.event_class));
  AddVariable(&list, EventObjectOid(kEventAssociatedGroup), Text(event.associated_group));
  AddVariable(&list, EventObjectOid(kEventRowKey), Integer(event.row_key));
  AddVariable(&list, EventObjectOid(kEventSeverity), Integer(event.severity));
  AddVariable(&list, EventObjectOid(kEventType), Integer(event.event_type));
  AddVariable(&list, EventObjectOid(kEventTime), Text(IsoTime(event.time_ms)));
  AddVariable(&list, EventObjectOid(kEventDeviceName), Text(names.name));
  AddVariable(&list, EventObjectOid(kEventDeviceSerial), Text(names.serial));
  AddEventRow(*view_, event, &list);
  if (held_.size() >= kMaxHeld) {
    held_.pop_front();
    if (dropped_++ == 0) {
      snmp_log(LOG_WARNING,
               "dmisnmp: snmpd is away and %zu notifications are held: dropping "
               "the oldest\n",
               kMaxHeld);
    }
  }
  held_.push_back(Held{std::shared_ptr<netsnmp_variable_list>(list, snmp_free_varbind),
                       DescribeEvent(event, names)});
  Flush();
}

void Notifier::Flush() {
  // While the sub-agent is not connected everything stays queued, and the dropped count keeps
  // growing until a Flush gets past this line.
  if (held_.empty() || !SubagentConnected()) return;
  if (dropped_ > 0) {
    snmp_log(LOG_WARNING,
             "dmisnmp: %zu notifications made while snmpd was away were dropped (at most %zu "
             "are held)\n",
             dropped_, kMaxHeld);
    dropped_ = 0;
  }
  while (!held_.empty()) {
    // send_v2trap does not take ownership of the list. The entry is popped last because the log
    // line still reads its description.
    send_v2trap(held_.front().variables.get());
    snmp_log(LOG_INFO, "dmisnmp: notification sent: %s\n", held_.front().description.c_str());
    held_.pop_front();
  }
}

}  // namespace dmisnmp
