/*
 * Supplies the table of outside calls that the service goes through, and lets it be swapped at run
 * time. Platform() returns the bound table, or a table of the real functions when none is bound;
 * ScopedPlatform binds another for its lifetime and then puts the earlier one back. The binding is
 * one atomic pointer shared by every thread.
 */
#include "kernel/platform.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "kernel/scsi_table.h"

namespace {

void* AllocateFromHeap(std::size_t size) { return std::malloc(size); }
void ReleaseToHeap(void* memory) { std::free(memory); }
std::uint32_t CalendarSeconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }
std::uint32_t HandleOf(const void* address) { return ::DmiHandleOf(address); }
// Adapter entries are made with new in ReadScsiPorts, so they need delete and not the free behind
// Release.
void ReleaseAdapter(AdapterEntry* entry) { delete entry; }

const ServicePlatform& Base() {
  // Built once, on first use, even if several threads arrive together.
  static const ServicePlatform base = BasePlatform();
  return base;
}

std::atomic<const ServicePlatform*> bound{nullptr};

}  // namespace

const ServicePlatform& Platform() {
  const ServicePlatform* platform = bound.load(std::memory_order_acquire);
  return platform != nullptr ? *platform : Base();
}

// Keeps the pointer, not a copy, so the table must outlive its use; null brings back the base
// table.
void BindPlatform(const ServicePlatform* platform) {
  bound.store(platform, std::memory_order_release);
}

ServicePlatform BasePlatform() {
  ServicePlatform p{};
  p.Allocate = AllocateFromHeap;
  p.Release = ReleaseToHeap;
  p.Sleep = ::Sleep;
  p.Now = CalendarSeconds;
  p.CreateSemaphoreA = ::CreateSemaphoreA;
  p.CreateThread = ::CreateThread;
  p.FormatMessageA = ::FormatMessageA;
  p.LocalFree = ::LocalFree;
  p.GetModuleFileNameA = ::GetModuleFileNameA;
  p.OpenSCManagerA = ::OpenSCManagerA;
  p.CreateServiceA = ::CreateServiceA;
  p.OpenServiceA = ::OpenServiceA;
  p.ControlService = ::ControlService;
  p.QueryServiceStatus = ::QueryServiceStatus;
  p.DeleteService = ::DeleteService;
  p.CloseServiceHandle = ::CloseServiceHandle;
  p.StartServiceCtrlDispatcherA = ::StartServiceCtrlDispatcherA;
  p.RegisterServiceCtrlHandlerA = ::RegisterServiceCtrlHandlerA;
  p.SetServiceStatus = ::SetServiceStatus;
  p.RegisterEventSourceA = ::RegisterEventSourceA;
  p.ReportEventA = ::ReportEventA;
  p.DeregisterEventSource = ::DeregisterEventSource;
  p.DmiInvoke = ::DmiInvoke;
  p.DmiIndicate = ::DmiIndicate;
  p.DmiHandleOf = HandleOf;
  p.DmiAddressOf = ::DmiAddressOf;
  p.DmiBlockExtent = ::DmiBlockExtent;
  p.LoadLibraryA = ::LoadLibraryA;
  p.GetProcAddress = ::GetProcAddress;
  p.FreeLibrary = ::FreeLibrary;
  p.ReleaseAdapterEntry = ReleaseAdapter;
  return p;
}

ScopedPlatform::ScopedPlatform(const ServicePlatform& platform)
    : platform_(platform), saved_(bound.load(std::memory_order_acquire)) {
  BindPlatform(&platform_);
}

// Nested scopes must end in reverse order, or a later one would rebind a platform already gone.
ScopedPlatform::~ScopedPlatform() { BindPlatform(saved_); }
