// Events as SNMPv2 notifications: a session of its own subscribes to dmisl's events and sends
// one notification through snmpd (its trap sinks) for every event stored from the start of
// dmisnmp on. When dmisl goes away the session is opened again each second, and the events
// stored meanwhile are sent then, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/mib_view.h"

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
  Notifier(ntorsa::manager::Session::Options options, MibView* view);
  ~Notifier();
  // Connects (or schedules the next try) inside the agent library's loop.
  void Start();
  std::int64_t sent() const { return last_sent_; }
  // The session's descriptor while connected, else -1; Drain when it can be read.
  int fd() const { return fd_; }
  void Drain();

 private:
  static void OnRetry(unsigned int registration, void* self);
  void Connect();
  void Disconnect();
  void Send(const ntorsa::manager::Event& event);

  ntorsa::manager::Session::Options options_;
  MibView* view_;
  std::unique_ptr<ntorsa::manager::Session> session_;
  int fd_ = -1;
  bool retry_scheduled_ = false;
  std::int64_t last_sent_ = -1;  // -1: not yet connected once
};

// The variables of one notification, for a manager's eyes: name = value lines.
std::string DescribeEvent(const ntorsa::manager::Event& event, const DeviceNames& names);

}  // namespace dmisnmp
