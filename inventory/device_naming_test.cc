// Device naming and the device fill on small machines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inventory/adapter_info.h"
#include "inventory/discovery.h"
#include "tests/support/test_machine.h"

namespace {

// Releases the adapter entries in its destructor, so a test that leaves early through a failed
// ASSERT still frees what ReadScsiPorts created.
struct Table {
  SCSITable table{};
  ~Table() { ReleaseAdapterEntries(&table); }
  SCSITable* get() { return &table; }
  AdapterEntry& adapter(int i) { return *table.AdapterTree[i]; }
};

// Takes the whole fixed-size field and does not stop at a NUL, so the result may carry padding
// after the text. Callers compare a prefix for that reason.
std::string Identification(const DeviceEntry& d) {
  return std::string(reinterpret_cast<const char*>(d.Identification), sizeof d.Identification);
}

// Port 0 belongs to another driver; port 2 is the maker's with one device of each kind.
constexpr char kNamingMachine[] = R"(
[[port]]
number = 0
driver = "otherscsi"
[[port.unit]]
target = 0
type = "disk"
blocks = 1000
names = ["PhysicalDrive0"]

[[port]]
number = 2
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
vendor = "VARNELL"
product = "VD-2100"
revision = "1.00"
vendor_specific = "VN-EXTRA"
blocks = 131072
block_size = 512
serial = "VN0001"
names = ["PhysicalDrive1"]
[[port.unit]]
target = 1
type = "removable-disk"
vendor = "VARNELL"
product = "VR-230"
blocks = 446000
serial = "000000000000000000000000000000000000000000000000000000000060"
[[port.unit]]
target = 2
type = "cdrom"
vendor = "QUILLTEK"
product = "CD-3200"
medium = false
[[port.unit]]
target = 4
type = "tape"
vendor = "QUILLTEK"
product = "QT-DAT4"
serial = "QT0000777"
serial_page_length = 0
names = ["Tape0"]
[[port.unit]]
target = 5
type = "disk"
vendor = "VARNELL"
product = "VD-NONAME"
revision = "0.90"
[[port.unit]]
target = 6
type = "disk"
vendor = "VARNELL"
product = "VD-NOINQ"
blocks = 2048
block_size = 2048
serial = "VN0006"
transport_fails = [0x12]
names = ["PhysicalDrive3"]
[[port.unit]]
target = 20
type = "disk"
names = ["PhysicalDriveWithAVeryLongNameOfFiftyFiveCharacters0000"]

[[dos_device]]
name = "C:"
target = '\Device\Harddisk0\Partition1'
[[dos_device]]
name = "COM1"
target = '\Device\Serial0'
[[dos_device]]
name = "CdRom0"
unit = { port = 2, target = 2 }
[[dos_device]]
name = "E:"
target = '\Device\CdRom0'
unit = { port = 2, target = 2 }
[[dos_device]]
name = "PHYSICALDRIVE2"
unit = { port = 2, target = 1 }
)";

// Each test starts from a table that holds only what the registry gives: port 0 is passed over, so
// adapter 0 is port 2 with its seven units. Names, device types and sizes are still unset, and
// each test runs the later step it checks.
class DeviceNaming : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.ok());
    ASSERT_EQ(ReadScsiPorts(table_.get()), DISCOVERY_OK);
    ASSERT_EQ(table_.table.NumberOfAdapters, 1);
    ASSERT_EQ(table_.adapter(0).NumberOfDevices, 7);
  }
  // Targets come in the order the registry keeps their keys ("Target Id 20" before 4).
  DeviceEntry& target(std::uint8_t id) {
    AdapterEntry& adapter = table_.adapter(0);
    for (int i = 0; i < adapter.NumberOfDevices; ++i) {
      if (adapter.DeviceTable[i].TargetId == id) return adapter.DeviceTable[i];
    }
    // ADD_FAILURE does not return, and a reference has to come back, so the last slot stands in.
    // With seven devices that slot holds no real entry.
    ADD_FAILURE() << "no entry for target " << int{id};
    return adapter.DeviceTable[MAX_DEVICES_PER_ADAPTER - 1];
  }

  // Declared before table_ and so destroyed after it: the machine is still there while the table
  // releases its entries.
  TestMachine machine_{kNamingMachine};
  Table table_;
};

// Runs the whole path: the DOS list is read and split, each name classified, and each candidate
// opened and matched by port, target and logical unit. The 55-character name is the longest that
// fits DeviceName with its terminator.
TEST_F(DeviceNaming, EachEntryGetsTheNameItOpensBy) {
  NameDevices(table_.get());
  const struct {
    std::uint8_t target;
    const char* name;
  } expected[] = {
      {0, "PhysicalDrive1"},  // port 2, target 0, lun 0; PhysicalDrive0 is the other port's
      {1, "PHYSICALDRIVE2"},  // spelled as the DOS list spells it
      {2, "E:"},              // the drive letter, never CdRom0
      {4, "Tape0"},           // the "TAPE" prefix in any letter case
      {5, ""},                // no DOS name reaches it: not present
      {6, "PhysicalDrive3"},
      {20, "PhysicalDriveWithAVeryLongNameOfFiftyFiveCharacters0000"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(target(e.target).DeviceName, e.name);
  }
}

TEST_F(DeviceNaming, AddressesOfOtherPortsAndNamesThatCannotBeStoredChangeNothing) {
  // Taken before any name is assigned, so the byte comparison at the end catches a write to any
  // field of the entry, not only to DeviceName.
  const AdapterEntry snapshot = table_.adapter(0);
  // The disk opens and gives its address, but no adapter in the table has port 0, so the entry
  // lookup returns null. Matching on target 0 alone would wrongly name port 2's first disk.
  AssignDeviceName(table_.get(), "PhysicalDrive0");  // port 0: another driver's disk
  AssignDeviceName(table_.get(), "COM1");            // opens nothing SCSI
  AssignDeviceName(table_.get(), "PhysicalDrive9");  // no such device
  // 56 characters do not fit DeviceName with its terminator.
  AssignDeviceName(table_.get(), "PhysicalDriveWithAVeryLongNameOfFiftyFiveCharacters00000");
  EXPECT_EQ(std::memcmp(&snapshot, &table_.adapter(0), sizeof snapshot), 0);
}

// An entry without a name is skipped and keeps its zeros and its registry identification. For a
// named one every command is sent whatever the one before answered, so target 6 has a size
// although its INQUIRY failed: 2048 blocks of 2048 bytes are 4194304.
TEST_F(DeviceNaming, FillStoresTheEntryValuesOfEachSituation) {
  FillDevices(table_.get());

  struct Row {
    const char* situation;
    std::uint8_t target;
    std::uint32_t device_type;
    std::uint8_t removable, media_loaded;
    std::string identification_prefix;
    std::uint32_t block_size;
    std::uint64_t size_in_bytes;
    const char* serial;
  };
  // Where INQUIRY fails the type is 31 and both flags are 2. The fixed disk's size is 131072 * 512
  // = 67108864 bytes.
  const Row rows[] = {
      {"not present", 5, 0, 0, 0, "VARNELL VD-NONAME       0.90", 0, 0, ""},
      {"INQUIRY failed", 6, 31, 2, 2, "VARNELL VD-NOINQ", 2048, 2048 * 2048ull, ""},
      {"fixed medium", 0, 0x00, 0, 1, "VARNELL VD-2100         1.00VN-EXTRA", 512, 67108864,
       "VN0001"},
      {"removable medium", 1, 0x00, 1, 2, "VARNELL VR-230", 512, 446000 * 512ull,
       "00000000000000000000000000000000000000000000000"},  // page length 60: 47 kept
      {"CD-ROM without a medium", 2, 0x05, 1, 2, "QUILLTEKCD-3200", 0, 0, ""},
      {"serial page of length 0", 4, 0x01, 1, 2, "QUILLTEKQT-DAT4", 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.situation);
    const DeviceEntry& d = target(r.target);
    EXPECT_EQ(d.DeviceType, r.device_type);
    EXPECT_EQ(d.Removable, r.removable);
    EXPECT_EQ(d.MediaLoaded, r.media_loaded);
    // Only the prefix is compared because the field is wider than the text some rows expect.
    EXPECT_EQ(Identification(d).substr(0, r.identification_prefix.size()), r.identification_prefix);
    EXPECT_EQ(d.BlockSize, r.block_size);
    EXPECT_EQ(d.SizeInBytes, r.size_in_bytes);
    EXPECT_STREQ(d.SerialNumber, r.serial);
  }
}

TEST_F(DeviceNaming, ATargetBeyondTheTransferTablesIsAsynchronousAndNarrow) {
  // The query comes first so that the fallback values are checked on an entry that already holds
  // the driver's reply.
  ASSERT_EQ(QueryAdapterInfo(table_.get()), DISCOVERY_OK);
  const DeviceEntry& wide_id = target(20);
  EXPECT_EQ(TargetSyncPeriod(table_.adapter(0), wide_id.TargetId), 0);
  EXPECT_EQ(TargetDataWidth(table_.adapter(0), wide_id.TargetId), 8);
}

// The first buffer of 2048 bytes is too small for this list, so ReadDosDeviceList must double it
// to 4096 and ask again.
TEST(DeviceNamingList, NamesBeyondTheFirst2048BytesAreScanned) {
  std::string text = R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
)";
  // 150 names of 20 characters fill some 3150 bytes before the disk's name.
  for (int i = 0; i < 150; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "SerialPortNumber%04d", i);
    text += "[[dos_device]]\nname = \"" + std::string(name) + "\"\ntarget = '\\Device\\Serial" +
            std::to_string(i) + "'\n";
  }
  // Appended last so that the only name that matters lies behind the long run of serial ports.
  // Each of those takes 21 bytes with its NUL, and 150 * 21 = 3150.
  text += "[[dos_device]]\nname = \"PhysicalDrive7\"\nunit = { port = 1, target = 0 }\n";
  TestMachine machine(text);
  ASSERT_TRUE(machine.ok());
  Table table;
  ASSERT_EQ(ReadScsiPorts(table.get()), DISCOVERY_OK);
  NameDevices(table.get());
  EXPECT_STREQ(table.adapter(0).DeviceTable[0].DeviceName, "PhysicalDrive7");
}

// The single permitted open is used up when AssignDeviceName asks for the address, so the commands
// FillDevices sends afterwards find no device.
TEST(DeviceNamingList, ADeviceThatVanishedAfterNamingIsSentCommandsThatFail) {
  TestMachine machine(R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
vendor = "VARNELL"
product = "VD-GONE"
blocks = 4096
serial = "VN0099"
names = ["PhysicalDrive1"]
vanish_after_opens = 1
)");
  ASSERT_TRUE(machine.ok());
  Table table;
  ASSERT_EQ(DiscoverHardware(table.get()), DISCOVERY_OK);
  const DeviceEntry& d = table.adapter(0).DeviceTable[0];
  // The name was stored before the device went away and is not cleared when the commands fail, so
  // the entry still counts as named.
  EXPECT_STREQ(d.DeviceName, "PhysicalDrive1");
  EXPECT_EQ(d.DeviceType, 31u);
  EXPECT_EQ(d.Removable, 2);
  // The machine gives the disk 4096 blocks, so a zero here shows that the capacity command failed
  // too.
  EXPECT_EQ(d.BlockSize, 0u);
  EXPECT_STREQ(d.SerialNumber, "");
}

}  // namespace
