// The one seam between the service host and what it calls outside itself: the platform's
// service-control, console and memory calls it must be able to watch or fail, DMIAPI32, and the
// capabilities of the instrumentation, the inventory and the monitor. The shipped program binds
// the real functions (production_calls.cc); the host's tests bind doubles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dmiapi.h"
#include "windows.h"

struct CiContext;
struct GroupDescriptor;
struct SettableAttribute;

struct HostCalls {
  // Memory for the DMI buffers and the context records.
  void* (*Allocate)(std::size_t size);
  void (*Release)(void* memory);

  // Synchronisation objects and threads whose failure start-up must report.
  HANDLE(*CreateSemaphoreA)
  (LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count, LPCSTR name);
  HANDLE(*CreateThread)
  (LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start_address,
   LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);
  void (*Sleep)(DWORD milliseconds);

  // System messages and the executable's path.
  DWORD(*FormatMessageA)
  (DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer, DWORD size,
   void* arguments);
  HLOCAL (*LocalFree)(HLOCAL memory);
  DWORD (*GetModuleFileNameA)(HMODULE module, LPSTR file_name, DWORD size);

  // The Service Control Manager, from the installer's side.
  SC_HANDLE (*OpenSCManagerA)(LPCSTR machine_name, LPCSTR database_name, DWORD desired_access);
  SC_HANDLE(*CreateServiceA)
  (SC_HANDLE manager, LPCSTR service_name, LPCSTR display_name, DWORD desired_access,
   DWORD service_type, DWORD start_type, DWORD error_control, LPCSTR binary_path_name,
   LPCSTR load_order_group, LPDWORD tag_id, LPCSTR dependencies, LPCSTR service_start_name,
   LPCSTR password);
  SC_HANDLE (*OpenServiceA)(SC_HANDLE manager, LPCSTR service_name, DWORD desired_access);
  BOOL (*ControlService)(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
  BOOL (*QueryServiceStatus)(SC_HANDLE service, LPSERVICE_STATUS status);
  BOOL (*DeleteService)(SC_HANDLE service);
  BOOL (*CloseServiceHandle)(SC_HANDLE object);

  // The Service Control Manager, from the service's side, and the event log.
  BOOL (*StartServiceCtrlDispatcherA)(const SERVICE_TABLE_ENTRYA* service_table);
  SERVICE_STATUS_HANDLE(*RegisterServiceCtrlHandlerA)
  (LPCSTR service_name, LPHANDLER_FUNCTION handler);
  BOOL (*SetServiceStatus)(SERVICE_STATUS_HANDLE status_handle, LPSERVICE_STATUS status);
  HANDLE (*RegisterEventSourceA)(LPCSTR server_name, LPCSTR source_name);
  BOOL(*ReportEventA)
  (HANDLE event_log, WORD type, WORD category, DWORD event_id, PSID user_sid, WORD num_strings,
   DWORD data_size, LPCSTR* strings, LPVOID raw_data);
  BOOL (*DeregisterEventSource)(HANDLE event_log);

  // DMIAPI32.
  DMI_STATUS (*DmiInvoke)(void* command_block);
  std::uint32_t (*DmiHandleOf)(const void* address);
  void* (*DmiAddressOf)(std::uint32_t handle);
  std::uint32_t (*DmiBlockExtent)(const void* pointer);

  // The instrumentation's constant tables and its engine.
  const GroupDescriptor* GroupTable;
  const std::uint32_t* KeyedGroups;
  const SettableAttribute* SettableTable;
  std::uint32_t (*GetAttribute)(CiContext* context, std::uint8_t* request);
  std::uint32_t (*GetRowAttribute)(CiContext* context, std::uint8_t* request);
  std::uint32_t (*SetAttributes)(CiContext* context, std::uint8_t* request);

  // The instance registry (discovery and inventory run inside its build).
  std::uint32_t (*BuildInstanceRegistry)(CiContext* context);
  void (*FreeInstanceRegistry)(CiContext* context);

  // Predictive-failure monitoring and the alert bridge.
  void (*PollPredictiveFailure)(CiContext* context);
  std::uint32_t (*StartAlertBridge)();
  void (*StopAlertBridge)();
};

// The calls in force. Binding happens once, before the worker or the dispatcher first runs
// (main, or a test's set-up); the binding must outlive every use.
const HostCalls& Host();
void BindHostCalls(const HostCalls* calls);

// The platform part bound to the real Win32 functions and the C heap, except the service
// manager and the event log; every DMIAPI32 and capability field is null.
HostCalls Win32HostCalls();
// Binds the service manager's and the event log's fields to the real functions.
void AddServiceManagerCalls(HostCalls& calls);
