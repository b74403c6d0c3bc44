// The machine over a host's own SCSI devices: the topology from a sysfs tree made here, and
// SG_IO answered by the simulated model, with the kernel's faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "machine/machine.h"
#include "machine/testing/host_fixture.h"
#include "machine/testing/unit_commands.h"

namespace machine {
namespace {

namespace fs = std::filesystem;
using testing::SimulatedHost;

using testing::In;
using testing::Out;
using testing::Reply;

// MODE SELECT of the exceptions page as the service sends it, with reporting on or off.
ScsiResult SelectReporting(Unit& unit, bool on) {
  // Built whole instead of edited from a MODE SENSE: 4 header bytes without a block descriptor,
  // then the 12 bytes of page 0x1C, 16 in all. Off sets DEXCPT (0x08) with MRIE 0; on clears it
  // with MRIE 6.
  std::vector<std::uint8_t> list = {0,
                                    0,
                                    0,
                                    0,
                                    0x1C,
                                    10,
                                    static_cast<std::uint8_t>(on ? 0 : 8),
                                    static_cast<std::uint8_t>(on ? 6 : 0),
                                    0,
                                    0,
                                    6,
                                    0xA4,
                                    0,
                                    0,
                                    0,
                                    0};
  return Out(unit, {0x15, 0x10, 0, 0, static_cast<std::uint8_t>(list.size()), 0}, list);
}

// Port 4 and target 2 become the address {4, 0, 2, 0} that the tests look up, and the kernel's
// 4:0:2:0. The tests below also rely on the product, the serial number and the 1000 blocks, so
// change them together.
constexpr const char* kOneDisk = R"(
[[port]]
number = 4
driver = "var_hi"
[port.adapter]
driver_version = "var_hi-4.1"
[[port.unit]]
target = 2
vendor = "VARNELL"
product = "VD-9100W"
revision = "4.00"
serial = "VW0001"
blocks = 1000
names = ["PhysicalDrive9"]
exceptions = { dexcpt = true, mrie = 0 }
)";

TEST(HostSourceTest, TheDefaultMachinesAdaptersComeOutOfSysfsByteForByte) {
  // The default text is laid out as a host's tree, from which the machine is to present only hosts
  // 1, 2 and 3.
  SimulatedHost host(DefaultMachineText(), {1, 2, 3});
  auto machine = host.Make();
  ASSERT_TRUE(machine) << host.error();
  const MachineDescription& simulated = host.simulated();
  ASSERT_EQ(machine->description().ports.size(), 3u);
  // The number also serves as an index into the simulated ports, so the default text must list its
  // ports in order from 0.
  for (std::uint8_t number : {1, 2}) {
    SCOPED_TRACE(int(number));
    const PortDescription* from_host = machine->FindPort(number);
    ASSERT_NE(from_host, nullptr);
    // Compares the lengths only, which is enough to tell the two names apart: "varmini" has 7
    // characters and "var_hi" has 6.
    EXPECT_EQ(from_host->driver.size(), simulated.ports[number].driver.size()) << "driver kind";
    EXPECT_EQ(AdapterInformation(from_host->adapter).data,
              AdapterInformation(simulated.ports[number].adapter).data);
    ASSERT_EQ(from_host->units.size(), simulated.ports[number].units.size());
    for (std::size_t i = 0; i < from_host->units.size(); ++i) {
      const UnitDescription& unit = from_host->units[i];
      const UnitDescription& model = simulated.ports[number].units[i];
      EXPECT_EQ(unit.address, model.address);
      EXPECT_EQ(unit.kind, model.kind);
      EXPECT_EQ(RegistryIdentifier(unit), RegistryIdentifier(model));
      EXPECT_EQ(unit.serial, model.serial);
      // Only whether there are names is compared here; the names themselves are checked at the end
      // of the test.
      EXPECT_EQ(unit.names.empty(), model.names.empty()) << "a unit without a generic node";
    }
  }
  EXPECT_TRUE(machine->FindPort(3)->units.empty()) << "a host with no devices is still an adapter";
  EXPECT_EQ(machine->FindPort(0), nullptr) << "a host not listed is not presented";
  EXPECT_TRUE(machine->not_presented().empty());
  // The DOS names: disks, then the CD-ROM after the machine's drive C:, tapes and scanners.
  std::vector<std::string> names;
  for (const DosDevice& device : machine->dos_devices()) names.push_back(device.name);
  EXPECT_EQ(names, (std::vector<std::string>{"PhysicalDrive0", "D:", "Tape0", "PhysicalDrive1",
                                             "PhysicalDrive2", "PhysicalDrive3", "PhysicalDrive4",
                                             "Scanner0"}));
}

TEST(HostSourceTest, CommandsGoThroughTheGenericNodeAndComeBackAsTheModelAnswers) {
  SimulatedHost host(kOneDisk);
  auto machine = host.Make();
  ASSERT_TRUE(machine) << host.error();
  Unit* disk = machine->FindUnit({4, 0, 2, 0});
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->Open(), 0u);
  Reply inquiry = In(*disk, {0x12, 0, 0, 0, 0xFF, 0}, 512);
  EXPECT_EQ(inquiry.result.status, 0);
  // The buffer is 512 bytes but the device sends 56, so the count must come from the transfer, not
  // from the buffer or the allocation length of 255.
  EXPECT_EQ(inquiry.data.size(), 56u) << "the residual shows in the bytes moved";
  // Standard INQUIRY data holds the product from byte 16, and this one fills exactly 8 characters.
  EXPECT_EQ(std::string(inquiry.data.begin() + 16, inquiry.data.begin() + 24), "VD-9100W");
  Reply serial = In(*disk, {0x12, 1, 0x80, 0, 0xFF, 0}, 512);
  // The serial number follows the 4 bytes of page header.
  EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "VW0001");
  Reply capacity = In(*disk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  // READ CAPACITY gives the last block, not the count: 1000 blocks end at 999 = 0x03E7. The block
  // length 0x0200 is 512. Both are high byte first.
  EXPECT_EQ(capacity.data, (std::vector<std::uint8_t>{0, 0, 0x03, 0xE7, 0, 0, 2, 0}));
  EXPECT_EQ(In(*disk, {0, 0, 0, 0, 0, 0}, 0).result.status, 0);
  // Counted after one open and four commands, none of which may leave another descriptor open.
  EXPECT_EQ(host.nodes().open_descriptors(), 1) << "one descriptor serves every open of the unit";
}

TEST(HostSourceTest, KernelFaultsBecomeThePassThroughResultsTheServiceReads) {
  // An empty trouble means that the unit must have nothing to say. The two EINTR rows belong
  // together: a single interruption is tried again without a word, but the retries must end when
  // it never stops.
  struct Case {
    const char* name;
    testing::NodeFaults faults;
    bool opens;
    bool delivered;
    const char* trouble;  // in the line the machine says
  } cases[] = {
      {"EACCES on open", {.open_error = EACCES}, false, false, "read and write access to"},
      {"ENXIO on open", {.open_error = ENXIO}, false, false, "is gone"},
      {"ENODEV on SG_IO", {.io_error = ENODEV}, true, false, "is gone"},
      {"EINTR once", {.io_error = EINTR, .io_error_count = 1}, true, true, ""},
      {"EINTR always", {.io_error = EINTR}, true, false, "SG_IO failed"},
      {"EPERM on SG_IO", {.io_error = EPERM}, true, false, "CAP_SYS_RAWIO"},
      {"selection time-out", {.host_status = 0x01}, true, false, "selection time-out"},
      {"driver time-out", {.driver_status = 0x06}, true, false, "driver time-out"},
  };
  SimulatedHost host(kOneDisk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps the trouble of an earlier one out of the checks, while the
    // simulated host is shared.
    auto fresh = host.Make();
    ASSERT_TRUE(fresh) << host.error();
    Unit* disk = fresh->FindUnit({4, 0, 2, 0});
    // Set after the machine is made, so discovery runs without the fault and only the open and the
    // commands meet it.
    host.nodes().Faults(host.Node(0)) = c.faults;
    std::uint32_t opened = disk->Open();
    // Open returns a Windows error code, with 0 for success.
    EXPECT_EQ(opened == 0, c.opens) << opened;
    // ERROR_ACCESS_DENIED for want of rights; ERROR_DEVICE_NOT_CONNECTED for a device gone.
    if (!c.opens) {
      EXPECT_EQ(opened, c.faults.open_error == EACCES ? 5u : 1167u);
    }
    // Sent even when the open failed: the command must then come back undelivered.
    EXPECT_EQ(In(*disk, {0x12, 0, 0, 0, 0xFF, 0}).result.delivered, c.delivered);
    if (*c.trouble) {
      EXPECT_NE(disk->trouble().find(c.trouble), std::string::npos) << disk->trouble();
    } else {
      EXPECT_EQ(disk->trouble(), "");
    }
    // The host outlives the case, so a fault left here would reach the next one.
    host.nodes().Faults(host.Node(0)) = {};
  }
}

TEST(HostSourceTest, SenseComesBackFixedAndShortTransfersShowTheirResidual) {
  SimulatedHost host(kOneDisk);
  auto machine = host.Make();
  ASSERT_TRUE(machine) << host.error();
  Unit* disk = machine->FindUnit({4, 0, 2, 0});
  // A reference to the node's own faults, so the assignments below take effect on the next
  // command.
  testing::NodeFaults& faults = host.nodes().Faults(host.Node(0));
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor);
    // With this set the node answers in descriptor format, where the key and the ASC stand at
    // other offsets. The checks below expect fixed format both times, so the unit has to convert
    // it.
    faults.descriptor_sense = descriptor;
    // The mask leaves page 0x01, and the refusal is for a bad field in the CDB (ASC 0x24).
    Reply refused = In(*disk, {0x1A, 0, 0x3F & 0x01, 0, 0xFF, 0});  // a page it does not have
    ASSERT_EQ(refused.result.status, 2);
    ASSERT_GE(refused.result.sense.size(), 14u);
    EXPECT_EQ(refused.result.sense[0], 0x70);
    EXPECT_EQ(refused.result.sense[2] & 0x0F, 5);
    EXPECT_EQ(refused.result.sense[12], 0x24);
  }
  faults = {.extra_residual = 20};
  // The INQUIRY data is 56 bytes, and 20 more reported as not moved leave 36.
  EXPECT_EQ(In(*disk, {0x12, 0, 0, 0, 0xFF, 0}, 512).result.data_transferred, 36u);
  faults = {.extra_residual = 9999};
  // A residual larger than the buffer must stop at 0; an unsigned subtraction would wrap to a huge
  // count.
  EXPECT_EQ(In(*disk, {0x12, 0, 0, 0, 0xFF, 0}, 512).result.data_transferred, 0u);
}

TEST(HostSourceTest, ReportingIsSwitchedOnlyWhereTheDescriptionSays) {
  // Target 0 starts with reporting disabled and target 1 with it on, so the same requests are a
  // change for one disk and a repeat for the other.
  constexpr const char* kTwoDisks = R"(
[[port]]
number = 0
driver = "varmini"
[[port.unit]]
target = 0
names = ["PhysicalDrive0"]
exceptions = { dexcpt = true, mrie = 0 }
[[port.unit]]
target = 1
names = ["PhysicalDrive1"]
exceptions = { dexcpt = false, mrie = 6 }
)";
  // The array form names only target 1, so target 0 must be treated as under "none".
  struct Case {
    std::string switching;
    int off_disk_on;  // status of switching on the disk that does not report
    bool sent_off;    // MODE SELECT reached the disk that does not report
    bool sent_on;     // and the one that does
  } cases[] = {
      {"none", 2, false, false}, {"[\"0:0:1:0\"]", 2, false, true}, {"all", 0, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switching);
    SimulatedHost host(kTwoDisks, {}, c.switching);
    auto machine = host.Make();
    ASSERT_TRUE(machine) << host.error();
    Unit* off = machine->FindUnit({0, 0, 0, 0});
    Unit* on = machine->FindUnit({0, 0, 1, 0});
    // Switching on a disk that does not report is the one request refused without permission, with
    // the same 0x26 as an unchangeable page.
    ScsiResult switched = SelectReporting(*off, true);
    EXPECT_EQ(switched.status, c.off_disk_on);
    if (switched.status == 2) {
      EXPECT_EQ(switched.sense[12], 0x26);
    }
    EXPECT_EQ(SelectReporting(*off, false).status, 0);
    EXPECT_EQ(SelectReporting(*on, true).status, 0) << "a disk that reports already";
    // Succeeds in every case, even under "none", where sent_on shows that nothing reached the
    // disk. A good status therefore does not prove that the device was switched.
    EXPECT_EQ(SelectReporting(*on, false).status, 0);
    // Counts the MODE SELECT commands (0x15) that the simulated node itself received, which the
    // returned status cannot show.
    auto received = [&](int node) {
      auto codes = host.nodes().Received(host.Node(node));
      return std::count(codes.begin(), codes.end(), 0x15);
    };
    EXPECT_EQ(received(0) > 0, c.sent_off);
    EXPECT_EQ(received(1) > 0, c.sent_on);
    // Whatever the description, nothing but the machine's own command set is sent.
    EXPECT_EQ(In(*off, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0).result.status, 2);
    EXPECT_EQ(In(*off, {0x04, 0, 0, 0, 0, 0}, 0).result.status, 2) << "FORMAT UNIT";
    // A refusal could also have come from the device, so the node's own record is checked: neither
    // WRITE(10) (0x2A) nor FORMAT UNIT (0x04) may be in it.
    auto codes = host.nodes().Received(host.Node(0));
    EXPECT_EQ(
        std::count_if(codes.begin(), codes.end(), [](int op) { return op == 0x2A || op == 4; }), 0);
  }
}

TEST(HostSourceTest, ADeviceThatVanishesOrIsReplacedNoLongerOpens) {
  SimulatedHost host(kOneDisk);
  auto machine = host.Make();
  ASSERT_TRUE(machine) << host.error();
  Unit* disk = machine->FindUnit({4, 0, 2, 0});
  ASSERT_EQ(disk->Open(), 0u);
  host.nodes().Faults(host.Node(0)) = {.io_error = ENODEV};
  EXPECT_FALSE(In(*disk, {0, 0, 0, 0, 0, 0}, 0).result.delivered);
  // Cleared so that the failures below come from the changed link alone.
  host.nodes().Faults(host.Node(0)) = {};
  // The node now belongs to another device: the unit is gone, not answered by a stranger.
  fs::path link = host.tree().sysfs / "class/scsi_generic/sg0/device";
  // The link has to go first, since create_symlink fails on a path that exists.
  fs::remove(link);
  fs::create_symlink(host.tree().sysfs / "bus/scsi/devices/4:0:3:0", link);
  // The unit was opened before, so this shows that the node's device is compared again at a later
  // open, not just at discovery.
  EXPECT_EQ(disk->Open(), 1167u);
  EXPECT_NE(disk->trouble().find("is now 4:0:3:0"), std::string::npos) << disk->trouble();
  fs::remove(link);
  // With no link left to read, the answer is the same as for a device that is gone.
  EXPECT_EQ(disk->Open(), 1167u);
}

// Ports numbered from 0 without gaps, all with the same driver and no units.
std::string Ports(int count, const std::string& driver) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "[[port]]\nnumber = " + std::to_string(i) + "\ndriver = \"" + driver + "\"\n";
  }
  return text;
}

TEST(HostSourceTest, AtMostSixteenAdaptersAndTheRestNamed) {
  SimulatedHost host(Ports(20, "varmini"));
  auto machine = host.Make();
  ASSERT_TRUE(machine) << host.error();
  // Hosts 0 to 15 fill the 16 places, and the last 4 of the 20 are named below.
  EXPECT_EQ(machine->description().ports.size(), 16u);
  EXPECT_EQ(machine->not_presented(),
            (std::vector<std::string>{"host 16 (varmini): the service takes at most 16 adapters",
                                      "host 17 (varmini): the service takes at most 16 adapters",
                                      "host 18 (varmini): the service takes at most 16 adapters",
                                      "host 19 (varmini): the service takes at most 16 adapters"}));

  // The simulated source names what discovery leaves, in the device map's own order.
  auto simulated = MakeMachine(Ports(64, "var_hi"), "many.toml");
  ASSERT_TRUE(simulated.ok());
  const auto& left = simulated.value()->not_presented();
  // 64 ports less the 16 presented. Keys sort as text here, so port 10 comes before port 2, and
  // the 16 places go to 0, 1, 10 to 19, 2 and 20 to 22.
  ASSERT_EQ(left.size(), 48u);
  EXPECT_EQ(left.front(), "port 23 (var_hi): the service takes at most 16 adapters")
      << "Scsi Port 0, 1, 10 to 19, 2 and 20 to 22 come first";

  // And the logical units beyond an adapter's 32, in the order of the target keys.
  std::string crowded = "[[port]]\nnumber = 0\ndriver = \"varmini\"\ninitiator_id = false\n";
  // Two more targets than an adapter holds. In text order 8 and 9 come last, so these two are left
  // out and not 32 and 33.
  for (int target = 0; target < 34; ++target) {
    crowded += "[[port.unit]]\ntarget = " + std::to_string(target) + "\n";
  }
  auto full = MakeMachine(crowded, "crowded.toml");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(
      full.value()->not_presented(),
      (std::vector<std::string>{"port 0 target 8 lun 0: an adapter holds at most 32 devices",
                                "port 0 target 9 lun 0: an adapter holds at most 32 devices"}))
      << "Target Id 0, 1, 10 to 19, 2, 20 to 29, 3, 30 to 33 and 4 to 7 come first";
}

TEST(HostSourceTest, AHostListedThatDoesNotExistIsNamed) {
  SimulatedHost host(kOneDisk, {4, 9});
  auto machine = host.Make();
  ASSERT_TRUE(machine) << host.error();
  // A missing host does not stop the machine from being made; it is only listed as not presented.
  EXPECT_EQ(machine->not_presented(), std::vector<std::string>{"host 9: no such SCSI host"});
}

TEST(HostDescriptionTest, MistakesAreRefusedByName) {
  // The error is a fragment to search for, because the full message begins with the file and the
  // line.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"source = \"sysfs\"\n", "source: expected \"model\" or \"linux\""},
      {"[linux]\nhosts = \"all\"\n", "linux: only read with source = \"linux\""},
      {"source = \"linux\"\n[[port]]\nnumber = 1\ndriver = \"varmini\"\n", "port: not allowed"},
      {"source = \"linux\"\n[linux]\nhosts = [1, 1]\n", "host 1 is listed twice"},
      {"source = \"linux\"\n[linux]\nhosts = \"some\"\n", "linux.hosts: expected \"all\""},
      {"source = \"linux\"\n[linux]\nswitch_reporting = [\"1:0:2\"]\n", "switch_reporting[0]"},
      {"source = \"linux\"\n[linux]\nsysfs = \"sys\"\n", "linux.sysfs: expected an absolute path"},
      {"source = \"linux\"\n[linux]\nhost = [1]\n", "linux.host: unknown key"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseMachine(c.text, "bad.toml");
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

// On a host with SCSI devices, and only when asked (NTORSA_TEST_HOST_SCSI=1): the machine
// over the real sysfs and /dev/sg*, sending INQUIRY alone.
TEST(RealHostTest, ReadsTheHostsOwnDevicesWhenAsked) {
  std::error_code error;
  // The error code form keeps a missing directory from throwing. In that case is_empty returns
  // false, which the negation would take for hosts present, so the error must be checked after it.
  bool hosts = !fs::is_empty("/sys/class/scsi_host", error) && !error;
  bool nodes = fs::exists("/dev/sg0", error);
  if (!hosts || !nodes) {
    GTEST_SKIP() << "this machine has no SCSI hosts with generic nodes (/sys/class/scsi_host, "
                    "/dev/sg*)";
  }
  // Only the exact value "1" allows the real devices to be opened.
  const char* asked = std::getenv("NTORSA_TEST_HOST_SCSI");
  if (asked == nullptr || std::string(asked) != "1") {
    GTEST_SKIP() << "set NTORSA_TEST_HOST_SCSI=1 to read this host's SCSI devices";
  }
  // Without a [linux] table the reader returns its default options.
  auto made = MakeMachine("source = \"linux\"\n", "host.toml");
  ASSERT_TRUE(made.ok()) << made.error();
  for (const PortDescription& port : made.value()->description().ports) {
    std::printf("host %d: %s, %zu devices\n", port.number, port.adapter.driver_version.c_str(),
                port.units.size());
    for (const UnitDescription& unit : port.units) {
      Unit* found = made.value()->FindUnit(unit.address);
      std::string line = HostAddressText(unit.host_device->address) + " " + unit.vendor + " " +
                         unit.product + " " + unit.host_device->sg_path;
      // What the devices answer is printed, not asserted, since it depends on the host; a device
      // that cannot be opened shows its trouble instead of failing the test.
      if (found->Open() == 0) {
        Reply inquiry = In(*found, {0x12, 0, 0, 0, 0xFF, 0}, 255);
        line += inquiry.result.delivered
                    ? " INQUIRY status " + std::to_string(inquiry.result.status)
                    : " INQUIRY undelivered";
      } else {
        line += ": " + found->trouble();
      }
      std::printf("  %s\n", line.c_str());
    }
  }
  for (const std::string& left : made.value()->not_presented())
    std::printf("  not presented: %s\n", left.c_str());
}

}  // namespace
}  // namespace machine
