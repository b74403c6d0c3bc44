/*
 * Gives each monitor test its own FakePlatform, service state and monitor list. SetUp binds the
 * fakes and points CurrentState at the fixture's state, and TearDown puts both back. AddDevice and
 * SetSense then supply what a poll reads: the list and the device answers. World() dereferences
 * CurrentFakePlatform, so it may be called only between SetUp and TearDown.
 */
#include "monitor/testing/monitor_fakes.h"

#include "tests/support/state_directory_environment.h"

namespace monitor_testing {
namespace {

// The poll writes to the real event log, which lives in the state directory.
[[maybe_unused]] ::testing::Environment* const kStateDirectory =
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment("monitor"));

}  // namespace

FakePlatform& World() { return *CurrentFakePlatform; }

const void* AddressOfHandle(std::uint32_t handle) {
  return handle == 0 ? nullptr : FakeAddressOf(handle);
}

void MonitorFixture::SetUp() {
  world_ = std::make_unique<FakePlatform>();
  world_->context = &context_;
  world_->Now = 0x5F5E1000;
  // Not zero: the builder must clear the block itself.
  world_->AllocationFill = 0xA5;
  CurrentFakePlatform = world_.get();
  platform_ = std::make_unique<ScopedPlatform>(FakePlatformBinding());
  ResetAlertBridgeForTesting();
  saved_state_ = CurrentState;
  service_state_.AlertState = ALERT_NONE;
  CurrentState = &service_state_;
  context_.ComponentId = 41;
}

void MonitorFixture::TearDown() {
  CurrentState = saved_state_;
  ResetAlertBridgeForTesting();
  // The binding goes before the world it calls into, so no bound function can reach a destroyed
  // FakePlatform.
  platform_.reset();
  CurrentFakePlatform = nullptr;
  world_.reset();
}

MonitorEntry* MonitorFixture::AddDevice(std::uint32_t id, int adpnum, int devnum,
                                        std::uint32_t state, std::int32_t interval,
                                        std::int32_t countdown) {
  auto object = std::make_unique<RegistryObject>();
  object->Id = id;
  object->Kind = 5;
  object->AdapterIndex = static_cast<std::uint8_t>(adpnum);
  object->DeviceIndex = static_cast<std::uint8_t>(devnum);
  auto entry = std::make_unique<MonitorEntry>();
  entry->Device = object.get();
  entry->Interval = interval;
  entry->Countdown = countdown;
  entry->State = state;
  entry->Mode = 0;
  entry->Status = 4;
  entry->Next = context_.MonitorList;
  context_.MonitorList = entry.get();
  // Moving the unique_ptr does not move the object, so the raw pointers in the entry and the list
  // stay valid.
  objects_.push_back(std::move(object));
  entries_.push_back(std::move(entry));
  return context_.MonitorList;
}

void MonitorFixture::SetSense(int adpnum, int devnum, std::uint32_t result, std::uint8_t key,
                              std::uint8_t code, std::uint8_t qualifier) {
  // Replaces an earlier answer for the same device, so a test can change it between ticks.
  World().devices[{adpnum, devnum}] = {result, {key, code, qualifier}};
}

}  // namespace monitor_testing
