// The registry walk and the adapter query on small machines.
#include "inventory/discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "inventory/adapter_info.h"
#include "tests/support/test_machine.h"

namespace {

// The table owns its adapter entries for the length of one test.
struct Table {
  // Starts zeroed, so the adapter count is 0 if a test ends before the registry walk has run.
  SCSITable table{};
  ~Table() { ReleaseAdapterEntries(&table); }
  SCSITable* operator->() { return &table; }
  SCSITable* get() { return &table; }
  // There is no bounds check: the index must be below NumberOfAdapters, since a slot beyond the
  // count need not point to an entry.
  const AdapterEntry& adapter(int i) const { return *table.AdapterTree[i]; }
};

// Reads up to the first NUL or the end of the field, whichever comes first, so a field filled to
// its last byte without a terminator is still read within its bounds.
std::string Text(const std::uint8_t* bytes, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(bytes),
                     strnlen(reinterpret_cast<const char*>(bytes), size));
}

// Another driver's port first, a maker's port whose driver name is in mixed case with a disk
// and a target of three logical units, and a maker's port whose bus lists no targets.
constexpr char kTwoMakersPorts[] = R"(
[[port]]
number = 0
driver = "otherscsi"
[[port.unit]]
target = 0
type = "disk"
vendor = "QUILLTEK"
product = "QT-100"
blocks = 1000
names = ["PhysicalDrive0"]

[[port]]
number = 2
driver = "VarMini"
[port.adapter]
driver_version = "varmini-1.05.00"
[[port.unit]]
target = 0
type = "disk"
vendor = "VARNELL"
product = "VD-2100"
revision = "1.00"
blocks = 131072
[[port.unit]]
target = 3
lun = 0
type = "disk"
vendor = "VARNELL"
product = "VD-ARRAY"
[[port.unit]]
target = 3
lun = 1
type = "tape"
vendor = "VARNELL"
product = "VT-10"
[[port.unit]]
target = 3
lun = 2
type = "disk"
vendor = "VARNELL"
product = "VD-ARRAY"

[[port]]
number = 5
driver = "var_hi"

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 2\Scsi Bus 0\Target Id 3\Logical Unit Id 1'
value = "Identifier"
drop = true
)";

TEST(ReadScsiPorts, MakersPortsTargetsAndLogicalUnits) {
  TestMachine machine(kTwoMakersPorts);
  ASSERT_TRUE(machine.ok());
  // Makes sure the initiator's key is really in the registry. Without it, the later check that the
  // initiator gives no entry would pass without testing anything.
  ASSERT_NE(machine::FindKey(machine.get().registry(),
                             "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2\\Scsi Bus 0\\Initiator Id 7"),
            nullptr);
  Table table;
  ASSERT_EQ(ReadScsiPorts(table.get()), DISCOVERY_OK);

  // The other driver's port is passed over; the mixed-case name is recognised.
  ASSERT_EQ(table->NumberOfAdapters, 2);
  // Entries follow the order of the port keys, and the passed-over port 0 leaves no gap: port 2 is
  // entry 0 and port 5 is entry 1.
  EXPECT_EQ(table.adapter(0).DriverKind, DRIVER_KIND_VARMINI);
  EXPECT_EQ(table.adapter(0).PortNumber, 2);
  EXPECT_EQ(table.adapter(1).DriverKind, DRIVER_KIND_VAR_HI);
  EXPECT_EQ(table.adapter(1).PortNumber, 5);
  // A maker's port without targets still gets an adapter entry; QueryAdapterInfo later leaves it
  // out because it has no devices.
  EXPECT_EQ(table.adapter(1).NumberOfDevices, 0);

  // The initiator's key gives no entry; the three logical units share their target id.
  const AdapterEntry& a = table.adapter(0);
  // One unit on target 0 and three on target 3 make four entries: each logical unit has its own,
  // not each target.
  ASSERT_EQ(a.NumberOfDevices, 4);
  // The identification is vendor, product and revision padded to 8, 16 and 4 characters, so a unit
  // without a revision still has trailing spaces up to 28.
  const struct {
    std::uint8_t target, lun;
    const char* type;
    const char* identification;
  } expected[] = {
      {0, 0, "DiskPeripheral", "VARNELL VD-2100         1.00"},
      {3, 0, "DiskPeripheral", "VARNELL VD-ARRAY            "},
      {3, 1, "TapePeripheral", ""},  // no "Identifier" value: empty, still counted
      {3, 2, "DiskPeripheral", "VARNELL VD-ARRAY            "},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const DeviceEntry& d = a.DeviceTable[i];
    EXPECT_EQ(d.TargetId, expected[i].target);
    EXPECT_EQ(d.Lun, expected[i].lun);
    EXPECT_STREQ(d.RegistryType, expected[i].type);
    EXPECT_EQ(Text(d.Identification, sizeof d.Identification), expected[i].identification);
    // The registry walk leaves the name empty. NameDevices fills it later, and an empty name is
    // what makes FillDevices skip an entry.
    EXPECT_EQ(d.DeviceName[0], '\0');
  }
}

// One small machine and how the registry walk must end on it, both in its result code and in the
// number of entries left behind.
struct ResultCase {
  const char* name;
  const char* machine;
  std::uint32_t result;
  int adapters;  // entries created, whatever way the walk ended
};

constexpr char kMakersPort[] = R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
)";

// The rows show where a failure stops the walk. Another driver's port can only be passed over once
// its Driver value has been read, so a failure there is an error even though the port would not be
// kept. The 19-character driver name needs 20 bytes with its NUL, more than the 16 allowed. A
// target key that cannot be opened is the exception: it is skipped and the walk goes on. Where the
// expected count is 1 with an error, the port's entry had been created before the failure.
const ResultCase kResultCases[] = {
    {"no device map",
     R"(
[[port]]
number = 0
driver = "varmini"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi'
drop = true
)",
     DISCOVERY_NOTHING_FOUND, 0},
    {"only another driver's ports",
     R"(
[[port]]
number = 0
driver = "otherscsi"
)",
     DISCOVERY_NOTHING_FOUND, 0},
    {"another driver's Driver value too long for 16 bytes",
     R"(
[[port]]
number = 0
driver = "a-driver-name-of-20"
[[port]]
number = 1
driver = "varmini"
)",
     DISCOVERY_REGISTRY_ERROR, 0},
    {"another driver's Driver value unreadable",
     R"(
[[port]]
number = 0
driver = "otherscsi"
[[port]]
number = 1
driver = "varmini"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 0'
value = "Driver"
query_error = 5
)",
     DISCOVERY_REGISTRY_ERROR, 0},
    {"a port key that cannot be opened",
     R"(
[[port]]
number = 0
driver = "otherscsi"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 0'
open_error = 5
)",
     DISCOVERY_REGISTRY_ERROR, 0},
    {"the first bus key cannot be opened: the entry is still counted",
     R"(
[[port]]
number = 1
driver = "varmini"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 1\Scsi Bus 0'
open_error = 5
)",
     DISCOVERY_REGISTRY_ERROR, 1},
    {"the bus enumeration fails",
     R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 1\Scsi Bus 0'
enum_error = 1012
)",
     DISCOVERY_REGISTRY_ERROR, 1},
    {"a logical-unit enumeration fails",
     R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 1\Scsi Bus 0\Target Id 0'
enum_error = 1012
)",
     DISCOVERY_REGISTRY_ERROR, 1},
    {"the device map's enumeration fails after a port",
     R"(
[[port]]
number = 1
driver = "varmini"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi'
enum_error = 1012
enum_error_index = 1
)",
     DISCOVERY_REGISTRY_ERROR, 1},
    {"a target key that cannot be opened is skipped",
     R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 1\Scsi Bus 0\Target Id 0'
open_error = 5
)",
     DISCOVERY_OK, 1},
    {"one maker's port", kMakersPort, DISCOVERY_OK, 1},
};

TEST(ReadScsiPorts, ResultCodesKeepTheAdapterCountExact) {
  for (const ResultCase& c : kResultCases) {
    // Names the row in each failure message, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    TestMachine machine(c.machine);
    ASSERT_TRUE(machine.ok());
    Table table;
    // EXPECT lets the later rows run after a mismatch, where ASSERT would leave the whole test.
    EXPECT_EQ(ReadScsiPorts(table.get()), c.result);
    EXPECT_EQ(table->NumberOfAdapters, c.adapters);
    // A counted slot must hold an entry even after an error, because code that walks the table
    // goes by the count alone.
    for (int i = 0; i < c.adapters; ++i) EXPECT_NE(table->AdapterTree[i], nullptr);
  }
}

// Describes ports numbered from 0 to count - 1, all of the maker's driver and without units, so
// each one yields exactly one adapter entry.
std::string Ports(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "[[port]]\nnumber = " + std::to_string(i) + "\ndriver = \"varmini\"\n";
  }
  return text;
}

TEST(ReadScsiPorts, AFullTableIsAComplete) {
  // 16 ports fill the table exactly and 17 leave one over. Both must succeed with the same count,
  // so a port that finds no room is not an error.
  for (int ports : {16, 17}) {
    SCOPED_TRACE(ports);
    TestMachine machine(Ports(ports));
    ASSERT_TRUE(machine.ok());
    Table table;
    EXPECT_EQ(ReadScsiPorts(table.get()), DISCOVERY_OK);
    EXPECT_EQ(table->NumberOfAdapters, MAX_SCSI_PORTS);
  }
}

TEST(ReadScsiPorts, ABusWithMoreThan32LogicalUnitsKeepsTheFirst32) {
  std::string text = "[[port]]\nnumber = 1\ndriver = \"var_hi\"\n";
  // Five targets of eight logical units make 40, eight more than an adapter entry can hold.
  for (int target = 0; target < 5; ++target) {
    for (int lun = 0; lun < 8; ++lun) {
      text += "[[port.unit]]\ntarget = " + std::to_string(target) +
              "\nlun = " + std::to_string(lun) + "\ntype = \"disk\"\n";
    }
  }
  TestMachine machine(text);
  ASSERT_TRUE(machine.ok());
  Table table;
  ASSERT_EQ(ReadScsiPorts(table.get()), DISCOVERY_OK);
  const AdapterEntry& a = table.adapter(0);
  ASSERT_EQ(a.NumberOfDevices, MAX_DEVICES_PER_ADAPTER);
  // Index 31 is the last slot, and 31 = 3 * 8 + 7, so it belongs to target 3, logical unit 7.
  // Target 4 is left out entirely.
  EXPECT_EQ(a.DeviceTable[31].TargetId, 3);
  EXPECT_EQ(a.DeviceTable[31].Lun, 7);
}

// Adapter information query.

constexpr char kQueryMachine[] = R"(
[[port]]
number = 12
driver = "var_hi"
[port.adapter]
chip_id = 0x8F
chip_revision = 0x01
port_value = 2
max_rate = 40
data_width = 16
driver_version = "var_hi-4.1"
targets = [{ id = 0, period = 25, width = 16 }, { id = 3, period = 50, width = 8 }]
[[port.unit]]
target = 0
type = "disk"
[[port.unit]]
target = 3
type = "disk"

[[port]]
number = 3
driver = "varmini"
open_error = 2
)";

// The port numbers differ from the table indexes (port 12 is entry 0), so opening a port by its
// index instead of its PortNumber would fail here.
TEST(QueryAdapterInfo, AsksThePortDeviceOfEachAdapterWithDevices) {
  TestMachine machine(kQueryMachine);
  ASSERT_TRUE(machine.ok());
  Table table;
  ASSERT_EQ(ReadScsiPorts(table.get()), DISCOVERY_OK);
  ASSERT_EQ(table->NumberOfAdapters, 2);
  // Port 3's device does not open, but it has no devices and is not asked.
  EXPECT_EQ(QueryAdapterInfo(table.get()), DISCOVERY_OK);

  // Port 12's reply reached the entry, so \\.\Scsi12: was the path opened.
  const AdapterEntry& a = table.adapter(0);
  EXPECT_EQ(a.PortNumber, 12);
  // Targets 0 and 3 have different periods and widths, so a lookup that ignored the target id
  // would show up.
  EXPECT_EQ(TargetSyncPeriod(a, 0), 25);
  EXPECT_EQ(TargetDataWidth(a, 0), 16);
  EXPECT_EQ(TargetSyncPeriod(a, 3), 50);
  // The single bytes are read through the adapter_info offsets and must equal the values in the
  // machine's [port.adapter] section, which ties the offsets to the layout of the reply.
  EXPECT_EQ(a.AdapterInfo[adapter_info::kPortValue], 2);
  EXPECT_EQ(a.AdapterInfo[adapter_info::kPortMaxRate], 40);
  EXPECT_EQ(a.AdapterInfo[adapter_info::kPortDataWidth], 16);
  EXPECT_EQ(a.AdapterInfo[adapter_info::kChipDeviceId], 0x8F);
  EXPECT_EQ(a.AdapterInfo[adapter_info::kChipRevision], 0x01);
  EXPECT_EQ(DriverVersionText(a), "var_hi-4.1");

  const AdapterEntry& empty = table.adapter(1);
  // QueryOneAdapter is not called for an adapter without devices, so its information block stays
  // all zero.
  for (std::uint8_t byte : empty.AdapterInfo) ASSERT_EQ(byte, 0);
}

// Writes each byte as two hex digits, so the text is twice as long as the reply: 512 bytes become
// 1024 digits.
std::string RawReply(std::size_t size, std::uint8_t byte) {
  std::string hex;
  // Two digits and the NUL that snprintf adds.
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02X", byte);
    hex += two;
  }
  return hex;
}

// The length stated in the reply decides how much is copied, but never beyond AdapterInfo. The
// second case states the largest 32-bit value, to which nothing can be added in 32 bits without
// wrapping round.
TEST(QueryAdapterInfo, ReplyLengthBoundsWhatIsKept) {
  const struct {
    const char* name;
    // Kept as text because it is pasted straight into the machine description.
    std::string length;
    std::size_t kept;
  } cases[] = {
      {"Length 60", "60", 60},
      {"Length beyond the data area", "4294967295", ADAPTER_INFO_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply of 512 non-zero bytes: the DriverVersion has no NUL inside the block.
    TestMachine machine("[[port]]\nnumber = 1\ndriver = \"varmini\"\n[port.adapter]\nraw = \"" +
                        RawReply(512, 0x76) + "\"\nlength = " + c.length +
                        "\n[[port.unit]]\ntarget = 0\ntype = \"disk\"\n");
    ASSERT_TRUE(machine.ok());
    Table table;
    ASSERT_EQ(ReadScsiPorts(table.get()), DISCOVERY_OK);
    ASSERT_EQ(QueryAdapterInfo(table.get()), DISCOVERY_OK);
    const AdapterEntry& a = table.adapter(0);
    for (std::size_t i = 0; i < ADAPTER_INFO_SIZE; ++i) {
      // With length 60, bytes 0 to 59 hold 0x76 and byte 60 onwards must be zero, although the
      // reply itself has 0x76 there too. ASSERT stops at the first wrong byte instead of reporting
      // every one after it.
      ASSERT_EQ(a.AdapterInfo[i], i < c.kept ? 0x76 : 0) << "byte " << i;
    }
    // When the whole block is non-zero no NUL ends the version text, so only the end of the block
    // can bound it.
    EXPECT_LE(DriverVersionText(a).size(), ADAPTER_INFO_SIZE - adapter_info::kDriverVersion);
  }
}

// The failing adapter is first in one case and last in the other. If a later success overwrote the
// result, the first case would wrongly return DISCOVERY_OK.
TEST(QueryAdapterInfo, AnyFailedAdapterFailsTheQuery) {
  const struct {
    const char* name;
    const char* machine;
  } cases[] = {
      {"the first adapter's port does not open", R"(
[[port]]
number = 1
driver = "varmini"
open_error = 2
[[port.unit]]
target = 0
type = "disk"
[[port]]
number = 2
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
)"},
      {"the last adapter's driver does not answer", R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
[[port]]
number = 2
driver = "var_hi"
[port.adapter]
error = 31
[[port.unit]]
target = 0
type = "disk"
names = ["PhysicalDrive0"]
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine(c.machine);
    ASSERT_TRUE(machine.ok());
    Table table;
    // Goes through DiscoverHardware, not QueryAdapterInfo, so that the test also shows that the
    // code is passed on and the fill is not started.
    EXPECT_EQ(DiscoverHardware(table.get()), DISCOVERY_ADAPTER_QUERY_FAILED);
    // Both entries remain after the failure. In the second machine the last disk has a DOS name,
    // so its empty DeviceName below shows that NameDevices did not run.
    ASSERT_EQ(table->NumberOfAdapters, 2);
    // The failure stops discovery before the device fill.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(table.adapter(i).DeviceTable[0].DeviceName[0], '\0');
  }
}

TEST(DiscoverHardware, PassesTheRegistryResultOn) {
  TestMachine machine("[[port]]\nnumber = 0\ndriver = \"otherscsi\"\n");
  ASSERT_TRUE(machine.ok());
  Table table;
  // The walk's own code must come back. An adapter query over the empty table would return
  // DISCOVERY_OK and hide that nothing was found.
  EXPECT_EQ(DiscoverHardware(table.get()), DISCOVERY_NOTHING_FOUND);
  EXPECT_EQ(table->NumberOfAdapters, 0);
}

// The built-in machine shows every path at once; discovery must come through it whole.
TEST(DiscoverHardware, TheDefaultMachine) {
  TestMachine machine(machine::DefaultMachineText());
  ASSERT_TRUE(machine.ok());
  Table table;
  ASSERT_EQ(DiscoverHardware(table.get()), DISCOVERY_OK);
  ASSERT_GE(table->NumberOfAdapters, 1);
  // Counted so that the test can require both kinds of entry at the end; otherwise a machine with
  // only one kind would leave a branch of the loop unchecked.
  int present = 0, absent = 0;
  bool cdrom_by_letter = false;
  for (int a = 0; a < table->NumberOfAdapters; ++a) {
    const AdapterEntry& adapter = table.adapter(a);
    EXPECT_TRUE(adapter.DriverKind == DRIVER_KIND_VARMINI ||
                adapter.DriverKind == DRIVER_KIND_VAR_HI);
    for (int d = 0; d < adapter.NumberOfDevices; ++d) {
      const DeviceEntry& entry = adapter.DeviceTable[d];
      const std::string name = entry.DeviceName;
      // rfind with position 0 can match only at the start, so this checks that no name begins with
      // "CdRom".
      EXPECT_NE(name.rfind("CdRom", 0), 0u) << name;
      if (name.empty()) {
        ++absent;
        // FillDevices skips an entry without a name, so its type keeps the zero it had after the
        // registry walk.
        EXPECT_EQ(entry.DeviceType, 0u);
        continue;
      }
      ++present;
      // 31 is the type stored when INQUIRY fails, so a named device that has it did not answer.
      EXPECT_NE(entry.DeviceType, 31u) << name << " answers INQUIRY";
      // The low five bits of the type are the SCSI peripheral device type, and 0x05 is a CD-ROM.
      // Its name must be two characters ending in a colon, such as "E:".
      if ((entry.DeviceType & 0x1F) == 0x05) cdrom_by_letter = name.size() == 2 && name[1] == ':';
    }
  }
  EXPECT_GT(present, 0);
  EXPECT_GT(absent, 0);
  EXPECT_TRUE(cdrom_by_letter);
}

}  // namespace
