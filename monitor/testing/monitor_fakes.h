// The monitor's tests over the fake platform: devices answer from its table, and the Service
// Layer, the Lock, storage, the clock and the alert library record what was asked of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ci/instance_registry.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"
#include "monitor/alert_bridge.h"
#include "monitor/monitor.h"
#include "tests/support/fake_platform.h"

namespace monitor_testing {

using AlertCall = FakeAlertCall;

// The fake platform's record for the running test.
FakePlatform& World();
// The address the fake platform's handle table names by handle.
const void* AddressOfHandle(std::uint32_t handle);

// Installs the fakes and a fresh world for each test; puts production back afterwards.
class MonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A device object and its monitor entry, linked at the head of the list as the build does.
  MonitorEntry* AddDevice(std::uint32_t id, int adpnum, int devnum, std::uint32_t state = 1,
                          std::int32_t interval = 30, std::int32_t countdown = 30);
  void SetSense(int adpnum, int devnum, std::uint32_t result, std::uint8_t key, std::uint8_t code,
                std::uint8_t qualifier);
  void SetAlertState(std::uint32_t state) { service_state_.AlertState = state; }

  CiContext context_{};
  ServiceState service_state_{};

 private:
  std::unique_ptr<FakePlatform> world_;
  std::unique_ptr<ScopedPlatform> platform_;
  std::vector<std::unique_ptr<RegistryObject>> objects_;
  std::vector<std::unique_ptr<MonitorEntry>> entries_;
  ServiceState* saved_state_ = nullptr;
};

}  // namespace monitor_testing
