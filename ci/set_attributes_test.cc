/*
 * Sends set, reserve and release requests through a fake service layer to a registry built over
 * fake hardware, then checks the returned status, the monitor entries and the prediction calls
 * that reached the hardware. Reads go through the same row cache and fake clock as the sets, so
 * the order of reads, sets and clock steps in a test decides whether an old or a new row is seen.
 * The lock is tested apart, with two threads and a bare context. A second fixture repeats the main
 * requests for a device that has no monitor entry.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ci/request_engine.h"
#include "ci/testing/ci_fixture.h"

namespace {

using Item = FakeServiceLayer::Item;

// One adapter with three devices: 1 and 2 watched, 3 without prediction support.
class SetTest : public CiFixture {
 protected:
  void SetUp() override {
    AddAdapter(DRIVER_KIND_VARMINI, 0, 3);
    // Must come before Build, which takes the support answer into the entry. The key is the
    // adapter index and the device index, both from 0, so {0, 2} is the device with id 3.
    hardware.Support[{0, 2}] = 3;
    ASSERT_EQ(Build(), BUILD_DONE);
    // Drops what the build recorded, so a call seen later comes from the request under test.
    hardware.SetPredictionCalls.clear();
  }
  // Device 3 has an entry too, though it lacks support, so the tests use the result unchecked for
  // ids 1 to 3.
  MonitorEntry* EntryOf(std::uint32_t device_id) {
    for (MonitorEntry* e = context.MonitorList; e != nullptr; e = e->Next) {
      if (e->Device->Id == device_id) return e;
    }
    return nullptr;
  }
  std::uint32_t Prediction(std::uint32_t device, std::uint32_t attribute) {
    return layer.Get(&context, 15, attribute, device).Integer();
  }
};

TEST_F(SetTest, ItemsThatAreNotSettable) {
  // An Item reads group, key, attribute, value: {15, 3, 3, 1} asks to switch prediction on for
  // device 3. Attribute 2 is the mode, 3 the on/off state and 4 the interval.
  const struct {
    const char* what;
    std::uint32_t command;
    std::vector<Item> items;
    std::uint32_t status;
  } cases[] = {
      {"empty list", SET_ATTRIBUTE, {}, 0},
      {"group 5", SET_ATTRIBUTE, {{5, 1, 2, 1}}, CI_STATUS_NOT_SETTABLE},
      {"group 16", SET_ATTRIBUTE, {{16, 1, 2, 1}}, CI_STATUS_NO_SUCH_SET_GROUP},
      {"group 0", SET_ATTRIBUTE, {{0, 1, 2, 1}}, CI_STATUS_NO_SUCH_SET_GROUP},
      {"group -3", SET_ATTRIBUTE, {{-3, 1, 2, 1}}, CI_STATUS_NO_SUCH_SET_GROUP},
      {"attribute 1, set", SET_ATTRIBUTE, {{15, 1, 1, 7}}, CI_STATUS_NOT_SETTABLE},
      {"attribute 1, reserve", RESERVE_ATTRIBUTE, {{15, 1, 1, 7}}, CI_STATUS_NOT_SETTABLE},
      {"attribute 1, release", RELEASE_ATTRIBUTE, {{15, 1, 1, 7}}, CI_STATUS_NOT_SETTABLE},
      {"attribute 0", SET_ATTRIBUTE, {{15, 1, 0, 1}}, CI_STATUS_NOT_SETTABLE},
      {"attribute 5", SET_ATTRIBUTE, {{15, 1, 5, 1}}, CI_STATUS_NOT_SETTABLE},
      {"attribute -1", SET_ATTRIBUTE, {{15, 1, -1, 1}}, CI_STATUS_NOT_SETTABLE},
      {"mode 3", RESERVE_ATTRIBUTE, {{15, 1, 2, 3}}, CI_STATUS_NOT_SETTABLE},
      {"mode -1", SET_ATTRIBUTE, {{15, 1, 2, -1}}, CI_STATUS_NOT_SETTABLE},
      {"on/off 2", SET_ATTRIBUTE, {{15, 1, 3, 2}}, CI_STATUS_NOT_SETTABLE},
      {"interval 0", SET_ATTRIBUTE, {{15, 1, 4, 0}}, CI_STATUS_NOT_SETTABLE},
      {"unsupported device", SET_ATTRIBUTE, {{15, 3, 3, 1}}, CI_STATUS_NOT_SETTABLE},
      {"unsupported device, interval", RELEASE_ATTRIBUTE, {{15, 3, 4, 5}}, CI_STATUS_NOT_SETTABLE},
      {"no such device", SET_ATTRIBUTE, {{15, 9, 3, 1}}, CI_STATUS_NO_SUCH_ROW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(layer.Set(&context, c.command, c.items), c.status);
    EXPECT_TRUE(hardware.SetPredictionCalls.empty());
    for (std::uint32_t device : {1u, 2u, 3u}) {
      EXPECT_EQ(EntryOf(device)->Mode, 0u);
      EXPECT_EQ(EntryOf(device)->Interval, 30);
    }
  }
}

TEST_F(SetTest, ReserveAndReleaseAnswerWithoutChangingAnything) {
  // The values differ from the built state (mode 0, state 1, interval 30), so a commit made by
  // mistake would show in the checks below; only the on request repeats the present state.
  for (const std::uint32_t command : {RESERVE_ATTRIBUTE, RELEASE_ATTRIBUTE}) {
    EXPECT_EQ(layer.Set(&context, command, {{15, 1, 2, 2}}), 0u);
    EXPECT_EQ(layer.Set(&context, command, {{15, 1, 3, 0}}), 0u);
    EXPECT_EQ(layer.Set(&context, command, {{15, 1, 3, 1}}), 0u);
    EXPECT_EQ(layer.Set(&context, command, {{15, 1, 4, 5}}), 0u);
  }
  EXPECT_EQ(EntryOf(1)->Mode, 0u);
  EXPECT_EQ(EntryOf(1)->State, 1u);
  EXPECT_EQ(EntryOf(1)->Interval, 30);
  EXPECT_TRUE(hardware.SetPredictionCalls.empty());
}

TEST_F(SetTest, ModeIsAcceptedOnEveryRowEvenWithoutADevice) {
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 3, 2, 2}}), 0u);
  EXPECT_EQ(EntryOf(3)->Mode, 2u);
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 9, 2, 1}}), 0u);
  // Without a key list the item's key stays 0, which names no device, and the mode is still
  // answered with 0.
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, std::nullopt, 2, 1}}), 0u);
}

TEST_F(SetTest, SecondItemRefusedLeavesTheFirstInForce) {
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 1, 2, 1}, {15, 1, 4, 0}, {15, 2, 2, 2}}),
            CI_STATUS_NOT_SETTABLE);
  EXPECT_EQ(EntryOf(1)->Mode, 1u);
  EXPECT_EQ(EntryOf(1)->Interval, 30);
  EXPECT_EQ(EntryOf(2)->Mode, 0u);  // after the refused item nothing is looked at
}

TEST_F(SetTest, CommitsShowAtOnceInGroup15) {
  ASSERT_EQ(Prediction(1, 2), 0u);  // the group-15 row of device 1 is cached
  const struct {
    std::uint32_t attribute;
    std::int32_t value;
  } cases[] = {{2, 2}, {4, 7}, {3, 0}, {4, -5}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    ASSERT_EQ(layer.Set(&context, SET_ATTRIBUTE,
                        {{15, 1, static_cast<std::int32_t>(c.attribute), c.value}}),
              0u);
    // The commit has emptied the cache. Otherwise the next read, which comes within the cache
    // lifetime, would return the old value. That read caches the row again, so the following case
    // starts from a cached row too.
    EXPECT_EQ(cache.CachedGroup, 0u);
    EXPECT_EQ(static_cast<std::int32_t>(Prediction(1, c.attribute)), c.value);
  }
  // A new interval also restarts the countdown.
  EXPECT_EQ(EntryOf(1)->Countdown, -5);
  EXPECT_EQ(context.Lock, 0u);
}

TEST_F(SetTest, SwitchingPredictionOffKeepsACachedStateRow) {
  // Device 1's state row is S2; its prediction status reads 4 while watched.
  ASSERT_EQ(layer.Get(&context, 14, 11, 2).Integer(), 4u);
  ASSERT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 1, 3, 0}}), 0u);
  ASSERT_EQ(hardware.SetPredictionCalls.size(), 1u);
  // The hardware is addressed by the device index 0, while the request used the row key 1.
  EXPECT_EQ(hardware.SetPredictionCalls[0].Device, 0);
  EXPECT_EQ(hardware.SetPredictionCalls[0].On, 0);
  // The commit leaves a cached row of group 14 in place, so the next read still gives 4. Moving
  // the clock by 60, the cache lifetime, forces a new row, where the state 0 shows as 2.
  EXPECT_EQ(cache.CachedGroup, 14u);
  EXPECT_EQ(layer.Get(&context, 14, 11, 2).Integer(), 4u);
  hardware.Now += 60;
  EXPECT_EQ(layer.Get(&context, 14, 11, 2).Integer(), 2u);
  EXPECT_EQ(Prediction(1, 3), 0u);
}

TEST_F(SetTest, FailingDeviceSwitchLeavesTheStateUnchanged) {
  for (const std::uint32_t failure : {5u, 6u}) {
    hardware.SetPredictionResult = failure;
    // The hardware's own failure code comes back as the status of the set, and State is stored
    // only once the switch has succeeded.
    EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 2, 3, 0}}), failure);
    EXPECT_EQ(EntryOf(2)->State, 1u);
  }
}

TEST_F(SetTest, MalformedSetRequestsNeverLeaveTheirBlock) {
  const struct {
    const char* what;
    std::uint32_t field, value, status;
  } cases[] = {
      {"items outside", ci_request::kSetItemsOffset, 4000, CI_STATUS_BAD_COMMAND},
      {"items at the very end", ci_request::kSetItemsOffset, 0xFFFFFFF0, CI_STATUS_BAD_COMMAND},
      // The second item is read from the zeros after the first, still inside the block.
      {"more items than the block holds", ci_request::kSetItemCount, 0x7FFFFFFF,
       CI_STATUS_NO_SUCH_SET_GROUP},
      {"value outside", 84 + set_item::kValueOffset, 200, CI_STATUS_BAD_COMMAND},
      {"key list outside", 84 + set_item::kKeyListOffset, 0xFFFFFFFC, CI_STATUS_BAD_COMMAND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh, valid block whose single item starts at offset 84, so just the
    // patched field can cause the refusal.
    std::uint8_t* request = layer.SetRequestBlock(SET_ATTRIBUTE, {{15, 1, 2, 1}});
    PutLe32(request + c.field, c.value);
    EXPECT_EQ(SetAttributes(&context, request), c.status);
    // With the huge count the first item is valid and commits its mode before the zeros behind it
    // are refused as group 0. The other cases fail before anything is applied.
    EXPECT_EQ(EntryOf(1)->Mode, c.field == ci_request::kSetItemCount ? 1u : 0u);
    EntryOf(1)->Mode = 0;
  }
  std::uint8_t stray[64] = {};
  EXPECT_EQ(SetAttributes(&context, stray), CI_STATUS_BAD_COMMAND);
  // A negative count walks no item.
  std::uint8_t* request = layer.SetRequestBlock(SET_ATTRIBUTE, {{15, 1, 2, 1}});
  PutLe32(request + ci_request::kSetItemCount, 0xFFFFFFFF);
  EXPECT_EQ(SetAttributes(&context, request), 0u);
  EXPECT_EQ(EntryOf(1)->Mode, 0u);
}

TEST(LockTest, TakesAreExclusiveAcrossThreads) {
  CiContext context{};
  // A plain long, so two threads inside the lock at once could lose increments; 2 times 20000 must
  // give exactly 40000.
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      TakeLock(&context);
      ++counter;
      ReleaseLock(&context);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
  EXPECT_EQ(context.Lock, 0u);
}

// A device whose monitor entry could not be had: listed, but group 15 finds no entry.
class DeviceWithoutEntryTest : public CiFixture {
 protected:
  void SetUp() override {
    AddAdapter(DRIVER_KIND_VARMINI, 0, 1);
    // Counts allocations within the build, so a change to the order or number of allocations moves
    // the entry away from 14. The assertion on MonitorList below catches that.
    hardware.FailAllocation = 14;  // the monitor entry
    ASSERT_EQ(Build(), BUILD_DONE);
    ASSERT_EQ(context.MonitorList, nullptr);
  }
};

TEST_F(DeviceWithoutEntryTest, GroupsAndCommitsWithoutAnEntry) {
  EXPECT_EQ(layer.Get(&context, 15, 1, 1).Status, CI_STATUS_NO_SUCH_ROW);
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 1, 2, 1}}), 0u);
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 1, 3, 1}}), CI_STATUS_NOT_SETTABLE);
  // The state row asks the device itself: supported gives 2, unsupported 3.
  EXPECT_EQ(layer.Get(&context, 14, 11, 2).Integer(), 2u);
  // With no entry to read, building the state row asks the hardware. The total of 1 also shows
  // that the registry build made no support test here.
  EXPECT_EQ(hardware.SupportTestCalls, 1);
  hardware.Support[{0, 0}] = 3;
  hardware.Now += 60;
  EXPECT_EQ(layer.Get(&context, 14, 11, 2).Integer(), 3u);
}

}  // namespace
