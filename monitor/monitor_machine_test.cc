// The poll over the built-in default machine: the real discovery, registry, SCSI command layer
// and group 15, with only the Service Layer's side replaced.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ci/testing/ci_fixture.h"
#include "kernel/platform.h"
#include "monitor/event_indication.h"
#include "monitor/monitor.h"
#include "tests/support/state_directory_environment.h"

namespace {

// On the built-in default machine.
[[maybe_unused]] testing::Environment* const kStateDirectory = testing::AddGlobalTestEnvironment(
    new ntorsa_testing::StateDirectoryEnvironment("monitor-machine", {{"NTORSA_MACHINE", ""}}));

// The DmiIndicate replacement captures nothing, so it reaches the running test's blocks through
// this pointer. It is set in SetUp and cleared in TearDown.
std::vector<std::vector<std::uint8_t>>* indicated = nullptr;

class MonitorMachineTest : public CiFixture {
 protected:
  void SetUp() override {
    // The platform must be in place before Build, which runs the discovery over the machine.
    hardware_binding_ = std::make_unique<ScopedPlatform>(FakePlatformOverMachine());
    ASSERT_EQ(Build(), BUILD_DONE);

    indicated = &blocks_;
    // The Service Layer keeps a copy and refuses the block, so the send path frees it.
    hardware_binding_->calls().DmiIndicate = [](void* block) -> DMI_STATUS {
      auto* bytes = static_cast<std::uint8_t*>(block);
      // The whole block is copied because the send path frees the original as soon as this
      // returns.
      indicated->emplace_back(bytes, bytes + event_indication::kSize);
      return 1;
    };
    saved_state_ = CurrentState;
    // With no alert bridge the send path neither waits nor raises an alert, so the tests see
    // events alone.
    state_.AlertState = ALERT_NONE;
    CurrentState = &state_;
  }
  void TearDown() override {
    CurrentState = saved_state_;
    indicated = nullptr;
    // The registry is freed while the platform it was built under is still bound; the binding goes
    // last.
    FreeInstanceRegistry(&context);
    hardware_binding_.reset();
  }

  // The device object whose INQUIRY product is product.
  const RegistryObject* Device(const char* product) {
    for (const RegistryObject* device = registry.Devices.Head; device; device = device->Next) {
      const DeviceEntry& entry =
          table.AdapterTree[device->AdapterIndex]->DeviceTable[device->DeviceIndex];
      // The product text starts eight bytes into the identification. Only the length of the given
      // name is compared, so trailing padding or a longer product name still matches.
      if (std::memcmp(entry.Identification + 8, product, std::strlen(product)) == 0) {
        return device;
      }
    }
    ADD_FAILURE() << "no device " << product;
    return nullptr;
  }
  void SetThroughGroup15(const RegistryObject* device, std::int32_t attribute, std::int32_t value) {
    ASSERT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, device->Id, attribute, value}}), 0u);
  }
  // Reads attribute 11 of the device's state row in group 14, reached through Ref1. The tests
  // expect 3 for a disk without failure prediction, 4 for a healthy one and 5 for a predicted
  // failure. Each call also moves the clock on by 61.
  std::uint32_t PredictionStatus(const RegistryObject* device) {
    hardware.Now += 61;  // past the row cache
    auto value = layer.Get(&context, 14, 11, device->Ref1);
    EXPECT_EQ(value.Status, 0u);
    return value.Integer();
  }

  std::vector<std::vector<std::uint8_t>> blocks_;

 private:
  std::unique_ptr<ScopedPlatform> hardware_binding_;
  ServiceState state_{};
  ServiceState* saved_state_ = nullptr;
};

using event_indication::GetWord;

TEST_F(MonitorMachineTest, PredictingDiskGivesOneEventPerPollOnceItsIntervalIsOne) {
  const RegistryObject* disk = Device("VD-1080N");
  const RegistryObject* healthy = Device("VD-9100W");
  ASSERT_TRUE(disk && healthy);
  EXPECT_EQ(PredictionStatus(disk), 4u);
  SetThroughGroup15(disk, 4, 1);
  SetThroughGroup15(healthy, 4, 1);

  int ticks = 0;
  // The first event may take a few ticks, so up to ten are allowed. As the loop stops at the first
  // event, a size of 1 also shows that the healthy disk, polled at the same interval, sent
  // nothing.
  while (blocks_.empty() && ticks < 10) {
    PollPredictiveFailure(&context);
    ++ticks;
  }
  ASSERT_EQ(blocks_.size(), 1u) << "no event within " << ticks << " ticks";
  EXPECT_EQ(GetWord(blocks_[0].data(), event_indication::kStateKey), disk->Id);
  EXPECT_EQ(GetWord(blocks_[0].data(), event_indication::kSeverity), 32u);
  EXPECT_EQ(PredictionStatus(disk), 5u);
  EXPECT_EQ(PredictionStatus(healthy), 4u);
  // The poll must leave the context unlocked, or later requests would find it held.
  EXPECT_EQ(context.Lock, 0u);

  PollPredictiveFailure(&context);
  PollPredictiveFailure(&context);
  // One event from the loop and one from each of the two further polls; the healthy disk still
  // adds none.
  EXPECT_EQ(blocks_.size(), 3u);
}

TEST_F(MonitorMachineTest, TestModeSetThroughGroup15GivesSeverity16) {
  const RegistryObject* healthy = Device("VD-9100W");
  ASSERT_NE(healthy, nullptr);
  SetThroughGroup15(healthy, 2, 2);
  SetThroughGroup15(healthy, 4, 1);
  PollPredictiveFailure(&context);
  ASSERT_EQ(blocks_.size(), 1u);
  EXPECT_EQ(GetWord(blocks_[0].data(), event_indication::kStateKey), healthy->Id);
  EXPECT_EQ(GetWord(blocks_[0].data(), event_indication::kSeverity), 16u);
  // Test mode shows in the state row as well: a healthy disk reads as predicting until the mode is
  // taken back.
  EXPECT_EQ(PredictionStatus(healthy), 5u);

  // Back to normal: the device answers for itself again.
  SetThroughGroup15(healthy, 2, 0);
  PollPredictiveFailure(&context);
  // The count is unchanged, so this poll sent nothing, although the interval is still 1.
  EXPECT_EQ(blocks_.size(), 1u);
  EXPECT_EQ(PredictionStatus(healthy), 4u);
}

TEST_F(MonitorMachineTest, UnsupportedDiskIsNeverAsked) {
  const RegistryObject* unsupported = Device("QD-4550W");
  ASSERT_NE(unsupported, nullptr);
  // Group 15 refuses the interval of a device without failure prediction.
  EXPECT_NE(layer.Set(&context, SET_ATTRIBUTE, {{15, unsupported->Id, 4, 1}}), 0u);
  SetThroughGroup15(unsupported, 2, 2);  // test mode is accepted everywhere
  for (int i = 0; i < 40; ++i) PollPredictiveFailure(&context);
  // Other disks may send events during the 40 polls, so the test looks at whose key each block
  // carries instead of counting blocks.
  for (const auto& block : blocks_) {
    EXPECT_NE(GetWord(block.data(), event_indication::kStateKey), unsupported->Id);
  }
  // Even with test mode set, the status stays at unsupported.
  EXPECT_EQ(PredictionStatus(unsupported), 3u);
}

}  // namespace
