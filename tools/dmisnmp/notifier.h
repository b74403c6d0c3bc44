// Events as SNMPv2 notifications: a session of its own subscribes to dmisl's events and sends
// one notification through snmpd (its trap sinks) for every event stored from the start of
// dmisnmp on that the damper admits. When dmisl goes away the session is opened again each second,
// and the events stored meanwhile are sent then, in order. While snmpd is away, the notifications
// made are held (at most kMaxHeld, the oldest dropped first, with their count logged) and sent,
// oldest first, once the sub-agent is connected again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/mib_view.h"
#include "tools/dmisnmp/notification_damper.h"

struct variable_list;  // the agent library's netsnmp_variable_list
typedef struct variable_list netsnmp_variable_list;

namespace dmisnmp {

// The device an event is about, as its rows name it: the first display string of the
// associated row whose attribute name says "Name" or "Identification", and one that says
// "Serial". What the row lacks is looked up in the rows its "<Group> Index" attributes refer
// to (the row with that key of the group named "<Group>" or "<Group>s").
struct DeviceNames {
  std::string name;
  std::string serial;
};
DeviceNames NamesOfEventRow(MibView& view, const ntorsa::manager::Event& event);

class Notifier {
 public:
  static constexpr std::size_t kMaxHeld = 1000;  // about 3 MB of the default component's

  Notifier(ntorsa::manager::Session::Options options, MibView* view,
           NotifyRepeat repeat = NotifyRepeat::kEach);
  ~Notifier();
  // Connects (or schedules the next try) inside the agent library's loop.
  void Start();
  std::int64_t sent() const { return last_sent_; }
  // The session's descriptor while connected, else -1; Drain when it can be read.
  int fd() const { return fd_; }
  void Drain();
  // Sends the notifications held while snmpd was away, when it is back.
  void Flush();

 private:
  static void OnRetry(unsigned int registration, void* self);
  void Connect();
  void Disconnect();
  void Send(const ntorsa::manager::Event& event);

  struct Held {
    std::shared_ptr<netsnmp_variable_list> variables;  // freed with snmp_free_varbind
    std::string description;
  };

  ntorsa::manager::Session::Options options_;
  MibView* view_;
  NotificationDamper damper_;
  std::unique_ptr<ntorsa::manager::Session> session_;
  int fd_ = -1;
  bool retry_scheduled_ = false;
  std::int64_t last_sent_ = -1;  // -1: not yet connected once
  std::deque<Held> held_;        // made, not yet sent: oldest first
  std::size_t dropped_ = 0;      // dropped from held_ since the last Flush that sent
};

// The variables of one notification, for a manager's eyes: name = value lines.
std::string DescribeEvent(const ntorsa::manager::Event& event, const DeviceNames& names);

}  // namespace dmisnmp
