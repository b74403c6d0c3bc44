// Every call the monitor makes outside itself: the device, the Service Layer, the context's
// Lock, storage, the clock and the library loader. Production binds the real functions; tests
// stand in for them by replacing the current binding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/scsi_table.h"
#include "win32/base.h"
#include "win32/library.h"

struct CiContext;

struct MonitorPlatform {
  std::uint32_t (*RequestDeviceSense)(SCSITable* pSCSITable, int adpnum, int devnum,
                                      std::uint8_t* answer);
  std::uint32_t (*DmiIndicate)(void* indication_block);
  std::uint32_t (*HandleOf)(const void* address);  // a 32-bit handle for a block field
  void (*TakeLock)(CiContext* context);
  void (*ReleaseLock)(CiContext* context);
  void* (*Allocate)(std::size_t size);  // null when no storage can be had
  void (*Free)(void* block);
  void (*Sleep)(DWORD milliseconds);  // the service's clock: scaled by the platform
  std::uint32_t (*CurrentTime)();     // seconds since 1 January 1970
  HMODULE (*LoadLibrary)(LPCSTR file_name);
  FARPROC (*GetProcAddress)(HMODULE module, LPCSTR proc_name);
  BOOL (*FreeLibrary)(HMODULE module);
};

// The binding of the shipped program.
const MonitorPlatform& ProductionMonitorPlatform();

// The binding in use; it starts as the production one. Replace it only while no poll, send or
// bridge call is running.
MonitorPlatform& CurrentMonitorPlatform();
