/*
 * Checks the attribute rows that the numbered groups return for one fixed machine with two
 * adapters, along with the helpers for version splitting, field trimming, device type mapping and
 * chip model lookup. The fixture's SetUp fills the adapter tables before it calls Build, because
 * the registry takes its objects from those tables and the ids it hands out are the row keys used
 * below. Reads go through the fixture's service layer with a group, an attribute and a key. A
 * built row is cached, so a test that changes adapter data after reading a row moves hardware.Now
 * on by 60 before it reads that row again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ci/providers.h"
#include "ci/testing/ci_fixture.h"

namespace {

// Writes three adjoining fields of Identification: 8 characters at 0, 16 at 8 and 4 at 24. memcpy
// adds no NUL and always takes the full width, so callers pad vendor8 and product16 with spaces to
// at least 8 and 16 characters.
void SetIdentification(DeviceEntry& device, const char* vendor8, const char* product16) {
  std::memcpy(device.Identification, vendor8, 8);
  std::memcpy(device.Identification + 8, product16, 16);
  std::memcpy(device.Identification + 24, "0100", 4);
}

// Adapter 0: "varmini" on port 2 with chip 01h revision 2 and four devices; adapter 1:
// "var_hi" on port 0 with a chip no model names and one device.
class GroupsTest : public CiFixture {
 protected:
  // Build comes last because it numbers the objects from the tables as they then stand. If its
  // ASSERT_EQ fails, gtest does not run the test body, so no test reads rows of a half-made
  // registry.
  void SetUp() override {
    mini = AddAdapter(DRIVER_KIND_VARMINI, 2, 4);
    hi = AddAdapter(DRIVER_KIND_VAR_HI, 0, 1);
    SetDriverVersion(mini, "varmini-1.05.00");
    SetDriverVersion(hi, "var_hi-4.1");
    mini->AdapterInfo[35] = 0x01;  // chip id
    mini->AdapterInfo[36] = 0x02;  // revision
    mini->AdapterInfo[32] = 7;     // PortValue
    mini->AdapterInfo[33] = 20;    // PortMaxRate
    mini->AdapterInfo[34] = 16;    // PortDataWidth
    hi->AdapterInfo[35] = 0x55;

    DeviceEntry& disk = mini->DeviceTable[0];  // 16-bit at period 50
    SetIdentification(disk, "VARNELLS", "QD 1000 DISK    ");
    std::strcpy(disk.SerialNumber, "SN12345   ");
    std::strcpy(disk.RegistryType, "DiskPeripheral");
    disk.BlockSize = 512;
    // Bytes 0 to 15 of AdapterInfo hold one period per target and bytes 16 to 31 one width per
    // target, so target 0 uses bytes 0 and 16, and the tape at target 1 uses bytes 1 and 17.
    mini->AdapterInfo[0] = 50;
    mini->AdapterInfo[16] = 16;

    DeviceEntry& tape = mini->DeviceTable[1];  // 8-bit at period 48
    tape.DeviceType = 1;
    SetIdentification(tape, "ABC     ", "TAPE UNIT T1    ");
    mini->AdapterInfo[1] = 48;
    mini->AdapterInfo[17] = 8;

    DeviceEntry& failed = mini->DeviceTable[2];  // INQUIRY failed; asynchronous
    failed.DeviceType = 31;
    failed.Removable = 2;
    failed.MediaLoaded = 2;
    // Ten is the smallest LUN that tells hexadecimal from decimal: StorageDevices expects the text
    // " A".
    failed.Lun = 10;
    // Sixteen characters and their NUL: the vendor field gets "VARNELL " and the product field
    // starts with a space at byte 8 and ends at the NUL in byte 16. The name expected in
    // StorageDevices has both parts trimmed.
    std::memcpy(failed.Identification, "VARNELL  QD 2000", 17);
    std::strcpy(failed.SerialNumber, "        RJ-998");
    // Target 2 gets a width but no period here; PortConnectionRates expects rate 0 for it.
    mini->AdapterInfo[18] = 8;

    DeviceEntry& cdrom = mini->DeviceTable[3];  // removable, behind a wide bus's target 17
    cdrom.DeviceType = 5;
    cdrom.Removable = 1;
    cdrom.MediaLoaded = 2;
    // The per-target tables end at target 15, so this device has neither a period nor a width
    // there and must still get a row in group 13.
    cdrom.TargetId = 17;

    ASSERT_EQ(Build(), BUILD_DONE);
  }

  // Uses EXPECT_EQ because the ASSERT macros need a function that returns void; after a bad status
  // the test goes on with whatever came back. Tests that expect an error status call layer.Get
  // themselves.
  FakeServiceLayer::Value Get(std::int32_t group, std::uint32_t attribute, std::uint32_t key) {
    auto value = layer.Get(&context, group, attribute, key);
    EXPECT_EQ(value.Status, 0u) << "group " << group << " attribute " << attribute;
    return value;
  }
  std::string Text(std::int32_t group, std::uint32_t attribute, std::uint32_t key) {
    return Get(group, attribute, key).Text();
  }
  std::uint32_t Integer(std::int32_t group, std::uint32_t attribute, std::uint32_t key) {
    return Get(group, attribute, key).Integer();
  }

  // mini is kept after SetUp so that a test can alter AdapterInfo once the registry is built and
  // look for the change in a rebuilt row.
  AdapterEntry* mini = nullptr;
  AdapterEntry* hi = nullptr;
};

// Registry of this machine: controller 1 (adapter 0) with P1, P2, S1, U1; devices 1 to 4
// with P3 to P6, S2 to S5, U2 to U5; controller 2 with P7, P8, S6, U6; device 5 with P9, S7,
// U7. Associations: A1 0/1-P1, A2 0/1-P2, A3 1/1-P3, A4 P3-P1, ..., A11 0/2-P7, A12 0/2-P8,
// A13 1/5-P9, A14 P9-P7.

TEST_F(GroupsTest, IdentityAnswersTheSameRowForAnyKey) {
  // IdentityGroupRow never looks at the key, so zero and a key beyond any id in the registry must
  // give the same answers.
  for (std::uint32_t key : {0u, 1u, 77u}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Text(1, 1, key), "Varnell Inc.");
    EXPECT_EQ(Text(1, 2, key), "Varnell Quill Driver SubSystem");
    EXPECT_EQ(Text(1, 3, key), "VarDmi1Ci_NT-1.05.00");
    EXPECT_EQ(Text(1, 4, key), "not available");
    EXPECT_EQ(Get(1, 5, key).Bytes, std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(Integer(1, 6, key), 7u);
  }
}

// The case "drv-2.x7 beta" pins the separator rule: one character is skipped after each run of
// digits, whatever it is. The dot goes after "2", the minor part is empty because "x" is no digit,
// then the "x" is skipped and "7 beta" remains.
TEST(DriverVersionTest, SplitsIntoFourParts) {
  const struct {
    const char* text;
    const char *name, *major, *minor, *rest;
  } cases[] = {
      {"name-1.05.00", "name", "1", "05", "00"},
      {"name-4.1", "name", "4", "1", ""},
      {"namewithoutdash", "namewithoutdash", "", "", ""},
      {"drv-12", "drv", "12", "", ""},
      {"drv-", "drv", "", "", ""},
      {"drv-2.x7 beta", "drv", "2", "", "7 beta"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const VersionParts parts = SplitDriverVersion(c.text);
    EXPECT_EQ(parts.Name, c.name);
    EXPECT_EQ(parts.Major, c.major);
    EXPECT_EQ(parts.Minor, c.minor);
    EXPECT_EQ(parts.Rest, c.rest);
  }
}

// Driver 1 is a copy of controller 1, so the row is split from the version text of adapter 0,
// "varmini-1.05.00".
TEST_F(GroupsTest, DriverSoftwareDescribesTheFirstDriversAdapter) {
  EXPECT_EQ(Text(2, 1, 0), "varmini");
  EXPECT_EQ(Text(2, 2, 0), "1");
  EXPECT_EQ(Text(2, 3, 0), "05");
  EXPECT_EQ(Text(2, 4, 0), "00");
  EXPECT_EQ(Integer(2, 5, 0), 10u);
  EXPECT_EQ(Text(2, 6, 0), "EN");
  EXPECT_EQ(Text(2, 7, 0), " ");
  EXPECT_EQ(Integer(2, 8, 0), 1u);
  EXPECT_EQ(Integer(2, 9, 0), 1u);
  // A name longer than 64 characters is cut to 64; the whole text never leaves AdapterInfo.
  SetDriverVersion(mini, std::string(90, 'n'));
  // The row for this group was cached by the reads above; moving the clock on makes the next read
  // build it from the new text.
  hardware.Now += 60;
  EXPECT_EQ(Text(2, 1, 0), std::string(64, 'n'));
  // Ninety letters without a dash are all name, which leaves the major part empty.
  EXPECT_EQ(Text(2, 2, 0), "");
}

using DriverOrderTest = CiFixture;

// Starts from the bare fixture because GroupsTest has already built with varmini first. The var_hi
// adapter takes table index 0 although its port number, 4, is the higher one, so it is the place
// in the table that makes it driver 1.
TEST_F(DriverOrderTest, DriverSoftwareFollowsWhicheverDriverCameFirst) {
  SetDriverVersion(AddAdapter(DRIVER_KIND_VAR_HI, 4, 1), "var_hi-4.1");
  SetDriverVersion(AddAdapter(DRIVER_KIND_VARMINI, 0, 1), "varmini-1.05.00");
  ASSERT_EQ(Build(), BUILD_DONE);
  // "var_hi-4.1" ends after its minor part, so the fourth attribute is empty.
  const char* parts[] = {"var_hi", "4", "1", ""};
  for (std::uint32_t a = 1; a <= 4; ++a) {
    EXPECT_EQ(layer.Get(&context, 2, a).Text(), parts[a - 1]) << a;
  }
  EXPECT_EQ(layer.Get(&context, 3, 1, 1).Text(), "VAR_HI.SYS");
}

// The keys are driver ids, given out in the order in which the kinds first appear; with two kinds,
// key 3 has no row.
TEST_F(GroupsTest, DriverFilesOneRowPerKind) {
  EXPECT_EQ(Text(3, 1, 1), "VARMINI.SYS");
  EXPECT_EQ(Integer(3, 7, 1), 1u);
  EXPECT_EQ(Text(3, 1, 2), "VAR_HI.SYS");
  EXPECT_EQ(Integer(3, 7, 2), 2u);
  // DriverFilesGroupRow does not write attribute 2, which then reads as zero.
  EXPECT_EQ(Integer(3, 2, 2), 0u);
  EXPECT_EQ(layer.Get(&context, 3, 1, 3).Status, CI_STATUS_NO_SUCH_ROW);
}

// Units are numbered as their owners are created: U1 is controller 1, U2 to U5 its four devices,
// U6 controller 2 and U7 its device. Key 3 is therefore the tape and key 6 the second controller.
TEST_F(GroupsTest, StorageUnitsOfControllersAndDevices) {
  // Unit 1 is controller 1, unit 2 the disk.
  EXPECT_EQ(Integer(4, 2, 1), 7u);
  EXPECT_EQ(Text(4, 3, 1), "Storage Controller");
  EXPECT_EQ(Text(4, 4, 1), "Varnell Inc.");
  EXPECT_EQ(Text(4, 5, 1), " ");
  EXPECT_EQ(Text(4, 6, 1), "Varnell VQ-7410A");
  EXPECT_EQ(Text(4, 7, 1), " ");
  EXPECT_EQ(Text(4, 11, 1), "+1-555-0142 Varnell Support");
  EXPECT_EQ(Integer(4, 10, 1), 0x80000000u);

  // Attribute 2 matches the kind that the registry gave the unit: 5 for a device, 7 for a
  // controller.
  EXPECT_EQ(Integer(4, 2, 2), 5u);
  EXPECT_EQ(Text(4, 3, 2), "Storage Device");
  EXPECT_EQ(Text(4, 4, 2), "VARNELLS");
  // The product field keeps its padding here, whereas the name in group 5 joins trimmed fields.
  EXPECT_EQ(Text(4, 5, 2), "QD 1000 DISK    ");
  EXPECT_EQ(Text(4, 6, 2), " ");
  EXPECT_EQ(Text(4, 7, 2), "SN12345   ");
  EXPECT_EQ(Text(4, 8, 2), " ");
  EXPECT_EQ(Text(4, 11, 2), " ");
  EXPECT_EQ(Text(4, 4, 3), "ABC     ");  // the vendor field as the device returned it
  EXPECT_EQ(Text(4, 7, 3), " ");         // no serial number
  // Controller 2's chip has no model.
  EXPECT_EQ(Text(4, 6, 6), " ");
}

// Leading spaces are skipped, however many. After that the text ends at a NUL, at two spaces in a
// row, or at the field's width less a trailing space; a single space inside stays. So "AB  CD"
// gives "AB", but "AB C" comes back whole.
TEST(TrimmedCopyTest, StopsAtTheTextsEnd) {
  const struct {
    const char* field;
    std::size_t width;
    const char* copy;
  } cases[] = {
      {"VARNELLS", 8, "VARNELLS"}, {"ABC     ", 8, "ABC"}, {"QD 1000 DISK    ", 16, "QD 1000 DISK"},
      {"AB  CD", 6, "AB"},         {"ABC ", 4, "ABC"},     {"AB C", 4, "AB C"},
      {"AB\0CD", 5, "AB"},         {"AB \0", 4, "AB"},     {"      RJ-998", 12, "RJ-998"},
      {"  A B  ", 7, "A B"},       {"        ", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(TrimmedCopy(reinterpret_cast<const std::uint8_t*>(c.field), c.width), c.copy);
  }
}

// Group 5 is keyed by device id, and the ids follow the order of DeviceTable, so keys 1 to 4 are
// disk, tape, failed and cdrom.
TEST_F(GroupsTest, StorageDevices) {
  // Device 1: the disk with a serial number.
  EXPECT_EQ(Integer(5, 2, 1), 3u);
  EXPECT_EQ(Text(5, 3, 1), "DiskPeripheral");
  EXPECT_EQ(Integer(5, 4, 1), 4u);
  EXPECT_EQ(Text(5, 5, 1), "VARNELLS, QD 1000 DISK, SN12345");
  EXPECT_EQ(Text(5, 6, 1), " 0");
  EXPECT_EQ(Integer(5, 7, 1), 512u);
  EXPECT_EQ(Integer(5, 11, 1), 0u);
  EXPECT_EQ(Integer(5, 12, 1), 1u);
  EXPECT_EQ(Integer(5, 15, 1), 2u);
  EXPECT_EQ(Integer(5, 16, 1), 2u);
  for (std::uint32_t attribute : {9u, 10u, 13u, 14u}) EXPECT_EQ(Integer(5, attribute, 1), 2u);
  // Device 2: a tape without serial number.
  EXPECT_EQ(Integer(5, 2, 2), 9u);
  EXPECT_EQ(Integer(5, 4, 2), 3u);
  // Without a serial number the whole name is a single space, not vendor and product alone.
  EXPECT_EQ(Text(5, 5, 2), " ");
  // Device 3: INQUIRY failed; its serial number is right-justified.
  EXPECT_EQ(Integer(5, 2, 3), 2u);
  EXPECT_EQ(Text(5, 5, 3), "VARNELL, QD 2000, RJ-998");
  EXPECT_EQ(Text(5, 6, 3), " A");
  EXPECT_EQ(Integer(5, 11, 3), 2u);
  EXPECT_EQ(Integer(5, 12, 3), 2u);
  // Reading devices 1 to 3 must not send a TEST UNIT READY; the count starts to rise with the
  // device whose Removable is 1.
  EXPECT_EQ(hardware.TestUnitReadyCalls, 0);
  // Device 4: removable, with and without medium.
  EXPECT_EQ(Integer(5, 2, 4), 6u);
  EXPECT_EQ(Integer(5, 12, 4), 1u);
  // UnitReady is keyed by adapter and device index. The entry's MediaLoaded stays 2 throughout, so
  // the change from 1 to 0 below comes from the answer of the unit.
  hardware.UnitReady[{0, 3}] = 1;
  hardware.Now += 60;
  EXPECT_EQ(Integer(5, 12, 4), 0u);
  // Device 4 is read three times at the cost of two calls: the first two reads share one cached
  // row, and the third builds it again after the clock has moved.
  EXPECT_EQ(hardware.TestUnitReadyCalls, 2);
}

// Types with no value of their own give 2. The type is not masked to five bits first: 0x20 would
// become 0 and give 3, yet 2 is expected.
TEST(DeviceTypeMapTest, PeripheralTypesToDeviceTypeValues) {
  const struct {
    std::uint32_t type, value;
  } cases[] = {{0, 3}, {1, 9},  {2, 2}, {3, 2},  {4, 7},  {5, 6},    {6, 2},
               {7, 8}, {8, 10}, {9, 0}, {10, 2}, {31, 2}, {0x7F, 2}, {0x20, 2}};
  for (const auto& c : cases) EXPECT_EQ(DeviceTypeValue(c.type), c.value) << c.type;
}

TEST_F(GroupsTest, StorageControllers) {
  EXPECT_EQ(Text(7, 2, 1), "Varnell VQ-7410A");
  EXPECT_EQ(Text(7, 2, 2), " ");
  const std::uint32_t constants[][2] = {{3, 3}, {5, 3}, {6, 1}, {7, 0}};
  for (const auto& c : constants) EXPECT_EQ(Integer(7, c[0], 1), c[1]);
  EXPECT_EQ(Text(7, 4, 1), " ");
  // Controller 1 and its four devices take units and states 1 to 5, so controller 2 gets number 6
  // in both lists.
  EXPECT_EQ(Integer(7, 8, 2), 6u);  // unit 6
  EXPECT_EQ(Integer(7, 9, 2), 6u);  // state 6
}

TEST(ChipModelTest, RowsSharingAChipIdAreToldApartByRevision) {
  // A hand-made context with one adapter on the stack is enough here. It is never given to the
  // registry's teardown, which would pass the adapter to ReleaseAdapterEntry.
  SCSITable table{};
  AdapterEntry adapter{};
  table.AdapterTree[0] = &adapter;
  table.NumberOfAdapters = 1;
  CiContext context{};
  context.ScsiTable = &table;
  const struct {
    std::uint8_t chip, revision;
    const char* model;
  } cases[] = {{0x01, 0x00, "Varnell VQ-7410"},
               {0x01, 0x03, "Varnell VQ-7410A"},
               {0x03, 0x10, "Varnell VQ-7430U"},
               {0x30, 0x07, "Varnell VQ-9300"},
               {0x01, 0x04, nullptr},
               {0x7F, 0x7F, nullptr},
               {0x00, 0x00, nullptr}};
  // Chip id and revision must both match: chip 0x01 is found with revisions 0x00 and 0x03, under
  // different names, but not with 0x04.
  for (const auto& c : cases) {
    adapter.AdapterInfo[35] = c.chip;
    adapter.AdapterInfo[36] = c.revision;
    const ChipModel* model = FindChipModel(&context, 0);
    if (c.model == nullptr) {
      EXPECT_EQ(model, nullptr) << int{c.chip};
    } else {
      ASSERT_NE(model, nullptr) << int{c.chip};
      EXPECT_STREQ(model->ModelName, c.model);
    }
  }
  int rows = 0;
  bool codes[4] = {};
  // A row whose RevisionCount is zero ends the table, so a real row must have at least one
  // revision.
  for (const ChipModel* m = ChipModelTable; m->RevisionCount != 0; ++m, ++rows) {
    // BusCapability is used as an index here, so the codes must stay within 0 to 3.
    codes[m->BusCapability] = true;
  }
  EXPECT_EQ(rows, 20);
  EXPECT_TRUE(codes[2] && codes[3]);
}

// Ports are keyed in creation order, and a controller's SCSI port comes before its host-bus port.
// Controller 1 has P1 and P2, its devices P3 to P6, controller 2 has P7 and P8, and its device P9.
TEST_F(GroupsTest, PortsOfControllersAndDevices) {
  // P2 and P8: host-bus ports of the two driver kinds.
  EXPECT_EQ(Integer(9, 2, 2), 5u);
  EXPECT_EQ(Text(9, 3, 2), "32 bit capability");
  EXPECT_EQ(Integer(9, 4, 2), 3u);
  EXPECT_EQ(Text(9, 7, 2), "   1");
  EXPECT_EQ(Integer(9, 9, 2), 32u);
  // The rate follows the width: 4 bytes times 33 is 132 here, and 8 bytes times 33 is 264 for P8.
  EXPECT_EQ(Integer(9, 10, 2), 132u);
  EXPECT_EQ(Integer(9, 11, 2), 0x80000000u);
  EXPECT_EQ(Text(9, 3, 8), "64 or 32 bit capability");
  // A host-bus port is addressed by its chip id in hexadecimal, right-aligned in four characters,
  // so 0x55 gives "  55". The SCSI ports below use two characters.
  EXPECT_EQ(Text(9, 7, 8), "  55");
  EXPECT_EQ(Integer(9, 9, 8), 64u);
  EXPECT_EQ(Integer(9, 10, 8), 264u);
  // P1: the SCSI port of controller 1, addressed by its port number.
  EXPECT_EQ(Integer(9, 2, 1), 9u);
  EXPECT_EQ(Text(9, 3, 1), "Single Ended or Differential capability");
  EXPECT_EQ(Integer(9, 4, 1), 2u);
  EXPECT_EQ(Text(9, 7, 1), " 2");
  // These three values are bytes 34, 33 and 32 of AdapterInfo as SetUp filled them.
  EXPECT_EQ(Integer(9, 9, 1), 16u);
  EXPECT_EQ(Integer(9, 10, 1), 20u);
  EXPECT_EQ(Integer(9, 11, 1), 7u);
  // P4: the tape's port, addressed by its target id; P7: controller 2's port (no model).
  EXPECT_EQ(Text(9, 7, 4), " 1");
  EXPECT_EQ(Text(9, 3, 7), "Single Ended, Differential, or Low Voltage Differential capability");
  EXPECT_EQ(Integer(9, 4, 7), 2u);
  EXPECT_EQ(Text(9, 7, 7), " 0");
  // Common to every port.
  for (std::uint32_t port : {1u, 2u, 9u}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(Integer(9, 5, port), 3u);
    EXPECT_EQ(Text(9, 6, port), " ");
    EXPECT_EQ(Integer(9, 8, port), 0u);
    EXPECT_EQ(Integer(9, 12, port), 2u);
    EXPECT_EQ(Text(9, 13, port), " ");
    EXPECT_EQ(Integer(9, 14, port), 2u);
    EXPECT_EQ(Integer(9, 15, port), 0x80000000u);
    EXPECT_EQ(Integer(9, 16, port), 0x80000000u);
  }
}

TEST_F(GroupsTest, PortConnectionRates) {
  // Group 13 is keyed by association id and has rows for links between two ports, which are 4, 6,
  // 8 and 10 for controller 1's devices. The rates fit a period in nanoseconds: 1000 / 50 is 20,
  // times 2 bytes is 40; 1000 / 48 cut to a whole number is 20, times 1 byte is 20.
  const struct {
    const char* what;
    std::uint32_t connection, rate, width;
  } cases[] = {
      {"16-bit at period 50", 4, 40, 16},
      {"8-bit at 48", 6, 20, 8},
      {"asynchronous", 8, 0, 8},
      {"target 17, beyond the adapter's tables", 10, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Integer(13, 1, c.connection), c.connection);
    EXPECT_EQ(Integer(13, 2, c.connection), c.rate);
    EXPECT_EQ(Integer(13, 3, c.connection), c.width);
  }
  // A 16-bit target at the fast-40 period value 40 (25 ns).
  mini->AdapterInfo[0] = 40;
  hardware.Now += 60;
  // Period 40 is an exception: as plain nanoseconds it would give 1000 / 40 = 25, times 2 bytes,
  // or 50. At 25 ns it is 40 times 2 bytes, or 80.
  EXPECT_EQ(Integer(13, 2, 4), 80u);
  // Association 3 joins device 1 to its own port; it exists, but it is no link between ports and
  // so has no row here.
  EXPECT_EQ(layer.Get(&context, 13, 1, 3).Status, CI_STATUS_NO_SUCH_ROW);
}

TEST_F(GroupsTest, AssociationsAndOperationalState) {
  // Association 1: controller 1's SCSI port.
  const std::uint32_t first[] = {1, 0, 0, 1, 2, 1};
  for (std::uint32_t a = 1; a <= 6; ++a) EXPECT_EQ(Integer(11, a, 1), first[a - 1]) << a;
  // The columns are id, reserved, from type, from id, to type and to id: port 3, the disk's, leads
  // to port 1, the controller's SCSI port.
  const std::uint32_t connection[] = {4, 0, 2, 3, 2, 1};
  for (std::uint32_t a = 1; a <= 6; ++a) EXPECT_EQ(Integer(11, a, 4), connection[a - 1]) << a;
  // Controller 1 has 2 associations and its four devices 8, controller 2 has 2 and its device 2.
  // That makes 14, so 15 is the first key without a row.
  EXPECT_EQ(layer.Get(&context, 11, 1, 15).Status, CI_STATUS_NO_SUCH_ROW);

  // State 1 is controller 1's, state 2 the disk's.
  EXPECT_EQ(Integer(14, 2, 1), 7u);
  // Attribute 11 shows the monitor entry's Status for a device, 4 or 5. Monitor entries are made
  // for devices alone, and a controller shows 3.
  EXPECT_EQ(Integer(14, 11, 1), 3u);
  const std::uint32_t disk[] = {2, 5, 2, 6, 2, 2, 0, 0, 0, 2, 4};
  for (std::uint32_t a = 1; a <= 11; ++a) EXPECT_EQ(Integer(14, a, 2), disk[a - 1]) << a;
  // A predicted failure shows once the row is built again.
  for (MonitorEntry* e = context.MonitorList; e != nullptr; e = e->Next) {
    // The entry is looked up by device id because the list runs from the newest device to the
    // oldest, so device 1 is not at its head.
    if (e->Device->Id == 1) e->Status = 5;
  }
  hardware.Now += 60;
  EXPECT_EQ(Integer(14, 11, 2), 5u);
  EXPECT_EQ(layer.Get(&context, 14, 1, 8).Status, CI_STATUS_NO_SUCH_ROW);
}

// Group 15 is keyed by device id. The values after the id match a monitor entry as the build
// leaves it: Mode 0, State 1, Interval 30. With five devices, keys 0 and 6 lie just outside the
// range.
TEST_F(GroupsTest, PredictionControlShowsTheMonitorEntry) {
  const std::uint32_t expected[] = {3, 0, 1, 30};
  for (std::uint32_t a = 1; a <= 4; ++a) EXPECT_EQ(Integer(15, a, 3), expected[a - 1]) << a;
  EXPECT_EQ(layer.Get(&context, 15, 1, 6).Status, CI_STATUS_NO_SUCH_ROW);
  EXPECT_EQ(layer.Get(&context, 15, 1, 0).Status, CI_STATUS_NO_SUCH_ROW);
}

}  // namespace
