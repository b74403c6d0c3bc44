/*
 * Points the service manager and event log members of a caller's HostCalls at the global Win32
 * functions of the same names, so that calls made through the table reach the platform.
 */
#include "kernel/host_calls.h"

// Members not assigned here keep whatever the caller had put in them.
void AddServiceManagerCalls(HostCalls& calls) {
  calls.OpenSCManagerA = ::OpenSCManagerA;
  calls.CreateServiceA = ::CreateServiceA;
  calls.OpenServiceA = ::OpenServiceA;
  calls.ControlService = ::ControlService;
  calls.QueryServiceStatus = ::QueryServiceStatus;
  calls.DeleteService = ::DeleteService;
  calls.CloseServiceHandle = ::CloseServiceHandle;
  calls.StartServiceCtrlDispatcherA = ::StartServiceCtrlDispatcherA;
  calls.RegisterServiceCtrlHandlerA = ::RegisterServiceCtrlHandlerA;
  calls.SetServiceStatus = ::SetServiceStatus;
  calls.RegisterEventSourceA = ::RegisterEventSourceA;
  calls.ReportEventA = ::ReportEventA;
  calls.DeregisterEventSource = ::DeregisterEventSource;
}
