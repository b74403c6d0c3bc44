// The service process's side: the dispatcher that serves the control channel, the handler
// registration and the status reports.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "errno_map.h"
#include "logging/log.h"
#include "machine/machine.h"
#include "message_table.h"
#include "scm_control.h"
#include "scm_database.h"
#include "win32/winsvc.h"

namespace win32 {
namespace {

// The one handle a process's service reports through.
SERVICE_STATUS_HANDLE const kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5E7A0001);

// How long a connected peer may take to send its request.
constexpr std::chrono::seconds kRequestReadLimit{5};

struct Dispatcher {
  std::mutex mutex;  // guards every field; never held while the handler runs
  bool called = false;
  bool connected = false;
  std::string service_name;
  LPSERVICE_MAIN_FUNCTIONA service_main = nullptr;
  LPHANDLER_FUNCTION handler = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  bool main_started = false;
  bool main_returned = false;
  bool ran = false;  // it reported running once
  std::condition_variable main_done;
  std::vector<std::string> arguments;  // ServiceMain's, alive for the process
  std::vector<char*> argv;
  int wake[2] = {-1, -1};  // a stopped report wakes the dispatcher's loop
};

Dispatcher& TheDispatcher() {
  static Dispatcher* dispatcher = new Dispatcher;  // never destroyed: ServiceMain may outlive main
  return *dispatcher;
}

const char* StateName(DWORD state) {
  static constexpr const char* kNames[] = {"",        "stopped",          "start-pending",
                                           "stop-pending", "running",     "continue-pending",
                                           "pause-pending", "paused"};
  return state < std::size(kNames) ? kNames[state] : "unknown";
}

std::string ExitCodeText(DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
  std::string text = hex;
  if (auto message = MessageText(code)) {
    std::string_view trimmed = *message;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
      trimmed.remove_suffix(1);
    }
    text += " (" + std::string(trimmed) + ")";
  }
  return text;
}

// Under systemd the service's status reports are the unit's too: ready when it runs (the
// service process becomes the unit's main process: svcctl, which started it, exits), stopping
// when it stops, and the state as the unit's status text. Outside systemd sd_notify does
// nothing. Sent before the service database shows the report, so systemd knows the new main
// process before svcctl can see the service running and exit.
void NotifySystemd(const SERVICE_STATUS& report) {
  std::string text = std::string("STATUS=") + StateName(report.dwCurrentState);
  if (report.dwCurrentState == SERVICE_RUNNING) {
    text = "READY=1\nMAINPID=" + std::to_string(::getpid()) + "\n" + text;
  } else if (report.dwCurrentState == SERVICE_STOP_PENDING) {
    text = "STOPPING=1\n" + text;
  }
  if (report.dwWin32ExitCode != ERROR_SUCCESS) {
    text += ", win32 exit code " + ExitCodeText(report.dwWin32ExitCode);
  }
  sd_notify(0, text.c_str());
}

// The cause of a failure is usually the last thing the process said on standard error, which
// the service manager points at service-output.log: read back its last line there.
std::string LastErrorLine() {
  struct stat file {};
  if (::fstat(2, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size == 0) return {};
  char tail[2048];
  const off_t from = file.st_size > off_t{sizeof tail} ? file.st_size - off_t{sizeof tail} : 0;
  // Opened anew: the manager hands the file over for writing only.
  int fd = ::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  ssize_t got = ::pread(fd, tail, sizeof tail, from);
  ::close(fd);
  if (got <= 0) return {};
  std::string_view text(tail, static_cast<std::size_t>(got));
  const std::string own = std::string(program_invocation_short_name) + "[";
  while (!text.empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::size_t start = text.rfind('\n');
    std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
    // Our own records (the stderr sink) are not the cause; a cut first line may be garbled.
    const bool whole = start != std::string_view::npos || from == 0;
    if (!line.empty() && line.substr(0, own.size()) != own && whole) {
      return std::string(line);
    }
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  return {};
}

// Every change of state goes to the system log; a stop with an exit code is a failure, and
// one before the service ever ran is a start-up failure.
void LogReport(const std::string& service, const SERVICE_STATUS& previous,
               const SERVICE_STATUS& report, bool ran) {
  if (previous.dwCurrentState == report.dwCurrentState &&
      previous.dwWin32ExitCode == report.dwWin32ExitCode) {
    return;
  }
  std::initializer_list<ntorsa::log::Field> fields = {
      {"SERVICE", service},
      {"STATE", StateName(report.dwCurrentState)},
      {"WIN32_EXIT_CODE", std::to_string(report.dwWin32ExitCode)},
      {"SERVICE_EXIT_CODE", std::to_string(report.dwServiceSpecificExitCode)}};
  if (report.dwWin32ExitCode == ERROR_SUCCESS) {
    ntorsa::log::Info(service + ": " + StateName(report.dwCurrentState), fields);
    return;
  }
  std::string what = ran ? "stopped with an error" : "start-up failed";
  std::string cause = LastErrorLine();
  ntorsa::log::Error(service + ": " + what + ", " + StateName(report.dwCurrentState) +
                         ", win32 exit code " + ExitCodeText(report.dwWin32ExitCode) +
                         ", service exit code " + ExitCodeText(report.dwServiceSpecificExitCode) +
                         (cause.empty() ? "" : "; last error output: " + cause),
                     fields);
}

Message StatusReply(DWORD error, const SERVICE_STATUS& status) {
  Message reply{std::to_string(error)};
  AppendStatus(reply, status);
  return reply;
}

void RunServiceMain(Dispatcher& dispatcher) {
  LPSERVICE_MAIN_FUNCTIONA service_main;
  DWORD argc;
  LPSTR* argv;
  {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    service_main = dispatcher.service_main;
    argc = static_cast<DWORD>(dispatcher.arguments.size());
    argv = dispatcher.argv.data();
  }
  service_main(argc, argv);
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  dispatcher.main_returned = true;
  dispatcher.main_done.notify_all();
}

Message Start(Dispatcher& dispatcher, const Message& request) {
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  if (dispatcher.main_started) return StatusReply(ERROR_SERVICE_ALREADY_RUNNING, dispatcher.status);
  // ServiceMain's first argument is the service's name, then the start arguments.
  dispatcher.arguments.assign({dispatcher.service_name});
  dispatcher.arguments.insert(dispatcher.arguments.end(), request.begin() + 1, request.end());
  for (std::string& argument : dispatcher.arguments) dispatcher.argv.push_back(argument.data());
  dispatcher.argv.push_back(nullptr);
  dispatcher.main_started = true;
  std::thread(RunServiceMain, std::ref(dispatcher)).detach();
  return StatusReply(ERROR_SUCCESS, dispatcher.status);
}

// Controls run the handler here, on the dispatcher's thread, one at a time.
Message Control(Dispatcher& dispatcher, const Message& request) {
  DWORD control = 0;
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    if (request.size() != 2 || !ParseWord(request[1], &control) || !ControlAccess(control)) {
      return StatusReply(ERROR_INVALID_PARAMETER, dispatcher.status);
    }
    if (DWORD refusal = ControlRefusal(dispatcher.status, control); refusal != ERROR_SUCCESS) {
      return StatusReply(refusal, dispatcher.status);
    }
    handler = dispatcher.handler;
  }
  if (handler != nullptr) handler(control);
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  return StatusReply(ERROR_SUCCESS, dispatcher.status);
}

void Serve(Dispatcher& dispatcher, int connection) {
  Message reply;
  uid_t peer = 0;
  Message request;
  if (PeerUid(connection, &peer) != ERROR_SUCCESS || !PeerMayControl(peer, ::geteuid())) {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    reply = StatusReply(ERROR_ACCESS_DENIED, dispatcher.status);
  } else if (ReceiveMessage(connection, &request, kRequestReadLimit) != ERROR_SUCCESS ||
             request.empty()) {
    return;
  } else if (request[0] == "start") {
    reply = Start(dispatcher, request);
  } else if (request[0] == "control") {
    reply = Control(dispatcher, request);
  } else {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    reply = StatusReply(ERROR_INVALID_PARAMETER, dispatcher.status);
  }
  SendMessage(connection, reply);
}

// SIGTERM (systemd stopping the unit, an administrator's kill) asks the service to stop as
// the manager's stop control does, so it tears down and reports stopped; a service that
// cannot take the control yet (start-pending) gets it as soon as it can.
int term_pipe[2] = {-1, -1};

void OnTerm(int) {
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(term_pipe[1], &byte, 1);
}

void CatchTerm() {
  if (::pipe2(term_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &action, nullptr);
}

// True once the stop control reached the handler (or nothing is left to stop).
bool DeliverStop(Dispatcher& dispatcher) {
  LPHANDLER_FUNCTION handler;
  {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    DWORD refusal = ControlRefusal(dispatcher.status, SERVICE_CONTROL_STOP);
    if (refusal == ERROR_SERVICE_NOT_ACTIVE || dispatcher.status.dwCurrentState == SERVICE_STOP_PENDING) {
      return true;
    }
    if (refusal != ERROR_SUCCESS || dispatcher.handler == nullptr) return false;
    handler = dispatcher.handler;
  }
  ntorsa::log::Notice(dispatcher.service_name + ": SIGTERM, stopping",
                      {{"SERVICE", dispatcher.service_name}});
  handler(SERVICE_CONTROL_STOP);
  return true;
}

bool Stopped(Dispatcher& dispatcher) {
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  return dispatcher.status.dwCurrentState == SERVICE_STOPPED;
}

bool MainStarted(Dispatcher& dispatcher) {
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  return dispatcher.main_started;
}

void RecordAbandonedStart(Dispatcher& dispatcher) {
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  const pid_t self = ::getpid();
  UpdateServiceDatabase([&](ServiceDatabase& database, bool& changed) -> DWORD {
    ServiceRecord* record = database.Find(dispatcher.service_name);
    if (record == nullptr || record->pid != self) return ERROR_SUCCESS;
    MarkStopped(*record, ERROR_SERVICE_REQUEST_TIMEOUT);
    changed = true;
    return ERROR_SUCCESS;
  });
  dispatcher.connected = false;
}

// The channel variables are the manager's word to this process alone; children of the service
// must not take them for their own.
struct Invitation {
  std::string channel;
  std::string service_name;
  int ready_fd = -1;
};

std::optional<Invitation> TakeInvitation() {
  const char* channel = std::getenv(kChannelVariable);
  const char* name = std::getenv(kServiceNameVariable);
  const char* ready = std::getenv(kReadyFdVariable);
  if (channel == nullptr || name == nullptr || ready == nullptr) return std::nullopt;
  Invitation invitation{channel, name, std::atoi(ready)};
  ::unsetenv(kChannelVariable);
  ::unsetenv(kServiceNameVariable);
  ::unsetenv(kReadyFdVariable);
  if (invitation.ready_fd < 3 || ::fcntl(invitation.ready_fd, F_SETFD, FD_CLOEXEC) != 0) {
    return std::nullopt;
  }
  return invitation;
}

// Answers the starter's requests on the channel until the service has stopped; false when the
// start request never came in time.
bool ServeChannel(Dispatcher& dispatcher, int listener) {
  // A starter that never sends the start request (it died after starting us) must not leave
  // this process waiting for ever in start-pending.
  const auto start_deadline = std::chrono::steady_clock::now() + kServiceRequestLimit;
  bool stop_asked = false;  // by SIGTERM, not yet taken by the handler
  CatchTerm();
  while (!Stopped(dispatcher)) {
    if (stop_asked && MainStarted(dispatcher)) stop_asked = !DeliverStop(dispatcher);
    int timeout_ms = stop_asked ? 50 : -1;
    if (!MainStarted(dispatcher)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          start_deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = stop_asked ? std::min<int>(50, static_cast<int>(left.count()))
                              : static_cast<int>(left.count());
    }
    pollfd entries[3] = {{listener, POLLIN, 0}, {dispatcher.wake[0], POLLIN, 0},
                         {term_pipe[0], POLLIN, 0}};
    int ready = ::poll(entries, term_pipe[0] >= 0 ? 3 : 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[1].revents != 0) {
      char drained[16];
      [[maybe_unused]] ssize_t got = ::read(dispatcher.wake[0], drained, sizeof drained);
    }
    if (term_pipe[0] >= 0 && entries[2].revents != 0) {
      char drained[16];
      [[maybe_unused]] ssize_t got = ::read(term_pipe[0], drained, sizeof drained);
      stop_asked = true;
    }
    if (entries[0].revents & POLLIN) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        Serve(dispatcher, connection);
        ::close(connection);
      }
    }
  }
  return true;
}

}  // namespace
}  // namespace win32

using win32::Dispatcher;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* service_table) {
  if (service_table == nullptr || service_table[0].lpServiceName == nullptr ||
      service_table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Dispatcher& dispatcher = win32::TheDispatcher();
  {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    if (dispatcher.called) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    dispatcher.called = true;
  }
  auto invitation = win32::TakeInvitation();
  if (!invitation) {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    dispatcher.called = false;
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  // An own-process service runs the table's entry of its name, else its first entry.
  const SERVICE_TABLE_ENTRYA* entry = service_table;
  for (const SERVICE_TABLE_ENTRYA* e = service_table; e->lpServiceName != nullptr; ++e) {
    if (win32::SameServiceName(e->lpServiceName, invitation->service_name)) {
      entry = e;
      break;
    }
  }
  int listener = -1;
  DWORD error = win32::ListenChannel(invitation->channel, &listener);
  if (error == ERROR_SUCCESS && ::pipe2(dispatcher.wake, O_CLOEXEC) != 0) {
    error = win32::ErrorFromErrno(errno);
  }
  if (error != ERROR_SUCCESS) {
    ::close(invitation->ready_fd);
    if (listener >= 0) ::close(listener);
    SetLastError(error);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(dispatcher.mutex);
    dispatcher.connected = true;
    dispatcher.service_name = invitation->service_name;
    dispatcher.service_main = entry->lpServiceProc;
  }
  [[maybe_unused]] ssize_t wrote = ::write(invitation->ready_fd, "R", 1);
  ::close(invitation->ready_fd);

  bool start_abandoned = !win32::ServeChannel(dispatcher, listener);
  ::close(listener);
  ::unlink(invitation->channel.c_str());
  if (start_abandoned) {
    win32::RecordAbandonedStart(dispatcher);
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    return FALSE;
  }
  // ServiceMain's last step is usually the stopped report; let it return before the process
  // goes on to exit, but never hang on a ServiceMain that stays.
  std::unique_lock<std::mutex> lock(dispatcher.mutex);
  dispatcher.main_done.wait_for(lock, std::chrono::seconds(1),
                                [&] { return dispatcher.main_returned; });
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR service_name, LPHANDLER_FUNCTION handler) {
  if (service_name == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Dispatcher& dispatcher = win32::TheDispatcher();
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  if (!dispatcher.connected || !win32::SameServiceName(service_name, dispatcher.service_name)) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  dispatcher.handler = handler;
  return win32::kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status) {
  Dispatcher& dispatcher = win32::TheDispatcher();
  if (status_handle != win32::kStatusHandle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // One report at a time, so the database and the dispatcher see the reports in one order.
  std::lock_guard<std::mutex> guard(dispatcher.mutex);
  if (!dispatcher.connected) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const SERVICE_STATUS report = *status;
  const pid_t self = ::getpid();
  win32::NotifySystemd(report);
  DWORD error = win32::UpdateServiceDatabase([&](win32::ServiceDatabase& database, bool& changed) {
    win32::ServiceRecord* record = database.Find(dispatcher.service_name);
    if (record == nullptr || record->pid != self) return ERROR_INVALID_HANDLE;
    changed = true;
    if (report.dwCurrentState == SERVICE_STOPPED) {
      win32::MarkStopped(*record, report.dwWin32ExitCode);
      record->status = report;
      if (record->marked_for_delete) {
        database.services.erase(database.services.begin() + (record - database.services.data()));
      }
      return ERROR_SUCCESS;
    }
    record->status = report;
    record->status_time_ms = win32::WallClockMs();
    if (report.dwWin32ExitCode != 0 || report.dwServiceSpecificExitCode != 0) {
      record->last_failure = report;
      record->last_failure_time_ms = record->status_time_ms;
    }
    return ERROR_SUCCESS;
  });
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  win32::LogReport(dispatcher.service_name, dispatcher.status, report, dispatcher.ran);
  if (report.dwCurrentState == SERVICE_RUNNING && !dispatcher.ran) {
    dispatcher.ran = true;
    // The adapters the service is about to take its inventory of; the devices follow as it
    // reaches them.
    machine::LogPorts(*machine::CurrentMachine());
  }
  dispatcher.status = report;
  if (report.dwCurrentState == SERVICE_STOPPED) {
    [[maybe_unused]] ssize_t wrote = ::write(dispatcher.wake[1], "S", 1);
  }
  return TRUE;
}
