// A live instrumentation context over a SCSI table filled by hand, with the fake Service Layer
// and hardware bound behind the seam for the object's life: what the engine's tests, the
// dispatcher's benchmark and the engine's benchmarks start from.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/instance_registry.h"
#include "ci/testing/fake_service_layer.h"
#include "kernel/platform.h"
#include "kernel/scsi_table.h"
#include "kernel/service_state.h"

class TestInstrumentation {
 public:
  // The context is the object's own unless one is given (a ServiceState's, say).
  explicit TestInstrumentation(CiContext* external = nullptr)
      : context(external != nullptr ? *external : own_context_), binding_(FakePlatformBinding()) {
    CurrentFakePlatform = &hardware;
    context.Instances = &registry;
    context.RowCache = &cache;
    context.NumberOfGroups = NUMBER_OF_GROUPS;
    context.GroupTable = GroupTable;
    context.KeyedGroups = KeyedGroups;
    context.NumberOfSettable = NUMBER_OF_SETTABLE;
    context.SettableTable = SettableTable;
    context.ScsiTable = &table;
  }
  ~TestInstrumentation() {
    FreeInstanceRegistry(&context);
    CurrentFakePlatform = nullptr;
  }
  TestInstrumentation(const TestInstrumentation&) = delete;
  TestInstrumentation& operator=(const TestInstrumentation&) = delete;

  // The binding in force, for calls a test or benchmark answers itself.
  ServicePlatform& calls() { return binding_.calls(); }

  // An adapter entry as discovery leaves it; devices get consecutive target ids from 0.
  AdapterEntry* AddAdapter(std::uint8_t driver_kind, std::uint8_t port_number,
                           std::uint8_t devices) {
    auto* adapter = new AdapterEntry{};
    adapter->DriverKind = driver_kind;
    adapter->PortNumber = port_number;
    adapter->NumberOfDevices = devices;
    for (std::uint8_t j = 0; j < devices; ++j) {
      DeviceEntry& device = adapter->DeviceTable[j];
      device.TargetId = j;
      std::strcpy(device.DeviceName, "PhysicalDrive0");
      device.MediaLoaded = 1;
    }
    table.AdapterTree[table.NumberOfAdapters++] = adapter;
    return adapter;
  }

  // The same disk model, with a serial number, on every device of the adapter.
  static void IdentifyDisks(AdapterEntry* adapter) {
    for (int d = 0; d < adapter->NumberOfDevices; ++d) {
      std::memcpy(adapter->DeviceTable[d].Identification, "VARNELL QD 1000 DISK    0100", 28);
      std::strcpy(adapter->DeviceTable[d].SerialNumber, "SN0001");
    }
  }

  static void SetDriverVersion(AdapterEntry* adapter, std::string_view text) {
    std::memset(adapter->AdapterInfo + 39, 0, ADAPTER_INFO_SIZE - 39);
    std::memcpy(adapter->AdapterInfo + 39, text.data(), std::min<std::size_t>(text.size(), 85));
  }

  std::uint32_t Build() {
    context.BuildState = BuildInstanceRegistry(&context);
    return context.BuildState;
  }

  FakePlatform hardware;
  FakeServiceLayer layer;
  SCSITable table{};
  InstanceRegistry registry{};
  RowCacheRecord cache{};

 private:
  CiContext own_context_{};

 public:
  CiContext& context;

 private:
  ScopedPlatform binding_;
};
