// The table-device commands against the machine's device models.
#include "ci/nt_cmds/nt_cmds.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/test_machine.h"

namespace {

// A table of one adapter on port 1 whose entries name the machine's units directly.
class OneAdapter {
 public:
  // The table keeps a raw pointer to the adapter, which this object owns, so the pointer from
  // get() is usable only while the object lives.
  OneAdapter() {
    adapter_ = std::make_unique<AdapterEntry>();
    adapter_->DriverKind = DRIVER_KIND_VARMINI;
    adapter_->PortNumber = 1;
    table_.NumberOfAdapters = 1;
    table_.AdapterTree[0] = adapter_.get();
  }
  // Returns the index of the new entry, to be passed as devnum. The same target may be added more
  // than once, since each call takes the next slot.
  int Add(std::uint8_t target, const char* name) {
    DeviceEntry& entry = adapter_->DeviceTable[adapter_->NumberOfDevices];
    entry.TargetId = target;
    // The copy stops one byte short of the array, so that the last byte, zero since the entry was
    // created, ends even a name that is too long.
    std::strncpy(entry.DeviceName, name, sizeof entry.DeviceName - 1);
    return adapter_->NumberOfDevices++;
  }
  SCSITable* get() { return &table_; }

 private:
  std::unique_ptr<AdapterEntry> adapter_;
  SCSITable table_{};
};

// Each unit stands for one behaviour: target 0 answers normally, 1 gives a 36-byte INQUIRY reply,
// 2 has no medium, 3 and 4 report UNIT ATTENTION once or always, 5 cannot be opened and 6 opens
// but fails its transport. The tests repeat these targets and names, so they must change together.
constexpr char kDevices[] = R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
vendor = "VARNELL"
product = "VD-2100"
revision = "1.00"
blocks = 131072
block_size = 512
serial = "    VN0001"
names = ["PhysicalDrive1"]
[[port.unit]]
target = 1
type = "disk"
vendor = "VARNELL"
product = "VD-SHORT"
inquiry_length = 36
names = ["PhysicalDrive2"]
[[port.unit]]
target = 2
type = "cdrom"
medium = false
names = ["E:"]
[[port.unit]]
target = 3
type = "disk"
unit_attention = "once"
names = ["PhysicalDrive3"]
[[port.unit]]
target = 4
type = "disk"
unit_attention = "always"
names = ["PhysicalDrive4"]
[[port.unit]]
target = 5
type = "disk"
blocks = 100
serial = "VN0005"
vanish_after_opens = 0
names = ["PhysicalDrive5"]
[[port.unit]]
target = 6
type = "disk"
transport_fails = "all"
names = ["PhysicalDrive6"]
)";

class TableCommands : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a machine that did not start.
  void SetUp() override { ASSERT_TRUE(machine_.ok()); }
  // The fixture is built anew for each test, so the one-time UNIT ATTENTION of target 3 is pending
  // again in each.
  TestMachine machine_{kDevices};
  OneAdapter table_;
};

TEST_F(TableCommands, InquiryReturnsTheStandardData) {
  const int disk = table_.Add(0, "PhysicalDrive1");
  const int short_reply = table_.Add(1, "PhysicalDrive2");
  std::array<std::uint8_t, 255> data{};
  ASSERT_EQ(InquireDevice(table_.get(), 0, disk, data.data()), 0u);
  EXPECT_EQ(data[0], 0x00);
  // The 28 characters are three blank-padded fields: vendor in 8, product in 16 and revision in 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[8]), 28),
            "VARNELL VD-2100         1.00");

  // A 36-byte reply is a success; the fill reads only bytes 0, 1 and 8 to 43.
  data.fill(0);
  ASSERT_EQ(InquireDevice(table_.get(), 0, short_reply, data.data()), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[8]), 16), "VARNELL VD-SHORT");
}

TEST_F(TableCommands, ReadCapacityAndSerialNumber) {
  const int disk = table_.Add(0, "PhysicalDrive1");
  std::uint32_t last = 0, length = 0;
  ASSERT_EQ(ReadCapacity(table_.get(), 0, disk, &last, &length), 0u);
  // The device reports the address of its last block, not the number of blocks, hence 131072 - 1.
  EXPECT_EQ(last, 131071u);
  EXPECT_EQ(length, 512u);

  char serial[48];
  // With no zero byte in the buffer beforehand, the comparison below passes only if the command
  // writes the terminator itself.
  std::memset(serial, 'x', sizeof serial);
  ASSERT_EQ(ReadSerialNumber(table_.get(), 0, disk, serial), 0u);
  EXPECT_STREQ(serial, "    VN0001");  // blanks as the device returns them
}

TEST_F(TableCommands, TestUnitReadyOutcomes) {
  const struct {
    const char* name;
    std::uint8_t target;
    const char* device;
    std::uint32_t result;
    // How many commands must reach the unit, which tells a retry from an immediate answer. The 5
    // follows kMaxTestUnitReadyRequests and must change with it.
    std::uint32_t requests;
  } cases[] = {
      {"ready disk", 0, "PhysicalDrive1", 0, 1},
      {"one UNIT ATTENTION, then GOOD", 3, "PhysicalDrive3", 0, 2},
      {"UNIT ATTENTION on every request", 4, "PhysicalDrive4", 1, 5},
      {"NOT READY, no medium", 2, "E:", 1, 1},
      {"the command never completes", 6, "PhysicalDrive6", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int devnum = table_.Add(c.target, c.device);
    machine::Unit* unit = machine_.get().FindUnit({1, 0, c.target, 0});
    ASSERT_NE(unit, nullptr);
    // The count is taken as a difference, so commands the unit received earlier do not matter. A
    // command whose transport fails still counts as one.
    const std::uint32_t before = unit->commands();
    EXPECT_EQ(TestUnitReady(table_.get(), 0, devnum), c.result);
    EXPECT_EQ(unit->commands() - before, c.requests);
  }
}

TEST_F(TableCommands, ADeviceThatDoesNotOpenFailsEveryCommand) {
  // The first name belongs to a unit that allows no opens, the second to no unit at all; both must
  // look the same to the caller.
  for (const char* name : {"PhysicalDrive5", "PhysicalDrive9"}) {
    SCOPED_TRACE(name);
    const int devnum = table_.Add(5, name);
    std::array<std::uint8_t, 255> data{};
    // The sevens and the text below are markers: they must still be there after the failed
    // commands.
    std::uint32_t last = 7, length = 7;
    char serial[48] = "unchanged";
    EXPECT_EQ(InquireDevice(table_.get(), 0, devnum, data.data()), 1u);
    EXPECT_EQ(ReadCapacity(table_.get(), 0, devnum, &last, &length), 1u);
    EXPECT_EQ(ReadSerialNumber(table_.get(), 0, devnum, serial), 1u);
    EXPECT_EQ(TestUnitReady(table_.get(), 0, devnum), 1u);
    EXPECT_EQ(last, 7u);
    EXPECT_STREQ(serial, "unchanged");
  }
}

TEST_F(TableCommands, AFailedTransportFailsTheCommand) {
  // Unlike the units in the previous test this one opens, so the failure comes from sending the
  // command.
  const int devnum = table_.Add(6, "PhysicalDrive6");
  std::array<std::uint8_t, 255> data{};
  EXPECT_EQ(InquireDevice(table_.get(), 0, devnum, data.data()), 1u);
}

using TableCommandsDeathTest = TableCommands;

// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST_F(TableCommandsDeathTest, ABadIndexEndsTheProcessWithTheAssertionReport) {
  // In this style the child process runs the test again from its start, so it builds its own
  // machine and table before reaching the fatal call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  table_.Add(0, "PhysicalDrive1");
  std::array<std::uint8_t, 255> data{};
  // Index 1 equals the adapter count, the first value out of range. The pattern has no blanks
  // around the operator because the macro prints the expression exactly as CheckedEntry spells it;
  // reformatting that function would break the match.
  EXPECT_DEATH(InquireDevice(table_.get(), 1, 0, data.data()),
               "Assertion failed: adpnum<pSCSITable->NumberOfAdapters, file ci/nt_cmds, line "
               "[0-9]+");
  // The brackets are escaped because the expected text is a regular expression.
  EXPECT_DEATH(TestUnitReady(table_.get(), 0, 1),
               "Assertion failed: devnum<pSCSITable->AdapterTree\\[adpnum\\]->NumberOfDevices, "
               "file ci/nt_cmds, line [0-9]+");
  EXPECT_DEATH(RequestDeviceSense(table_.get(), 0, 3, data.data()),
               "Assertion failed: devnum<pSCSITable->AdapterTree\\[adpnum\\]->NumberOfDevices");
}

}  // namespace
