// Test stand-ins for the monitor's outward calls: devices answer from a table, the Service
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

namespace monitor_testing {

struct SenseAnswer {
  std::uint32_t result;
  std::uint8_t bytes[3];
};

struct AppendedParameter {
  std::string name;
  std::string value;  // value_length bytes as handed over, terminator included
  std::uint16_t value_length;
};

struct AlertCall {
  std::string kind;  // "register" or "issue"
  std::string originator;
  std::uint16_t source_length;
  std::string source;
  std::uint32_t time;
  std::uint8_t severity;
  std::uint8_t sequence;
  std::vector<AppendedParameter> parameters;
};

struct FakeWorld {
  // Devices, by (adapter index, device index); a device not listed cannot be opened.
  std::map<std::pair<int, int>, SenseAnswer> devices;
  std::vector<std::pair<int, int>> asked;
  // Everything that happened, in order: "lock", "unlock", "sense a/d", "indicate", "issue",
  // "register", "sleep N", "load NAME", "resolve NAME", "free-library", "unregister", ...
  std::vector<std::string> log;
  CiContext* context = nullptr;
  bool lock_held_at_every_sense = true;
  bool lock_held_at_every_indicate = true;

  // The Service Layer.
  std::uint32_t indicate_result = 0;
  std::vector<std::vector<std::uint8_t>> indicated;  // copies of every block handed over
  std::vector<void*> indicated_blocks;
  std::vector<const void*> handles;  // handle h stands for handles[h - 1]

  // Storage.
  int allocations_to_refuse = 0;  // the next n allocations fail
  std::set<void*> live;
  std::map<void*, int> frees;

  // The clock.
  std::vector<DWORD> sleeps;
  std::function<void()> on_sleep;
  std::uint32_t now = 0x5F5E1000;

  // The library.
  bool library_present = true;
  std::set<std::string> missing_entry_points;
  std::deque<int> originator_results;  // then 1
  std::deque<int> append_results;      // -1 or absent: succeed
  std::deque<int> register_results;    // then 1
  std::deque<int> issue_results;       // then 1
  std::vector<AppendedParameter> pending_parameters;
  std::vector<AlertCall> alerts;
  int libraries_loaded = 0;
  int library_calls = 0;  // calls of any entry point
};

FakeWorld& World();
ServicePlatform FakePlatform();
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
  std::unique_ptr<ScopedPlatform> platform_;
  std::vector<std::unique_ptr<RegistryObject>> objects_;
  std::vector<std::unique_ptr<MonitorEntry>> entries_;
  ServiceState* saved_state_ = nullptr;
};

}  // namespace monitor_testing
