// A live instrumentation context over a SCSI table the test fills by hand, with the fake
// Service Layer and hardware behind the seam.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/instance_registry.h"
#include "ci/testing/fake_service_layer.h"
#include "kernel/service_state.h"

class CiFixture : public ::testing::Test {
 protected:
  CiFixture() : binding_(FakePlatformBinding()) {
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
  ~CiFixture() override {
    FreeInstanceRegistry(&context);
    CurrentFakePlatform = nullptr;
  }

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
  CiContext context{};

 private:
  ScopedPlatform binding_;
};
