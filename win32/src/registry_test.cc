// The registry calls over a small machine: the device map key by key and value by value, and
// the error codes of the calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"
#include "windows.h"

namespace {

// Port 2 is listed before port 0, so the expected lines also check that keys come back in port
// order, not in the order of this text. The disk unit names no type. The last table drops one
// value, the tape's Identifier, and leaves its key and its Type in place.
constexpr const char* kSmallMachine = R"(
[[port]]
number = 2
driver = "varmini"

[[port.unit]]
target = 0
vendor = "VARNELL"
product = "VD-1080N"
revision = "2.10"
names = ["PhysicalDrive1"]

[[port.unit]]
target = 4
type = "tape"
vendor = "QUILLTEK"
product = "QT-DAT4"
revision = "0412"

[[port]]
number = 0
driver = "atapi"

[[registry]]
key = 'HARDWARE\DEVICEMAP\Scsi\Scsi Port 2\Scsi Bus 0\Target Id 4\Logical Unit Id 0'
value = "Identifier"
drop = true
)";

class RegistryTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE leaves only this helper, but GoogleTest does not run the test body after a fatal
  // failure in SetUp, so no test goes on without its machine.
  void Use(const char* text) {
    auto made = machine::MakeMachine(text, "registry_test.toml");
    ASSERT_TRUE(made.ok()) << made.error();
    guard_ = std::make_unique<machine::ScopedMachine>(made.value());
  }
  void SetUp() override { Use(kSmallMachine); }

  // Every key below `key` as "path" lines and every string value as "path: name=text".
  void Walk(HKEY key, const std::string& path, std::vector<std::string>& lines) {
    // Values are asked for by these three names, not enumerated. A new value name has to be added
    // here before the walk can report it, and this order fixes the order of the lines.
    for (const char* value : {"Driver", "Identifier", "Type"}) {
      char data[64];
      // Set anew for each value, because the call overwrites it with the size of the data.
      DWORD size = sizeof data;
      DWORD type = 0;
      if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<LPBYTE>(data), &size) ==
          ERROR_SUCCESS) {
        EXPECT_EQ(type, REG_SZ);
        lines.push_back(path + ": " + value + "=" + std::string(data));
      }
    }
    for (DWORD index = 0;; ++index) {
      char name[64];
      // Going in, this is the room in the buffer with the terminator; coming back, it is the
      // name's length without it. It must therefore be reset for each index.
      DWORD length = sizeof name;
      LSTATUS status = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status == ERROR_NO_MORE_ITEMS) break;
      ASSERT_EQ(status, ERROR_SUCCESS);
      EXPECT_EQ(length, std::string(name).size());
      std::string child_path = path + "\\" + name;
      lines.push_back(child_path);
      HKEY child;
      ASSERT_EQ(RegOpenKeyExA(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
      // Depth first: a child's values and whole subtree are listed before its next sibling.
      Walk(child, child_path, lines);
      EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
    }
  }

  std::unique_ptr<machine::ScopedMachine> guard_;
};

TEST_F(RegistryTest, DeviceMapKeyByKeyAndValueByValue) {
  HKEY scsi;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Scsi", 0, KEY_READ, &scsi),
            ERROR_SUCCESS);
  std::vector<std::string> lines;
  Walk(scsi, "Scsi", lines);
  RegCloseKey(scsi);
  // Port 0 has no units, so only its initiator appears. The identifier pads the vendor to 8
  // columns and the product to 16: "VARNELL" gets one blank, "VD-1080N" gets eight, and the
  // revision starts at column 24.
  const std::vector<std::string> expected = {
      "Scsi\\Scsi Port 0",
      "Scsi\\Scsi Port 0: Driver=atapi",
      "Scsi\\Scsi Port 0\\Scsi Bus 0",
      "Scsi\\Scsi Port 0\\Scsi Bus 0\\Initiator Id 7",
      "Scsi\\Scsi Port 2",
      "Scsi\\Scsi Port 2: Driver=varmini",
      "Scsi\\Scsi Port 2\\Scsi Bus 0",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Initiator Id 7",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 0",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0: "
      "Identifier=VARNELL VD-1080N        2.10",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0: Type=DiskPeripheral",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 4",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 4\\Logical Unit Id 0",
      "Scsi\\Scsi Port 2\\Scsi Bus 0\\Target Id 4\\Logical Unit Id 0: Type=TapePeripheral",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(RegistryTest, EnumerationHonoursTheCallersNameBuffer) {
  HKEY scsi;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Scsi", 0, KEY_READ, &scsi),
            ERROR_SUCCESS);
  // "Scsi Port 0" is 11 characters: it needs 12 with the terminator.
  struct Case {
    // The size told to the call; the real array has 16 bytes, so no case claims more than there
    // is.
    DWORD size;
    LSTATUS status;
  } cases[] = {
      {16, ERROR_SUCCESS}, {12, ERROR_SUCCESS}, {11, ERROR_MORE_DATA}, {0, ERROR_MORE_DATA}};
  for (const Case& c : cases) {
    // Filled again for each case, so that a refused call can be seen to have written nothing, not
    // even a cut-off name.
    char name[16] = "untouched";
    DWORD length = c.size;
    EXPECT_EQ(RegEnumKeyExA(scsi, 0, name, &length, nullptr, nullptr, nullptr, nullptr), c.status)
        << "size " << c.size;
    if (c.status == ERROR_SUCCESS) {
      EXPECT_STREQ(name, "Scsi Port 0");
      EXPECT_EQ(length, 11u);
    } else {
      EXPECT_STREQ(name, "untouched");
    }
  }
  char name[16];
  DWORD length = sizeof name;
  // The machine has two ports at indexes 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(RegEnumKeyExA(scsi, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(scsi);
}

TEST_F(RegistryTest, ValueReadsAndTheirErrors) {
  HKEY port;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Scsi\\Scsi Port 2", 0, KEY_READ,
                          &port),
            ERROR_SUCCESS);
  struct Case {
    const char* value;
    DWORD size;
    LSTATUS status;
    // What the call leaves in the size: the bytes needed when the value exists, even if they did
    // not fit, and the caller's own number when it does not.
    DWORD size_after;
  } cases[] = {
      {"Driver", 16, ERROR_SUCCESS, 8},  // "varmini" and its NUL
      {"Driver", 8, ERROR_SUCCESS, 8},
      {"Driver", 7, ERROR_MORE_DATA, 8},  // the size needed comes back
      {"driver", 16, ERROR_SUCCESS, 8},   // names in any letter case
      {"Missing", 16, ERROR_FILE_NOT_FOUND, 16},
  };
  for (const Case& c : cases) {
    BYTE data[16] = {};
    DWORD size = c.size;
    EXPECT_EQ(RegQueryValueExA(port, c.value, nullptr, nullptr, data, &size), c.status)
        << c.value << " " << c.size;
    EXPECT_EQ(size, c.size_after) << c.value << " " << c.size;
  }
  RegCloseKey(port);
}

TEST_F(RegistryTest, OpenErrors) {
  // Starts as something other than null, so the check below proves that the failed open cleared
  // it.
  HKEY key = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\Nothing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // The key itself exists, as the other tests open keys below it; the access bit added to KEY_READ
  // is what gets refused.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE", 0, KEY_READ | 0x0002, &key),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x1234), "X", 0, KEY_READ, &key),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

}  // namespace
