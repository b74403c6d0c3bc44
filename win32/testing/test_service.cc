// A tiny service for the service manager's tests. Its first start argument picks a behaviour:
//   normal      start-pending, running; stops on the stop control
//   slow-start  stays start-pending until the file <state>/<name>.go exists
//   crash       reports running, then its process ends without reporting stopped
//   hang-stop   reports stop-pending on the stop control and stays so until <state>/<name>.go
//               exists
//   exit-stopped  as normal, but its process ends at once after its stopped report
//   exit-on-stop  reports stopped from its handler and ends there, so the stop control is
//               never answered
//   fds         as normal, after writing its open descriptors to <state>/<name>.fds
//   fail-start  says why on standard error, reports stop-pending with the start-up failure
//               given as the next argument (default 0x2000020b), then stopped with 0, as a
//               service whose Service Layer is gone does
// Run with "no-dispatcher" as its program argument it ends without reaching the dispatcher.
// Every control it receives is appended to <state>/<name>.controls as
// "<control> <1 if on the dispatcher's thread, else 0>".
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "settings/state_directory.h"
#include "windows.h"

namespace {

std::string service_name;
std::string mode;
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 3000};
HANDLE stop_event = nullptr;

void Report(DWORD state, DWORD accepted, DWORD exit_code = 0) {
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = exit_code;
  status.dwCheckPoint =
      (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : status.dwCheckPoint + 1;
  SetServiceStatus(status_handle, &status);
}

void Handler(DWORD control) {
  bool on_dispatcher_thread = ::syscall(SYS_gettid) == ::getpid();
  std::ofstream(ntorsa::settings::StateDirectory() / (service_name + ".controls"), std::ios::app)
      << control << " " << (on_dispatcher_thread ? 1 : 0) << "\n";
  if (control == SERVICE_CONTROL_STOP && mode == "exit-on-stop") {
    Report(SERVICE_STOPPED, 0);
    ::_exit(0);
  }
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP);
    SetEvent(stop_event);
  } else {
    SetServiceStatus(status_handle, &status);
  }
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  service_name = argv[0];
  mode = argc > 1 ? argv[1] : "normal";
  status_handle = RegisterServiceCtrlHandlerA(argv[0], Handler);
  if (status_handle == nullptr) return;
  stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (mode == "fds") {
    std::ofstream list(ntorsa::settings::StateDirectory() / (service_name + ".fds"));
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      list << entry.path().filename().string() << "\n";
    }
  }
  Report(SERVICE_START_PENDING, 0);
  if (mode == "fail-start") {
    std::fprintf(stderr, "win32_test_service: start-up failed: no Service Layer answers\n");
    Report(SERVICE_STOP_PENDING, 0,
           argc > 2 ? static_cast<DWORD>(std::stoul(argv[2], nullptr, 0)) : 0x2000020b);
    Report(SERVICE_STOPPED, 0, 0);
    return;
  }
  auto go = ntorsa::settings::StateDirectory() / (service_name + ".go");
  if (mode == "slow-start") {
    while (!std::filesystem::exists(go)) Sleep(5000);
  }
  Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
  if (mode == "crash") {
    Sleep(10000);
    ::_exit(9);
  }
  WaitForSingleObject(stop_event, INFINITE);
  if (mode == "hang-stop") {
    while (!std::filesystem::exists(go)) Sleep(5000);
  }
  Report(SERVICE_STOPPED, 0, argc > 2 ? static_cast<DWORD>(std::stoul(argv[2])) : 0);
  if (mode == "exit-stopped") ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "no-dispatcher") == 0) return 0;
  char name[] = "TestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    std::fprintf(stderr, "win32_test_service: dispatcher failed: %u\n", GetLastError());
    return 1;
  }
  return 0;
}
