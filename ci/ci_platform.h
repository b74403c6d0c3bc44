// The one seam between the instrumentation and what lies outside it: the hardware layer, the
// Service Layer library's block table, the calendar clock and storage. Production binds the
// real functions; tests swap in their own through ScopedCiPlatform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/scsi_table.h"

struct CiPlatform {
  // Hardware (inventory and the SCSI command layer).
  std::uint32_t (*DiscoverHardware)(SCSITable* table);
  std::uint32_t (*SupportTest)(SCSITable* table, int adpnum, int devnum);
  std::uint32_t (*SetPrediction)(SCSITable* table, int adpnum, int devnum, int on);
  std::uint32_t (*TestUnitReady)(SCSITable* table, int adpnum, int devnum);
  // The Service Layer library: a block's 32-bit handle to its address, and how many bytes
  // follow a pointer inside a block the library handed out (0: not inside one).
  void* (*AddressOf)(std::uint32_t handle);
  std::uint32_t (*BlockExtent)(const void* pointer);
  // Calendar time in whole seconds.
  std::uint32_t (*Now)();
  // Zero-filled storage for registry records; null when none can be had.
  void* (*Allocate)(std::size_t size);
  void (*Release)(void* block);
  // Adapter entries are created by discovery and released with the registry.
  void (*ReleaseAdapterEntry)(AdapterEntry* entry);
};

// The binding in force.
CiPlatform& CurrentCiPlatform();
// The production binding.
const CiPlatform& ProductionCiPlatform();

// Installs a binding for the life of the object and restores the previous one after.
class ScopedCiPlatform {
 public:
  explicit ScopedCiPlatform(const CiPlatform& binding) : saved_(CurrentCiPlatform()) {
    CurrentCiPlatform() = binding;
  }
  ~ScopedCiPlatform() { CurrentCiPlatform() = saved_; }
  ScopedCiPlatform(const ScopedCiPlatform&) = delete;
  ScopedCiPlatform& operator=(const ScopedCiPlatform&) = delete;

 private:
  CiPlatform saved_;
};
