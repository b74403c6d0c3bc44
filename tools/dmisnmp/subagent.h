// The AgentX sub-agent: registers the root with snmpd over AgentX and answers its requests
// from a MibView. snmpd restarting is survived by the agent library's ping: the session is
// opened again and the root registered anew. Everything runs on the calling thread.
#pragma once

#include <atomic>
#include <csignal>
#include <functional>
#include <string>

#include "tools/dmisnmp/mib_view.h"

namespace dmisnmp {

struct SubagentOptions {
  std::string agentx_socket;  // empty: the agent library's default (/var/agentx/master)
  int ping_seconds = 5;       // how often snmpd is asked whether it is still there
  bool sets = false;          // register the root writable
  // Where the agent library may keep its files (it creates some even when told to keep no
  // state); empty: its default, /var/lib/snmp.
  std::string persistent_directory;
};

// Opens the agent library as a sub-agent and registers the root. False, with `why`, when the
// library cannot start.
bool StartSubagent(const SubagentOptions& options, MibView* view, std::string* why);

// A descriptor served in the same loop: `fd` is asked before each wait (negative: none) and
// `readable` called when it can be read.
struct ExtraInput {
  std::function<int()> fd;
  std::function<void()> readable;
};

// The signals that stop the sub-agent. Block them in every thread (before any is started)
// and set `stop` from their handler: RunSubagent lets them in only while it waits.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// Serves until `stop` is set, looked at after each wait.
void RunSubagent(const std::atomic<bool>& stop, const ExtraInput& extra);

void StopSubagent();

// Whether the AgentX session with snmpd is open now.
bool SubagentConnected();
// `connected` runs in the agent loop each time the session with snmpd has opened (again).
void WhenSubagentConnects(std::function<void()> connected);

}  // namespace dmisnmp
