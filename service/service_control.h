// The service's side of the conversation with the Service Control Manager: ServiceMain and the
// control handler. Their reports go through status_report.h.
#pragma once

#include "service/status_report.h"
#include "windows.h"

void ServiceMain(DWORD argc, LPSTR* argv);
void ControlHandler(DWORD control);
