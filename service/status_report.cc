/*
 * Fills one shared status record and submits it to the Service Control Manager, holding a lock
 * from the first field until the call returns. A refused report goes to the event log, and its
 * error code is kept for ServiceMain's final stopped report. Debug mode bypasses both.
 */
#include "service/status_report.h"

#include <cstdio>
#include <mutex>

#include "kernel/platform.h"
#include "kernel/service_names.h"
#include "kernel/service_state.h"

SERVICE_STATUS ServiceStatus{};
SERVICE_STATUS_HANDLE StatusHandle = nullptr;
std::uint32_t CheckPointCounter = 1;
std::uint32_t LastErrorCode = 0;

namespace {

// Two reports never mix: the record, its checkpoint and its submission go together.
std::mutex report_lock;

}  // namespace

void BeginStatusReports() {
  std::lock_guard<std::mutex> hold(report_lock);
  ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ServiceStatus.dwServiceSpecificExitCode = 0;
}

DWORD ReportedState() {
  std::lock_guard<std::mutex> hold(report_lock);
  return ServiceStatus.dwCurrentState;
}

BOOL ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint) {
  if (DebugMode) return TRUE;
  std::lock_guard<std::mutex> hold(report_lock);
  ServiceStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  ServiceStatus.dwCurrentState = state;
  ServiceStatus.dwWin32ExitCode = exit_code;
  ServiceStatus.dwWaitHint = wait_hint;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED) {
    ServiceStatus.dwCheckPoint = 0;
  } else {
    // The number is used up even when the report is refused; running and stopped reports take
    // none.
    ServiceStatus.dwCheckPoint = CheckPointCounter++;
  }
  const BOOL accepted = Platform().SetServiceStatus(StatusHandle, &ServiceStatus);
  // The report lock is still held and is not recursive, so ReportErrorEvent must not call
  // ReportStatus or ReportedState.
  if (!accepted) ReportErrorEvent("SetServiceStatus");
  return accepted;
}

void ReportErrorEvent(const char* message) {
  if (DebugMode) return;
  // Read first, before another call can overwrite the thread's last error.
  const DWORD code = GetLastError();
  AtomicWord(LastErrorCode).store(code);
  HANDLE source = Platform().RegisterEventSourceA(nullptr, SERVICE_NAME);
  char text[256];
  std::snprintf(text, sizeof text, "%s error: %d", SERVICE_NAME, static_cast<int>(code));
  if (source != nullptr) {
    LPCSTR strings[2] = {text, message};
    Platform().ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 2, 0, strings, nullptr);
    Platform().DeregisterEventSource(source);
  }
}
