/*
 * Builds the registry from adapters described to a fixture and compares ids, references,
 * associations and the monitor list with values worked out by hand. Small helpers flatten the
 * linked lists so that a row can be checked by its position. Other tests fail a chosen allocation,
 * tear the registry down, walk the monitor list from a second thread and look rows up after a
 * rebuild. Freeing keeps each LastId, so a test that builds repeatedly takes a fresh registry or
 * zeroes the fixture's. Tests that repoint context.Instances set it back before they end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ci/registry_build.h"
#include "ci/testing/ci_fixture.h"

namespace {

// The row with id n lands at index n - 1. The pointers are borrowed from the list and die with
// FreeInstanceRegistry.
std::vector<RegistryObject*> Objects(const ObjectList& list) {
  std::vector<RegistryObject*> objects;
  for (RegistryObject* o = list.Head; o != nullptr; o = o->Next) objects.push_back(o);
  return objects;
}

// Associations as FromType/FromId-ToType/ToId, in list order.
std::vector<std::string> Associations(const InstanceRegistry& registry) {
  // Each string starts with the association's own id: "4:2/3-2/1" is association 4, from port 3 to
  // port 1.
  std::vector<std::string> out;
  for (const AssociationElement* a = registry.Associations.Head; a != nullptr; a = a->Next) {
    out.push_back(std::to_string(a->Id) + ":" + std::to_string(a->FromType) + "/" +
                  std::to_string(a->FromId) + "-" + std::to_string(a->ToType) + "/" +
                  std::to_string(a->ToId));
    EXPECT_EQ(a->Reserved, 0u);
  }
  return out;
}

// Works for an empty list too: expected stays at 1, so LastId must be 0. Tail is checked as well,
// because Append relies on it being the last row.
void ExpectIdsRiseFromOne(const ObjectList& list) {
  std::uint32_t expected = 1;
  for (const RegistryObject* o = list.Head; o != nullptr; o = o->Next) EXPECT_EQ(o->Id, expected++);
  EXPECT_EQ(list.LastId, expected - 1);
  if (list.Tail != nullptr) {
    EXPECT_EQ(list.Tail->Id, list.LastId);
  }
}

using InstanceRegistryTest = CiFixture;

// Two adapters with two devices and one device. Each controller brings two ports and two
// associations, each device one port and two associations: 2 * 2 + 3 = 7 ports and 2 * 2 + 3 * 2 =
// 10 associations. Controllers and devices share the state and unit lists, hence 2 + 3 = 5 rows in
// each.
TEST_F(InstanceRegistryTest, WorkedExampleNumbersEveryObjectInCreationOrder) {
  AddAdapter(DRIVER_KIND_VARMINI, 2, 2);
  AddAdapter(DRIVER_KIND_VARMINI, 0, 1);
  ASSERT_EQ(Build(), BUILD_DONE);

  const auto controllers = Objects(registry.Controllers);
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0]->Kind, 7);
  EXPECT_EQ(controllers[0]->AdapterIndex, 0);
  EXPECT_EQ(controllers[1]->AdapterIndex, 1);
  // Controller 1: S1, U1; controller 2: S4, U4.
  EXPECT_EQ(controllers[0]->Ref1, 1u);
  EXPECT_EQ(controllers[0]->Ref2, 1u);
  EXPECT_EQ(controllers[1]->Ref1, 4u);
  EXPECT_EQ(controllers[1]->Ref2, 4u);

  const auto devices = Objects(registry.Devices);
  ASSERT_EQ(devices.size(), 3u);
  // States are numbered across controllers and devices together. Controller 1 takes 1, its devices
  // 2 and 3, controller 2 takes 4, so the third device gets 5.
  const struct {
    std::uint8_t adapter, device;
    std::uint32_t state, unit;
  } expected_devices[] = {{0, 0, 2, 2}, {0, 1, 3, 3}, {1, 0, 5, 5}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(devices[i]->Kind, 5);
    EXPECT_EQ(devices[i]->AdapterIndex, expected_devices[i].adapter);
    EXPECT_EQ(devices[i]->DeviceIndex, expected_devices[i].device);
    EXPECT_EQ(devices[i]->Ref1, expected_devices[i].state);
    EXPECT_EQ(devices[i]->Ref2, expected_devices[i].unit);
  }

  // P1 SCSI, P2 host bus of controller 1; P3, P4 devices; P5, P6 controller 2; P7 device 3.
  const auto ports = Objects(registry.Ports);
  ASSERT_EQ(ports.size(), 7u);
  const std::int32_t port_kinds[] = {9, 5, 9, 9, 9, 5, 9};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(ports[i]->Kind, port_kinds[i]) << "port " << i + 1;
    EXPECT_EQ(ports[i]->Ref1, 0x80000000u);
    EXPECT_EQ(ports[i]->Ref2, 0x80000000u);
  }
  // A port has its indexes from the owner it was copied from: port 3 from device 1, port 4 from
  // device 2, port 7 from device 3 on adapter 1.
  EXPECT_EQ(ports[2]->DeviceIndex, 0);
  EXPECT_EQ(ports[3]->DeviceIndex, 1);
  EXPECT_EQ(ports[6]->AdapterIndex, 1);

  // A device adds two entries in a row: itself to its port, then that port to the controller's
  // SCSI port. The third device's port 7 must lead to port 5, which belongs to controller 2, and
  // not to port 1.
  EXPECT_EQ(
      Associations(registry),
      (std::vector<std::string>{"1:0/1-2/1", "2:0/1-2/2", "3:1/1-2/3", "4:2/3-2/1", "5:1/2-2/4",
                                "6:2/4-2/1", "7:0/2-2/5", "8:0/2-2/6", "9:1/3-2/7", "10:2/7-2/5"}));

  // States and units describe controller 1, devices 1 and 2, controller 2, device 3.
  const auto states = Objects(registry.States);
  const auto units = Objects(registry.Units);
  ASSERT_EQ(states.size(), 5u);
  ASSERT_EQ(units.size(), 5u);
  // Ids count separately in each list, so the described id has a meaning only together with the
  // kind: {7, 1} is controller 1 and {5, 1} is device 1.
  const struct {
    std::int32_t kind;
    std::uint32_t described;
  } described[] = {{7, 1}, {5, 1}, {5, 2}, {7, 2}, {5, 3}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(states[i]->Kind, described[i].kind);
    EXPECT_EQ(states[i]->Ref1, described[i].described);
    // The state was copied before its object had any reference, and only Ref1 was filled in
    // afterwards.
    EXPECT_EQ(states[i]->Ref2, 0u);
    EXPECT_EQ(units[i]->Kind, described[i].kind);
    // A unit is copied after its object's state id is set, and keeps it.
    EXPECT_EQ(units[i]->Ref1, states[i]->Id);
    EXPECT_EQ(units[i]->Ref2, 0u);
  }

  const auto drivers = Objects(registry.Drivers);
  // Both adapters have the same driver kind, so the second controller adds no row and the one
  // driver keeps adapter index 0.
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0]->Kind, DRIVER_KIND_VARMINI);
  EXPECT_EQ(drivers[0]->AdapterIndex, 0);

  for (const ObjectList* list : {&registry.Controllers, &registry.Devices, &registry.Ports,
                                 &registry.Units, &registry.States, &registry.Drivers}) {
    ExpectIdsRiseFromOne(*list);
  }

  // The monitor list runs from the last device added to the first.
  std::vector<std::uint32_t> monitored;
  for (MonitorEntry* e = context.MonitorList; e != nullptr; e = e->Next) {
    monitored.push_back(e->Device->Id);
    EXPECT_EQ(e->Interval, 30);
    EXPECT_EQ(e->Countdown, 30);
    EXPECT_EQ(e->Mode, 0u);
    EXPECT_EQ(e->Status, 4u);
    EXPECT_EQ(e->State, 1u);
  }
  EXPECT_EQ(monitored, (std::vector<std::uint32_t>{3, 2, 1}));
  // The build switches prediction on just for devices that report 0, so three calls mean that all
  // three did.
  ASSERT_EQ(hardware.SetPredictionCalls.size(), 3u);
  EXPECT_EQ(hardware.SetPredictionCalls[0].Adapter, 0);
  EXPECT_EQ(hardware.SetPredictionCalls[0].On, 1);
}

// The empty adapter 0 takes no controller id and no driver row, yet the controller that follows
// keeps its table index 1. One controller with one device makes 2 + 1 = 3 ports and 2 + 2 = 4
// associations.
TEST_F(InstanceRegistryTest, AdapterWithoutDevicesGetsNoObjects) {
  AddAdapter(DRIVER_KIND_VAR_HI, 0, 0);
  AddAdapter(DRIVER_KIND_VARMINI, 1, 1);
  ASSERT_EQ(Build(), BUILD_DONE);
  const auto controllers = Objects(registry.Controllers);
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0]->Id, 1u);
  EXPECT_EQ(controllers[0]->AdapterIndex, 1);
  const auto drivers = Objects(registry.Drivers);
  ASSERT_EQ(drivers.size(), 1u);
  EXPECT_EQ(drivers[0]->Kind, DRIVER_KIND_VARMINI);
  EXPECT_EQ(registry.Ports.LastId, 3u);
  EXPECT_EQ(registry.Associations.LastId, 4u);
}

// No adapters are added, so discovery result 0 gives a finished build with empty lists. The
// results 1, 3 and 4 stand for the failures; 2 alone is reported as nothing found.
TEST_F(InstanceRegistryTest, DiscoveryResultsDecideTheBuild) {
  const struct {
    std::uint32_t discovery, build;
  } cases[] = {{0, BUILD_DONE},
               {2, BUILD_NOTHING_FOUND},
               {1, BUILD_FAILED},
               {3, BUILD_FAILED},
               {4, BUILD_FAILED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.discovery);
    InstanceRegistry fresh{};
    context.Instances = &fresh;
    hardware.DiscoverResult = c.discovery;
    EXPECT_EQ(BuildInstanceRegistry(&context), c.build);
    EXPECT_EQ(fresh.Controllers.Head, nullptr);
    EXPECT_EQ(fresh.Associations.Head, nullptr);
    FreeInstanceRegistry(&context);
  }
  // The last fresh registry ended with its loop pass, so the context must not go on pointing at
  // it.
  context.Instances = &registry;
}

// Adapters were discovered, so this counts as done and not as nothing found, even though no row
// results.
TEST_F(InstanceRegistryTest, AdaptersThatAllLackDevicesBuildAnEmptyRegistry) {
  AddAdapter(DRIVER_KIND_VARMINI, 0, 0);
  AddAdapter(DRIVER_KIND_VAR_HI, 1, 0);
  EXPECT_EQ(Build(), BUILD_DONE);
  EXPECT_EQ(registry.Controllers.Head, nullptr);
  EXPECT_EQ(registry.Drivers.Head, nullptr);
  EXPECT_EQ(context.MonitorList, nullptr);
}

// The third adapter repeats the first one's kind and adds no driver. Driver 2 is copied from
// controller 2, whose state id is 3: controller 1 took state 1 and its device state 2.
TEST_F(InstanceRegistryTest, TwoDriverKindsGiveTwoDriversInOrderOfFirstController) {
  AddAdapter(DRIVER_KIND_VAR_HI, 3, 1);
  AddAdapter(DRIVER_KIND_VARMINI, 1, 1);
  AddAdapter(DRIVER_KIND_VAR_HI, 0, 1);
  ASSERT_EQ(Build(), BUILD_DONE);
  const auto drivers = Objects(registry.Drivers);
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0]->Id, 1u);
  EXPECT_EQ(drivers[0]->Kind, DRIVER_KIND_VAR_HI);
  EXPECT_EQ(drivers[0]->AdapterIndex, 0);
  EXPECT_EQ(drivers[1]->Id, 2u);
  EXPECT_EQ(drivers[1]->Kind, DRIVER_KIND_VARMINI);
  EXPECT_EQ(drivers[1]->AdapterIndex, 1);
  // Copied from the first controller of its kind: its state and unit ids.
  EXPECT_EQ(drivers[1]->Ref1, registry.Controllers.Head->Next->Ref1);
}

// Support is set for adapter 0, device index 1, which is the device with id 2. It was added last
// and so heads the monitor list, with device 1 behind it.
TEST_F(InstanceRegistryTest, UnsupportedDeviceIsListedWithStateThreeAndNotSwitched) {
  AddAdapter(DRIVER_KIND_VARMINI, 0, 2);
  hardware.Support[{0, 1}] = 3;
  ASSERT_EQ(Build(), BUILD_DONE);
  ASSERT_NE(context.MonitorList, nullptr);
  EXPECT_EQ(context.MonitorList->Device->Id, 2u);
  EXPECT_EQ(context.MonitorList->State, 3u);
  EXPECT_EQ(context.MonitorList->Next->State, 1u);
  ASSERT_EQ(hardware.SetPredictionCalls.size(), 1u);
  EXPECT_EQ(hardware.SetPredictionCalls[0].Device, 0);
}

// Storage requests of the worked example's first adapter, in order: controller 1, P1, A1, P2,
// A2, S1, U1, driver 1, device 1, P3, A3, S2, U2, A4, monitor entry 1, device 2, ...
TEST_F(InstanceRegistryTest, StorageFailurePartWayKeepsWhatWasAdded) {
  // The failing number counts requests from 0, so 6 is U1, 13 is A4 and 14 the first monitor
  // entry. Losing the driver row or a monitor entry still gives BUILD_DONE: with request 14
  // refused, both devices are listed and just the second is monitored. A refused controller or
  // device prints nothing, while supporting objects, drivers and associations print their message.
  const struct {
    const char* what;
    int failing;
    std::uint32_t build;
    const char* message;
    std::uint32_t controllers, devices, ports, associations, drivers, monitored;
  } cases[] = {
      {"controller", 0, BUILD_FAILED, "", 0, 0, 0, 0, 0, 0},
      {"first port", 1, BUILD_FAILED, "VAR CI- ERROR - Get Supporting Object \n", 1, 0, 0, 0, 0, 0},
      {"first association", 2, BUILD_FAILED, "VAR CI- ERROR - Get Assoc Element \n", 1, 0, 1, 0, 0,
       0},
      {"controller's unit", 6, BUILD_FAILED, "VAR CI- ERROR - Get Supporting Object \n", 1, 0, 2, 2,
       0, 0},
      {"driver", 7, BUILD_DONE, "VAR CI- ERROR - Get Supporting Object \n", 1, 2, 4, 6, 0, 2},
      {"device", 8, BUILD_FAILED, "", 1, 0, 2, 2, 1, 0},
      {"device's connection", 13, BUILD_FAILED, "VAR CI- ERROR - Get Assoc Element \n", 1, 1, 3, 3,
       1, 0},
      {"monitor entry", 14, BUILD_DONE, "", 1, 2, 4, 6, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstanceRegistry fresh{};
    context.Instances = &fresh;
    // Needed in every pass, because the teardown at the end of the previous one emptied the table.
    AddAdapter(DRIVER_KIND_VARMINI, 0, 2);
    // Reset after AddAdapter, so that request 0 is the first one the build makes.
    hardware.Allocations = 0;
    hardware.FailAllocation = c.failing;
    testing::internal::CaptureStdout();
    EXPECT_EQ(BuildInstanceRegistry(&context), c.build);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(fresh.Controllers.LastId, c.controllers);
    EXPECT_EQ(fresh.Devices.LastId, c.devices);
    EXPECT_EQ(fresh.Ports.LastId, c.ports);
    EXPECT_EQ(fresh.Associations.LastId, c.associations);
    EXPECT_EQ(fresh.Drivers.LastId, c.drivers);
    // A refused port must not use up an id, so the numbering has no gap after a failure either.
    ExpectIdsRiseFromOne(fresh.Ports);
    std::uint32_t monitored = 0;
    for (MonitorEntry* e = context.MonitorList; e != nullptr; e = e->Next) ++monitored;
    EXPECT_EQ(monitored, c.monitored);
    // Must cope with a build that stopped half way, when some lists are still empty and the last
    // object lacks its state or unit.
    FreeInstanceRegistry(&context);
    EXPECT_EQ(table.NumberOfAdapters, 0);
  }
  context.Instances = &registry;
}

TEST_F(InstanceRegistryTest, FreeReleasesEverythingAndTheAdapterEntries) {
  AddAdapter(DRIVER_KIND_VARMINI, 0, 2);
  AddAdapter(DRIVER_KIND_VAR_HI, 1, 0);
  ASSERT_EQ(Build(), BUILD_DONE);
  FreeInstanceRegistry(&context);
  EXPECT_EQ(context.MonitorList, nullptr);
  EXPECT_EQ(registry.Ports.Head, nullptr);
  EXPECT_EQ(registry.Associations.Head, nullptr);
  EXPECT_EQ(table.NumberOfAdapters, 0);
  // Adapter 1 has no devices and so no controller, but its table entry has to be released and
  // cleared all the same.
  EXPECT_EQ(table.AdapterTree[1], nullptr);
  // Without a registry record only the monitor list and the adapters are released.
  AddAdapter(DRIVER_KIND_VARMINI, 0, 0);
  context.Instances = nullptr;
  FreeInstanceRegistry(&context);
  EXPECT_EQ(table.NumberOfAdapters, 0);
  context.Instances = &registry;
}

// The poll may walk the monitor list on the worker thread while the build still adds to it:
// every entry it meets must be complete.
TEST_F(InstanceRegistryTest, MonitorListIsWellFormedWhileItGrows) {
  // Four adapters with 32 devices each give the 128 entries expected at the end, a list long
  // enough for the poll to meet it while it grows.
  for (int i = 0; i < 4; ++i) AddAdapter(DRIVER_KIND_VARMINI, static_cast<std::uint8_t>(i), 32);
  std::atomic<bool> built{false};
  std::atomic<int> incomplete{0};
  std::thread poll([&] {
    while (!built.load(std::memory_order_acquire)) {
      // The acquire load pairs with the build's release store of the head. Everything written
      // before that store is then visible, including the Next links to the older entries.
      for (MonitorEntry* e = AtomicMonitorList(context).load(std::memory_order_acquire);
           e != nullptr; e = e->Next) {
        // State must already be 1: an entry seen with 0 would have been linked before the build
        // finished switching its device on.
        if (e->Device == nullptr || e->Interval != 30 || e->Status != 4 || e->State != 1) {
          incomplete.fetch_add(1);
        }
      }
    }
  });
  // EXPECT and not ASSERT, since ASSERT would return with the thread still joinable, and
  // destroying it then ends the process.
  EXPECT_EQ(Build(), BUILD_DONE);
  // Has to come before the join, as the poll loops until it sees this flag.
  built.store(true, std::memory_order_release);
  poll.join();
  EXPECT_EQ(incomplete.load(), 0);
  int entries = 0;
  for (MonitorEntry* e = context.MonitorList; e != nullptr; e = e->Next) ++entries;
  EXPECT_EQ(entries, 128);
}

}  // namespace

// The lookups start where the thread found a row last: rows asked in any order, past the last
// one, and again after the registry was freed and built anew (its nodes elsewhere) must give
// the node a walk from the head gives.
TEST_F(InstanceRegistryTest, LookupsFindEachRowInAnyOrderAndAfterARebuild) {
  // The first round has 3 + 2 = 5 devices, the second 3 + 3 = 6. Id 6 is therefore past the end at
  // first and a real row after the rebuild, so a result left over from round one would show.
  for (int round = 0; round < 2; ++round) {
    AddAdapter(DRIVER_KIND_VARMINI, 0, 3);
    AddAdapter(DRIVER_KIND_VAR_HI, 1, 2 + round);
    ASSERT_EQ(Build(), BUILD_DONE);
    const auto devices = Objects(registry.Devices);
    const auto last = static_cast<std::uint32_t>(devices.size());
    // The order steps back, repeats an id, goes one past the end, asks for 0 and returns to the
    // first row, so a lookup cannot rely on moving forward from its remembered place.
    for (std::uint32_t id : {last, 1u, 3u, 2u, 3u, last, last + 1, 0u, 1u}) {
      RegistryObject* expected = id >= 1 && id <= last ? devices[id - 1] : nullptr;
      EXPECT_EQ(FindObject(id, registry.Devices), expected) << "round " << round << " id " << id;
    }
    std::vector<AssociationElement*> elements;
    for (AssociationElement* a = registry.Associations.Head; a != nullptr; a = a->Next) {
      elements.push_back(a);
    }
    const auto count = static_cast<std::uint32_t>(elements.size());
    // Associations are tried the same way; there are 2 * 2 + 5 * 2 = 14 in the first round and 16
    // in the second.
    for (std::uint32_t id : {count, 2u, 1u, count + 1, count}) {
      AssociationElement* expected = id >= 1 && id <= count ? elements[id - 1] : nullptr;
      EXPECT_EQ(FindAssociationById(id, registry.Associations), expected) << "id " << id;
    }
    FreeInstanceRegistry(&context);
    // Zeroes the LastId counters so that the next round numbers from 1 again. It must follow the
    // free, which needs the list heads to find the nodes. The lists keep their addresses, so an
    // address alone cannot tell the lookups that the nodes are new.
    registry = InstanceRegistry{};
  }
}
