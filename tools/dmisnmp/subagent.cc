#include "tools/dmisnmp/subagent.h"

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>
// clang-format on

#include <poll.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "tools/dmisnmp/agent_values.h"

namespace dmisnmp {

namespace {

constexpr const char* kAppName = "dmisnmp";

// The request's OID in `buffer` (OIDs have at most 128 sub-identifiers); no allocation per
// request.
std::span<const SubId> OidOf(const netsnmp_variable_list* variable,
                             std::array<SubId, MAX_OID_LEN>* buffer) {
  std::size_t length = std::min<std::size_t>(variable->name_length, buffer->size());
  for (std::size_t i = 0; i < length; ++i) (*buffer)[i] = static_cast<SubId>(variable->name[i]);
  return std::span<const SubId>(buffer->data(), length);
}

int ErrorOf(Miss miss) {
  switch (miss) {
    case Miss::kNoSuchObject:
      return SNMP_NOSUCHOBJECT;
    case Miss::kNoSuchInstance:
      return SNMP_NOSUCHINSTANCE;
    case Miss::kGeneral:
      break;
  }
  return SNMP_ERR_GENERR;
}

std::optional<MibView::SetValue> SetValueOf(const netsnmp_variable_list* variable) {
  MibView::SetValue value;
  if (variable->type == ASN_INTEGER) {
    value.is_integer = true;
    value.integer = *variable->val.integer;
    return value;
  }
  if (variable->type == ASN_OCTET_STR) {
    value.octets.assign(reinterpret_cast<const char*>(variable->val.string), variable->val_len);
    return value;
  }
  return std::nullopt;
}

int Handle(netsnmp_mib_handler* handler, netsnmp_handler_registration* /*registration*/,
           netsnmp_agent_request_info* info, netsnmp_request_info* requests) {
  auto* view = static_cast<MibView*>(handler->myvoid);
  for (netsnmp_request_info* request = requests; request != nullptr; request = request->next) {
    if (request->processed) continue;
    netsnmp_variable_list* variable = request->requestvb;
    std::array<SubId, MAX_OID_LEN> buffer;
    std::span<const SubId> oid = OidOf(variable, &buffer);
    switch (info->mode) {
      case MODE_GET: {
        auto answer = view->Get(oid);
        if (auto* miss = std::get_if<Miss>(&answer)) {
          netsnmp_set_request_error(info, request, ErrorOf(*miss));
        } else {
          SetValue(variable, std::get<SnmpValue>(answer));
        }
        break;
      }
      case MODE_GETNEXT: {
        auto answer = view->Next(oid);
        if (auto* miss = std::get_if<Miss>(&answer)) {
          netsnmp_set_request_error(info, request, ErrorOf(*miss));
        } else if (const auto& binding = std::get<std::optional<Binding>>(answer)) {
          SetOid(variable, binding->oid);
          SetValue(variable, binding->value);
        }
        // Nothing set: past the last object; the agent goes on to the next registration.
        break;
      }
      case MODE_SET_RESERVE1: {
        auto value = SetValueOf(variable);
        int error = value ? static_cast<int>(view->CheckSet(oid, *value)) : SNMP_ERR_WRONGTYPE;
        if (error != SNMP_ERR_NOERROR) netsnmp_set_request_error(info, request, error);
        break;
      }
      case MODE_SET_ACTION: {
        auto value = SetValueOf(variable);
        int error = value ? static_cast<int>(view->CommitSet(oid, *value)) : SNMP_ERR_WRONGTYPE;
        if (error != SNMP_ERR_NOERROR) netsnmp_set_request_error(info, request, error);
        break;
      }
      default:  // RESERVE2, COMMIT, FREE, UNDO: the set is done in ACTION alone
        break;
    }
  }
  return SNMP_ERR_NOERROR;
}

// The AgentX session with snmpd, as the agent loop's thread alone sees it. The library says
// when the session opens (its index-start callback, with the session) but not when it closes
// again: the session's socket, still open and still connected to the same peer, tells.
struct Master {
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peer_length = 0;
} master;
std::function<void()> on_connect;

int OnIndexStart(int, int, void* server_argument, void*) {
  auto* session = static_cast<netsnmp_session*>(server_argument);
  netsnmp_transport* transport =
      session != nullptr ? snmp_sess_transport(snmp_sess_pointer(session)) : nullptr;
  master = Master{};
  if (transport != nullptr && transport->sock >= 0) {
    master.peer_length = sizeof master.peer;
    if (::getpeername(transport->sock, reinterpret_cast<sockaddr*>(&master.peer),
                      &master.peer_length) == 0) {
      master.fd = transport->sock;
    }
  }
  if (on_connect) {
    // Once the library has finished opening the session, not inside it.
    timeval soon{0, 1000};
    snmp_alarm_register_hr(
        soon, 0,
        [](unsigned int, void*) {
          if (on_connect) on_connect();
        },
        nullptr);
  }
  return 0;
}

}  // namespace

bool SubagentConnected() {
  if (master.fd < 0) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(master.fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      length != master.peer_length || std::memcmp(&peer, &master.peer, length) != 0) {
    return false;  // closed by the library, or the number taken by another socket
  }
  pollfd entry{master.fd, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 0;  // snmpd has not hung up
}

void WhenSubagentConnects(std::function<void()> connected) { on_connect = std::move(connected); }

bool StartSubagent(const SubagentOptions& options, MibView* view, std::string* why) {
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  if (!options.agentx_socket.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET,
                          options.agentx_socket.c_str());
  }
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                     options.ping_seconds);
  // The sub-agent keeps no state of its own and reads no configuration files of the host.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  // It needs no MIB files: names are the managers' business. Unset, the library would load
  // (and complain about) every module of the host.
  ::setenv("MIBS", "", 1);
  if (!options.persistent_directory.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                          options.persistent_directory.c_str());
  }
  snmp_enable_stderrlog();
  snmp_register_callback(SNMP_CALLBACK_APPLICATION, SNMPD_CALLBACK_INDEX_START, OnIndexStart,
                         nullptr);
  if (init_agent(kAppName) != 0) {
    *why = "the agent library did not start";
    return false;
  }
  Oid root = RootOid();
  std::vector<::oid> name(root.begin(), root.end());
  netsnmp_handler_registration* registration =
      netsnmp_create_handler_registration(kAppName, Handle, name.data(), name.size(),
                                          options.sets ? HANDLER_CAN_RWRITE : HANDLER_CAN_RONLY);
  if (registration == nullptr) {
    *why = "cannot register " + ToString(root);
    return false;
  }
  registration->handler->myvoid = view;
  if (netsnmp_register_handler(registration) != MIB_REGISTERED_OK) {
    *why = "cannot register " + ToString(root);
    return false;
  }
  init_snmp(kAppName);
  // Again: reading the (empty) configuration resets it, and the reconnection after snmpd
  // restarts waits for this interval (15 s when it is 0).
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                     options.ping_seconds);
  return true;
}

void RunSubagent(const std::atomic<bool>& stop, const ExtraInput& extra) {
  // The agent library's own loop, with one more descriptor: agent_check_and_process would
  // not watch it. It sleeps until snmpd, dmisl's events or the library's next alarm (the
  // ping of snmpd) need it; a stop signal, blocked everywhere else, is let in only during the
  // wait, so it cannot come between the look at `stop` and the sleep. Within a walk each
  // exchange wakes the loop from its sleep: spinning for snmpd's next request cost more
  // processor time than the wake-ups and made no walk faster.
  sigset_t waiting;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting);
  for (int signal : kStopSignals) sigdelset(&waiting, signal);
  while (!stop.load(std::memory_order_relaxed)) {
    int count = 0;
    fd_set readable;
    FD_ZERO(&readable);
    timeval timeout{};
    int block = 1;
    snmp_select_info(&count, &readable, &timeout, &block);
    int extra_fd = extra.fd ? extra.fd() : -1;
    if (extra_fd >= 0 && extra_fd < FD_SETSIZE) {
      FD_SET(extra_fd, &readable);
      count = std::max(count, extra_fd + 1);
    }
    timespec alarm{timeout.tv_sec, static_cast<long>(timeout.tv_usec) * 1000};
    int ready =
        ::pselect(count, &readable, nullptr, nullptr, block != 0 ? nullptr : &alarm, &waiting);
    if (ready > 0) {
      if (extra_fd >= 0 && FD_ISSET(extra_fd, &readable)) {
        FD_CLR(extra_fd, &readable);
        extra.readable();
      }
      snmp_read(&readable);
    } else if (ready == 0) {
      snmp_timeout();
    }
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
  }
}

void StopSubagent() { snmp_shutdown(kAppName); }

}  // namespace dmisnmp
