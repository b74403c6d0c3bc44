// The registry build and the storage groups over a small machine, through the real discovery
// and SCSI command layer; only the Service Layer's blocks and the clock are the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "ci/testing/ci_fixture.h"
#include "machine/machine.h"
#include "tests/support/state_directory_environment.h"

namespace {

[[maybe_unused]] testing::Environment* const kStateDirectory =
    testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment("ci"));

// A port of another driver with a disk to ignore; a "varmini" port (in other letter case)
// with a right-justified serial number on a disk and a CD-ROM without medium; a "var_hi" port
// with no targets.
constexpr char kMachine[] = R"(
[[port]]
number = 0
driver = "atapi"

[[port.unit]]
target = 0
type = "disk"
vendor = "OTHER"
product = "IGNORED"
names = ["PhysicalDrive0"]

[[port]]
number = 3
driver = "VarMini"

[port.adapter]
chip_id = 0x3C
chip_revision = 0x02
port_value = 2
max_rate = 20
data_width = 8
driver_version = "varmini-1.05.00"
targets = [{ id = 0, period = 48, width = 8 }, { id = 1, period = 0, width = 8 }]

[[port.unit]]
target = 0
type = "disk"
vendor = "VARNELL"
product = "VD-1080N"
revision = "2.10"
serial = "    VW7700412"
blocks = 131072
block_size = 512
names = ["PhysicalDrive1"]
exceptions = { dexcpt = true, mrie = 0 }

[[port.unit]]
target = 1
type = "cdrom"
vendor = "VARNELL"
product = "CD-44"
medium = false
names = ["E:"]

[[port]]
number = 1
driver = "var_hi"

[port.adapter]
chip_id = 0x8F
chip_revision = 0x01
driver_version = "var_hi-4.1"
)";

// The fixture's context with the production hardware binding behind the fake blocks.
class MachineGroupsTest : public CiFixture {
 protected:
  virtual machine::Result<std::shared_ptr<machine::Machine>> MakeTestMachine() {
    return machine::MakeMachine(kMachine, "ci-test.toml");
  }
  void SetUp() override {
    auto built = MakeTestMachine();
    ASSERT_TRUE(built) << built.error();
    scope_ = std::make_unique<machine::ScopedMachine>(built.value());
    hardware_binding_ = std::make_unique<ScopedPlatform>(FakePlatformOverMachine());
    ASSERT_EQ(Build(), BUILD_DONE);
  }
  void TearDown() override {
    FreeInstanceRegistry(&context);
    hardware_binding_.reset();
  }
  FakeServiceLayer::Value Get(std::int32_t group, std::uint32_t attribute, std::uint32_t key) {
    auto value = layer.Get(&context, group, attribute, key);
    EXPECT_EQ(value.Status, 0u) << "group " << group << " attribute " << attribute;
    return value;
  }

 private:
  std::unique_ptr<machine::ScopedMachine> scope_;
  std::unique_ptr<ScopedPlatform> hardware_binding_;
};

TEST_F(MachineGroupsTest, BuildNumbersTheMakersAdaptersOnly) {
  EXPECT_EQ(registry.Controllers.LastId, 1u);
  EXPECT_EQ(registry.Devices.LastId, 2u);
  EXPECT_EQ(registry.Drivers.LastId, 1u);
  // The disk reports predicted failures; the CD-ROM has no exceptions page.
  ASSERT_NE(context.MonitorList, nullptr);
  EXPECT_EQ(context.MonitorList->Device->Id, 2u);
  EXPECT_EQ(context.MonitorList->State, 3u);
  EXPECT_EQ(context.MonitorList->Next->State, 1u);
}

TEST_F(MachineGroupsTest, StorageGroupsShowTheMachine) {
  EXPECT_EQ(Get(2, 1, 0).Text(), "varmini");
  EXPECT_EQ(Get(3, 1, 1).Text(), "VARMINI.SYS");
  EXPECT_EQ(Get(7, 2, 1).Text(), "Varnell VQ-7460");
  EXPECT_EQ(Get(4, 4, 2).Text(), "VARNELL ");
  EXPECT_EQ(Get(4, 5, 2).Text(), "VD-1080N        ");
  EXPECT_EQ(Get(4, 7, 2).Text(), "    VW7700412");

  EXPECT_EQ(Get(5, 2, 1).Integer(), 3u);
  EXPECT_EQ(Get(5, 3, 1).Text(), "DiskPeripheral");
  EXPECT_EQ(Get(5, 4, 1).Integer(), 4u);
  EXPECT_EQ(Get(5, 5, 1).Text(), "VARNELL, VD-1080N, VW7700412");
  EXPECT_EQ(Get(5, 7, 1).Integer(), 512u);
  EXPECT_EQ(Get(5, 8, 1).Integer64(), 67108864u);
  EXPECT_EQ(Get(5, 11, 1).Integer(), 0u);
  EXPECT_EQ(Get(5, 12, 1).Integer(), 1u);
  // The CD-ROM without medium: asked at row-build time.
  EXPECT_EQ(Get(5, 2, 2).Integer(), 6u);
  EXPECT_EQ(Get(5, 4, 2).Integer(), 3u);
  EXPECT_EQ(Get(5, 5, 2).Text(), " ");
  EXPECT_EQ(Get(5, 11, 2).Integer(), 1u);
  EXPECT_EQ(Get(5, 12, 2).Integer(), 0u);

  EXPECT_EQ(Get(9, 7, 1).Text(), " 3");
  EXPECT_EQ(Get(9, 7, 2).Text(), "  3C");
  EXPECT_EQ(Get(9, 3, 1).Text(), "Single Ended or Differential capability");
  EXPECT_EQ(Get(9, 7, 4).Text(), " 1");  // the CD-ROM's port: its target id

  auto row = layer.GetRow(&context, GET_FIRST_ROW, 13, {1, 2, 3});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Values[2].Integer(), 20u);
  EXPECT_EQ(row.Values[3].Integer(), 8u);
  row = layer.GetRow(&context, GET_NEXT_ROW, 13, {1, 2, 3});
  ASSERT_EQ(row.Status, 0u);
  EXPECT_EQ(row.Values[2].Integer(), 0u);
  EXPECT_EQ(layer.GetRow(&context, GET_NEXT_ROW, 13, {1}).Status, CI_STATUS_NO_SUCH_ROW);
}

TEST_F(MachineGroupsTest, PredictionSwitchedOffThroughTheDevice) {
  EXPECT_EQ(Get(14, 11, 2).Integer(), 4u);
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 1, 3, 0}}), 0u);
  EXPECT_EQ(Get(15, 3, 1).Integer(), 0u);
  hardware.Now += 60;
  EXPECT_EQ(Get(14, 11, 2).Integer(), 2u);
  EXPECT_EQ(layer.Set(&context, SET_ATTRIBUTE, {{15, 2, 3, 1}}), CI_STATUS_NOT_SETTABLE);
}

class DefaultMachineTest : public MachineGroupsTest {
 protected:
  machine::Result<std::shared_ptr<machine::Machine>> MakeTestMachine() override {
    unsetenv("NTORSA_MACHINE");
    return machine::LoadConfiguredMachine();
  }
};

// Every group walked as a manager's table walk does: each row found by first and next, every
// attribute of its layout answered. Adapters: varmini with 3 units, VAR_HI with 6 units, and
// var_hi with none.
TEST_F(DefaultMachineTest, EveryRowOfEveryGroupAnswers) {
  const struct {
    std::int32_t group;
    std::uint32_t rows;
  } cases[] = {{3, 2},  {4, 11},  {5, 9},  {6, 0},  {7, 2},   {8, 0}, {9, 13},
               {10, 0}, {11, 22}, {12, 0}, {13, 9}, {14, 11}, {15, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    std::vector<std::uint32_t> attributes;
    for (std::uint32_t a = 1; a <= AttributeCount(GroupTable[c.group].Layout); ++a) {
      attributes.push_back(a);
    }
    // The driver files' key is their attribute 7; every other group's is attribute 1.
    const std::uint32_t key_attribute = c.group == 3 ? 7 : 1;
    std::uint32_t rows = 0;
    auto row = layer.GetRow(&context, GET_FIRST_ROW, c.group, attributes, 0, key_attribute);
    // Bounded: a walk that never ends fails here rather than hanging.
    while (row.Status == 0 && rows <= c.rows) {
      ++rows;
      EXPECT_EQ(row.Values.size(), attributes.size());
      // Ids rise by one, but for the port connections, which are only some associations.
      if (c.group != 13) {
        EXPECT_EQ(row.Key, rows);
      }
      row = layer.GetRow(&context, GET_NEXT_ROW, c.group, attributes, 0, key_attribute);
      layer.Forget();
    }
    EXPECT_EQ(row.Status, CI_STATUS_NO_SUCH_ROW);
    EXPECT_EQ(rows, c.rows);
  }
  for (std::int32_t group : {1, 2}) {
    for (std::uint32_t a = 1; a <= AttributeCount(GroupTable[group].Layout); ++a) {
      EXPECT_EQ(layer.Get(&context, group, a).Status, 0u) << group << "/" << a;
    }
  }
  EXPECT_EQ(Get(7, 2, 1).Text(), "Varnell VQ-7460");
  EXPECT_EQ(Get(7, 2, 2).Text(), "Varnell VQ-6800U");
  EXPECT_EQ(Get(5, 5, 4).Text(), "VARNELL, VD-9100W, VW7700412");
}

}  // namespace
