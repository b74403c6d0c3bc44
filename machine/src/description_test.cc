/*
 * Checks how a machine description written in TOML becomes a Machine, and what a reader is told
 * when it cannot. Text goes through MakeMachine in one step, or from a file through
 * LoadMachineFile and then Machine::Build; both ways give a result that holds either a value or an
 * error message. The tests cover the default text and the example files, the wording of refusals,
 * the registry tree with its overrides, and the variety of ports and units in the default machine.
 * Tests share no state: each builds what it looks at.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "machine/machine.h"

namespace machine {
namespace {

TEST(DefaultMachine, ExampleFileIsTheEmbeddedText) {
  // Binary mode keeps line endings untranslated, so the comparison below is byte for byte.
  // NTORSA_MACHINE_EXAMPLES has to be defined by the build as the folder of the example files.
  std::ifstream in(std::string(NTORSA_MACHINE_EXAMPLES) + "/default.toml", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), DefaultMachineText());
}

TEST(DefaultMachine, Builds) {
  auto machine = MakeMachine(DefaultMachineText(), "default.toml");
  ASSERT_TRUE(machine.ok()) << machine.error();
}

TEST(Examples, EveryExampleBuilds) {
  // The names are listed by hand, so a new example is covered only once it is added here. A file
  // that fails to load ends the test, because its value is needed for Build; a machine that fails
  // to build lets the next name be tried.
  for (const char* name : {"default.toml", "small.toml", "faults.toml"}) {
    auto description = LoadMachineFile(std::string(NTORSA_MACHINE_EXAMPLES) + "/" + name);
    ASSERT_TRUE(description.ok()) << description.error();
    auto machine = Machine::Build(std::move(description).value());
    EXPECT_TRUE(machine.ok()) << name << ": " << machine.error();
  }
}

TEST(Description, BadDescriptionsAreRefusedWithFileLineAndField) {
  const std::string port = "[[port]]\nnumber = 1\ndriver = \"varmini\"\n";  // lines 1-3
  struct Case {
    std::string text;
    std::string error;  // what the message must begin with
  } cases[] = {
      {"[[port]]\nnumber = 1\ndriver = \"varmini\"\nnumbr = 2\n",
       "bad.toml:4: port[0].numbr: unknown key"},
      {"[[port]]\nnumber = 300\ndriver = \"x\"\n", "bad.toml:2: port[0].number: out of range"},
      {"[[port]]\ndriver = \"x\"\n", "bad.toml:1: port[0].number: missing"},
      {port + "[[port.unit]]\ntarget = 0\nblocks = \"many\"\n",
       "bad.toml:6: port[0].unit[0].blocks: expected an integer"},
      {port + "[[port.unit]]\ntarget = 0\nvendor = \"VARNELL INC\"\n",
       "bad.toml:6: port[0].unit[0].vendor: longer than 8 characters"},
      {port + "[[port.unit]]\ntarget = 0\ntype = \"printer\"\n",
       "bad.toml:6: port[0].unit[0].type: unknown type"},
      {port + "[[port.unit]]\ntarget = 7\n",
       "bad.toml:4: port[0].unit[0].target: is the initiator"},
      {port + "[[port.unit]]\ntarget = 0\n[[port.unit]]\ntarget = 0\n",
       "bad.toml:6: port[0].unit[1]: another unit has the same"},
      {port + "[[port.unit]]\ntarget = 0\nmedium = false\n",
       "bad.toml:6: port[0].unit[0].medium: only a removable medium"},
      {port + "[[port.unit]]\ntarget = 0\nexceptions = { mrie = 16 }\n",
       "bad.toml:6: port[0].unit[0].exceptions.mrie: out of range"},
      {port + "[[port.unit]]\ntarget = 0\ninquiry = \"0g\"\n",
       "bad.toml:6: port[0].unit[0].inquiry: not hexadecimal"},
      {port + "[[port.unit]]\ntarget = 0\ntransport = \"iscsi\"\n",
       "bad.toml:4: port[0].unit[0].iscsi_url: missing"},
      {port + "[[port.unit]]\ntarget = 0\nnames = [\"PhysicalDrive0\"]\n"
              "[[dos_device]]\nname = \"physicaldrive0\"\ntarget = \"x\"\n",
       "bad.toml:8: dos_device[0].name: DOS device name \"physicaldrive0\" is used twice"},
      {"[[dos_device]]\nname = \"COM1\"\nunit = { port = 4, target = 0 }\n",
       "bad.toml:3: dos_device[0].unit: no unit has this address"},
      {"drives = [\"B\"]\n", "bad.toml:1: drives[0]: expected a drive letter"},
      {port + "[[port.unit]]\ntarget = 0\nnames = [\"..\\\\x\"]\n",
       "bad.toml:6: port[0].unit[0].names: a DOS device name has no separators"},
      {port + "[[port.unit]]\ntarget = 0\ntransport_fails = [\"12 0\"]\n",
       "bad.toml:6: port[0].unit[0].transport_fails: \"12 0\" is no CDB"},
      {port + "[[port.unit]]\ntarget = 0\ntransport_fails = [\"?? 01\"]\n",
       "bad.toml:6: port[0].unit[0].transport_fails: \"?? 01\" is no CDB"},
      {port + "[[port.unit]]\ntarget = 0\ntransport_fails = [\"12 zz\"]\n",
       "bad.toml:6: port[0].unit[0].transport_fails: \"12 zz\" is no CDB"},
      {port + "[[port.unit]]\ntarget = 0\ntransport_fails = [256]\n",
       "bad.toml:6: port[0].unit[0].transport_fails: operation codes are 0 to 255"},
      {port + "[[port.unit]]\ntarget = 0\ntransport_fails = [true]\n",
       "bad.toml:6: port[0].unit[0].transport_fails: expected an operation code or a CDB"},
      {"[[port]\nnumber = 1\n", "bad.toml:1: "},  // TOML syntax
      {port + "[[registry]]\nkey = 'HARDWARE\\Nothing\\Here'\nopen_error = 5\n",
       "bad.toml:4: registry key \"HARDWARE\\Nothing\\Here\": no such key"},
  };
  for (const Case& c : cases) {
    auto machine = MakeMachine(c.text, "bad.toml");
    ASSERT_FALSE(machine.ok()) << c.text;
    // Only the beginning is compared, so an expected text may stop early; the TOML syntax case
    // fixes just the file and the line. A message shorter than expected fails the comparison,
    // since substr stops at its end.
    EXPECT_EQ(machine.error().substr(0, c.error.size()), c.error) << machine.error();
  }
}

TEST(Description, UnreadableFileIsNamed) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/nonexistent/machine.toml",
       "/nonexistent/machine.toml: cannot be read: No such file or directory"},
      // A folder is no empty machine, and a device that never ends is not read to its end.
      {"/", "/: cannot be read: it is not a regular file"},
      {"/dev/zero", "/dev/zero: cannot be read: it is not a regular file"},
  };
  for (const auto& c : cases) {
    auto description = LoadMachineFile(c.path);
    ASSERT_FALSE(description.ok()) << c.path;
    // The whole message is compared here, including the system's own text for a missing file.
    EXPECT_EQ(description.error(), c.error);
  }
}

TEST(RegistryMap, OverridesAddDropAndFail) {
  // The description has one port, 3, and five overrides. Setting a value under "Scsi Port 10",
  // which no port provides, creates that key, whereas open_error on an absent key is refused, as
  // the last bad description shows.
  auto machine = MakeMachine(R"(
[[port]]
number = 3
driver = "var_hi"
initiator_id = false

[[port.unit]]
target = 1
lun = 2
vendor = "VARNELL"

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 3'
value = "Driver"
string = "var_hi-but-longer"

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 10'
value = "Driver"
dword = 7

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 3\Scsi Bus 0\Target Id 1\Logical Unit Id 2'
value = "Type"
query_error = 1012

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi'
enum_error = 1011
enum_error_index = 1

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 3\Scsi Bus 0\Target Id 1\Logical Unit Id 2'
value = "InquiryData"
drop = true
)",
                             "overrides.toml");
  ASSERT_TRUE(machine.ok()) << machine.error();
  const RegistryKey& root = machine.value()->registry();
  // The path is in lower case on purpose: key names must be found whatever their case.
  const RegistryKey* scsi = FindKey(root, "hardware\\devicemap\\scsi");
  ASSERT_NE(scsi, nullptr);
  ASSERT_EQ(scsi->subkeys.size(), 2u);
  // Names compare as text: '1' sorts before '3', so "Scsi Port 10" precedes "Scsi Port 3". The
  // indexes used below depend on this order.
  EXPECT_EQ(scsi->subkeys[0].name, "Scsi Port 10") << "the hive's order, not the numbers'";
  // Type 4 is REG_DWORD, which the dword override must produce.
  EXPECT_EQ(scsi->subkeys[0].Value("Driver")->type, 4u);
  EXPECT_EQ(scsi->enum_error, 1011u);
  EXPECT_EQ(scsi->enum_error_index, 1u);
  const RegistryValue* driver = scsi->subkeys[1].Value("Driver");
  // A string value is stored one byte per character with its terminating NUL: 17 characters make
  // 18 bytes.
  EXPECT_EQ(std::string(driver->data.begin(), driver->data.end()),
            std::string("var_hi-but-longer") + '\0');
  const RegistryKey* bus = FindKey(*scsi, "Scsi Port 3\\Scsi Bus 0");
  // With initiator_id = false the bus lists target 1 alone.
  ASSERT_EQ(bus->subkeys.size(), 1u) << "no initiator key";
  const RegistryKey& lun = bus->subkeys[0].subkeys[0];
  EXPECT_EQ(lun.name, "Logical Unit Id 2");
  // A query error leaves the value in the tree and makes reading it fail, while drop removes the
  // value, so the lookup of InquiryData gives null.
  EXPECT_EQ(lun.Value("Type")->query_error, 1012u);
  EXPECT_EQ(lun.Value("InquiryData"), nullptr);
  // The address is port 3, bus 0, target 1, LUN 2, the same as in the key path above. The
  // identifier comes from the unit's description, so the dropped InquiryData does not affect it;
  // the blanks are part of the expected text.
  EXPECT_EQ(RegistryIdentifier(machine.value()->FindUnit({3, 0, 1, 2})->description()),
            "VARNELL                     ");
}

TEST(DefaultMachine, ShowsThePathsTheServiceMeets) {
  auto made = MakeMachine(DefaultMachineText(), "default.toml");
  ASSERT_TRUE(made.ok()) << made.error();
  // The reference is good only while made holds the machine.
  const Machine& m = *made.value();
  int makers = 0, others = 0, empty_makers = 0;
  bool other_case = false;
  for (const PortDescription& port : m.description().ports) {
    if (IsMakersDriver(port.driver)) {
      ++makers;
      empty_makers += port.units.empty();
      // Set by a driver name that IsMakersDriver accepts though it is spelled like neither
      // lower-case name, so the default machine exercises that match too.
      other_case = other_case || (port.driver != "varmini" && port.driver != "var_hi");
    } else {
      // Another maker's port counts only if it has units; an empty one would show nothing.
      others += !port.units.empty();
    }
  }
  EXPECT_GE(makers, 3);
  EXPECT_GE(others, 1);
  EXPECT_GE(empty_makers, 1);
  EXPECT_TRUE(other_case);
  int with_serial = 0, without_serial = 0, with_page = 0, without_page = 0, predicting = 0,
      unnamed = 0;
  bool removable = false, tape = false, cdrom_letter_no_medium = false, multi_lun = false;
  for (const PortDescription& port : m.description().ports) {
    for (const UnitDescription& unit : port.units) {
      (unit.serial ? with_serial : without_serial)++;
      (unit.exceptions ? with_page : without_page)++;
      predicting += unit.predict_from_sense != 0;
      unnamed += unit.names.empty();
      removable = removable || unit.kind == DeviceKind::kRemovableDisk;
      tape = tape || unit.kind == DeviceKind::kTape;
      // A first name of two characters is a drive letter with its colon, such as "D:". This wants
      // a CD-ROM drive that has a letter but no disc in it.
      cdrom_letter_no_medium =
          cdrom_letter_no_medium || (unit.kind == DeviceKind::kCdRom && !unit.medium &&
                                     !unit.names.empty() && unit.names[0].size() == 2);
      // LUN 1 is not enough: the default machine must have a unit at LUN 2 or above.
      multi_lun = multi_lun || unit.address.lun > 1;
    }
  }
  EXPECT_GT(with_serial, 0);
  EXPECT_GT(without_serial, 0);
  EXPECT_GT(with_page, 0);
  EXPECT_GT(without_page, 0);
  EXPECT_GT(predicting, 0);
  EXPECT_GT(unnamed, 0);
  EXPECT_TRUE(removable && tape && cdrom_letter_no_medium && multi_lun);
  // Asked for in lower case, the drive must still be found, and it must lead to the NT device
  // path.
  const DosDevice* e = m.FindDosDevice("e:");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->target, "\\Device\\CdRom0");
}

}  // namespace
}  // namespace machine
