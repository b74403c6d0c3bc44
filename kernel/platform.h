// The one seam between the service and what lies outside it, in the manner of an Env: the Win32
// calls whose failure the service must report or a test must see, DMIAPI32, storage, the clock
// and the library loader; and, for the tests of each room, the entry points of the neighbouring
// rooms a test replaces (the storage devices as the SCSI command layer reaches them, the engine,
// the registry build, the poll and the alert bridge).
//
// Everything starts bound to the platform's own functions (BasePlatform); the shipped program
// adds the rooms' entry points (service/production_calls.cc). A test overrides the few calls it
// needs with a ScopedPlatform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dmiapi.h"
#include "windows.h"

struct AdapterEntry;
struct CiContext;
struct GroupDescriptor;
struct SCSITable;
struct SettableAttribute;

struct ServicePlatform {
  // Storage, not cleared; null when none can be had.
  void* (*Allocate)(std::size_t size);
  void (*Release)(void* memory);

  // The clock: pauses of the service's clock (scaled by the platform) and calendar seconds.
  void (*Sleep)(DWORD milliseconds);
  std::uint32_t (*Now)();

  // Synchronisation objects and threads whose failure start-up must report.
  HANDLE(*CreateSemaphoreA)
  (LPSECURITY_ATTRIBUTES attributes, LONG initial_count, LONG maximum_count, LPCSTR name);
  HANDLE(*CreateThread)
  (LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size, LPTHREAD_START_ROUTINE start_address,
   LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);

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

  // DMIAPI32, and its table of 32-bit handles for the addresses a block carries.
  DMI_STATUS (*DmiInvoke)(void* command_block);
  DMI_STATUS (*DmiIndicate)(void* indication_block);
  std::uint32_t (*DmiHandleOf)(const void* address);
  void* (*DmiAddressOf)(std::uint32_t handle);
  // How many bytes follow a pointer inside a block the library handed out (0: not inside one).
  std::uint32_t (*DmiBlockExtent)(const void* pointer);

  // Run-time loading of the alert library.
  HMODULE (*LoadLibraryA)(LPCSTR file_name);
  FARPROC (*GetProcAddress)(HMODULE module, LPCSTR proc_name);
  BOOL (*FreeLibrary)(HMODULE module);

  // The rooms' entry points below are unset in BasePlatform.

  // The storage devices, as discovery and the SCSI command layer reach them.
  std::uint32_t (*DiscoverHardware)(SCSITable* table);
  std::uint32_t (*SupportTest)(SCSITable* table, int adpnum, int devnum);
  std::uint32_t (*SetPrediction)(SCSITable* table, int adpnum, int devnum, int on);
  std::uint32_t (*TestUnitReady)(SCSITable* table, int adpnum, int devnum);
  std::uint32_t (*RequestDeviceSense)(SCSITable* table, int adpnum, int devnum,
                                      std::uint8_t* answer);
  // Adapter entries are created by discovery and released with the registry.
  void (*ReleaseAdapterEntry)(AdapterEntry* entry);

  // The instrumentation's constant tables, its engine and the context's Lock.
  const GroupDescriptor* GroupTable;
  const std::uint32_t* KeyedGroups;
  const SettableAttribute* SettableTable;
  std::uint32_t (*GetAttribute)(CiContext* context, std::uint8_t* request);
  std::uint32_t (*GetRowAttribute)(CiContext* context, std::uint8_t* request);
  std::uint32_t (*SetAttributes)(CiContext* context, std::uint8_t* request);
  void (*TakeLock)(CiContext* context);
  void (*ReleaseLock)(CiContext* context);

  // The instance registry (discovery and inventory run inside its build).
  std::uint32_t (*BuildInstanceRegistry)(CiContext* context);
  void (*FreeInstanceRegistry)(CiContext* context);

  // Predictive-failure monitoring and the alert bridge.
  void (*PollPredictiveFailure)(CiContext* context);
  std::uint32_t (*StartAlertBridge)();
  void (*StopAlertBridge)();
};

// The binding in force. Binding happens before the worker, the dispatcher or a poll first runs
// (main, or a test's set-up); the binding must outlive every use.
const ServicePlatform& Platform();
void BindPlatform(const ServicePlatform* platform);

// The platform's own functions: Win32, the service manager and event log, the C heap, the
// clock, DMIAPI32 and the loader. The rooms' entry points are null.
ServicePlatform BasePlatform();

// Binds a copy of platform for the life of the object and the previous binding after it.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const ServicePlatform& platform);
  ~ScopedPlatform();
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

  ServicePlatform& calls() { return platform_; }

 private:
  ServicePlatform platform_;
  const ServicePlatform* saved_;
};
