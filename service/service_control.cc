/*
 * Registers the control handler, runs the worker between a first start-pending report and a final
 * stopped one, and turns a stop control into a wake-up of that worker.
 */
#include "service/service_control.h"

#include "kernel/platform.h"
#include "kernel/service_names.h"
#include "kernel/service_state.h"
#include "service/status_report.h"
#include "service/worker.h"

void ServiceMain(DWORD argc, LPSTR* argv) {
  StatusHandle = Platform().RegisterServiceCtrlHandlerA(SERVICE_NAME, ControlHandler);
  // Without a handle no status can be reported, so the worker is not run.
  if (StatusHandle == nullptr) return;
  BeginStatusReports();
  if (ReportStatus(SERVICE_START_PENDING, NO_ERROR, 3000)) RunWorker(argc, argv);
  ReportStatus(SERVICE_STOPPED, AtomicWord(LastErrorCode).load(), 0);
}

void ControlHandler(DWORD control) {
  if (control == SERVICE_CONTROL_STOP) {
    // Reported before the worker is woken, so it always precedes the final stopped report.
    ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 0);
    SignalStop();
    return;
  }
  ReportStatus(ReportedState(), NO_ERROR, 0);
}
