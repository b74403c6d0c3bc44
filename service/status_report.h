// The service's status as the Service Control Manager is told it, and the event-log error
// entry: what the worker and the control handler both report through.
#pragma once

#include <cstdint>

#include "windows.h"

// Process-wide records. ServiceStatus, StatusHandle and CheckPointCounter change only under
// the report lock; LastErrorCode is written by whichever thread reports an error (atomic).
extern SERVICE_STATUS ServiceStatus;
extern SERVICE_STATUS_HANDLE StatusHandle;
extern std::uint32_t CheckPointCounter;  // 1 at process start, never reset
extern std::uint32_t LastErrorCode;      // 0 at process start

BOOL ReportStatus(DWORD state, DWORD exit_code, DWORD wait_hint);
void ReportErrorEvent(const char* message);

// ServiceMain's first report: the record describes a service in a process of its own.
void BeginStatusReports();
// The state reported last.
DWORD ReportedState();
