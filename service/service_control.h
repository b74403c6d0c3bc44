// The service's side of the conversation with the Service Control Manager: ServiceMain, the
// control handler, status reports and the event-log error entry.
#pragma once

#include <cstdint>

#include "kernel/service_state.h"
#include "windows.h"

// Process-wide records. ServiceStatus, StatusHandle and CheckPointCounter change only under
// the report lock; LastErrorCode is written by whichever thread reports an error (atomic).
extern SERVICE_STATUS ServiceStatus;
extern SERVICE_STATUS_HANDLE StatusHandle;
extern std::uint32_t CheckPointCounter;  // 1 at process start, never reset
extern std::uint32_t LastErrorCode;      // 0 at process start

void ServiceMain(DWORD argc, LPSTR* argv);
void ControlHandler(DWORD control);
BOOL ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint);
void ReportErrorEvent(const char* message);
