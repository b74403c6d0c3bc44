// CreateFileA of device paths, QueryDosDeviceA and the three SCSI I/O controls over a small
// machine.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "machine/bytes.h"
#include "machine/machine.h"
#include "windows.h"

namespace {

using machine::bytes::GetLe32;
using machine::bytes::PutLe16;
using machine::bytes::PutLe32;

// Opens device names on a simulated machine described by this text and checks what CreateFileA,
// QueryDosDeviceA and DeviceIoControl answer, errors included. The entries supply causes for the
// refusals: a port that fails to open, a unit that disappears after one open, another maker's
// driver, an adapter that reports an error. DeviceTest builds the machine anew for each test, so
// such state does not carry over, and closes the handles that Open recorded. MiniportRequest
// supplies a valid request, which the refusal cases then vary.
constexpr const char* kMachine = R"(
[[port]]
number = 2
driver = "VarMini"

[port.adapter]
chip_id = 0x3C
chip_revision = 0x02
port_value = 1
max_rate = 20
data_width = 8
driver_version = "varmini-1.05.00"
default_width = 8
targets = [{ id = 0, period = 48, width = 8 }, { id = 15, period = 25, width = 16 }]

[[port.unit]]
target = 0
vendor = "VARNELL"
product = "VD-1080N"
serial = "VN9A00123"
blocks = 131072
names = ["PhysicalDrive1"]
exceptions = { dexcpt = true }

[[port.unit]]
target = 3
lun = 1
type = "cdrom"
medium = false
names = ["E:"]

[[port.unit]]
target = 5
vendor = "VARNELL"
names = ["PhysicalDrive7"]
vanish_after_opens = 1

[[port.unit]]
target = 6
names = ["PhysicalDrive8"]
answers_address = false
transport_fails = "all"

[[port]]
number = 12
driver = "var_hi"

[port.adapter]
raw = "01 02 03"
length = 60

[[port]]
number = 4
driver = "atapi"

[[port]]
number = 5
driver = "var_hi"
open_error = 5

[[port]]
number = 6
driver = "var_hi"

[port.adapter]
error = 1117

[[dos_device]]
name = "COM1"
target = "\\Device\\Serial0"

[[dos_device]]
name = "A:"
target = "\\Device\\Floppy0"
open_error = 21
)";

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = machine::MakeMachine(kMachine, "device_test.toml");
    ASSERT_TRUE(made.ok()) << made.error();
    guard_ = std::make_unique<machine::ScopedMachine>(made.value());
  }
  void TearDown() override {
    for (HANDLE handle : opened_) CloseHandle(handle);
  }
  // Leaves a failure to the caller, since some tests expect one, and records just the handles that
  // opened. The default access has both rights because the miniport control demands both.
  HANDLE Open(const char* path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) opened_.push_back(handle);
    return handle;
  }

  std::unique_ptr<machine::ScopedMachine> guard_;
  std::vector<HANDLE> opened_;
};

// Names match without regard to case, but the whole name counts: Scsi2 without its colon is not
// found. Port 5 and A: exist and fail with the open_error from the text, 5 (ERROR_ACCESS_DENIED)
// and 21 (ERROR_NOT_READY).
TEST_F(DeviceTest, CreateFileOpensOnlyWhatTheMachineHas) {
  struct Case {
    const char* path;
    DWORD error;  // ERROR_SUCCESS: opens
  } cases[] = {
      {"\\\\.\\PhysicalDrive1", ERROR_SUCCESS},
      {"\\\\.\\physicaldrive1", ERROR_SUCCESS},
      {"\\\\.\\E:", ERROR_SUCCESS},
      {"\\\\.\\Scsi2:", ERROR_SUCCESS},
      {"\\\\.\\SCSI12:", ERROR_SUCCESS},
      {"\\\\.\\COM1", ERROR_SUCCESS},
      {"\\\\.\\Scsi3:", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\Scsi2", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\Scsi5:", ERROR_ACCESS_DENIED},
      {"\\\\.\\A:", ERROR_NOT_READY},
      {"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\CdRom0", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive1\\..\\..\\etc", ERROR_FILE_NOT_FOUND},
      {"/etc/passwd", ERROR_PATH_NOT_FOUND},
      {"c:\\dmi\\file.txt", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // A value no case expects, so an open that fails without setting an error cannot pass on one
    // left by the case before.
    SetLastError(12345);
    HANDLE handle = Open(c.path);
    if (c.error == ERROR_SUCCESS) {
      EXPECT_NE(handle, INVALID_HANDLE_VALUE) << c.path;
    } else {
      EXPECT_EQ(handle, INVALID_HANDLE_VALUE) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
  }
  EXPECT_EQ(
      CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// With vanish_after_opens = 1 one open gets through; the second finds the unit gone although the
// first handle is still open.
TEST_F(DeviceTest, AVanishedDeviceStopsOpening) {
  EXPECT_NE(Open("\\\\.\\PhysicalDrive7"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open("\\\\.\\PhysicalDrive7"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DeviceTest, ClosedHandlesAreGone) {
  // Calls CreateFileA itself: Open would record the handle, and TearDown would close it a second
  // time.
  HANDLE handle =
      CreateFileA("\\\\.\\PhysicalDrive1", 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(handle));
  BYTE address[8];
  DWORD returned = 0;
  EXPECT_FALSE(
      DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, address, 8, &returned, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceTest, QueryDosDeviceListsAndResolves) {
  char list[256];
  DWORD length = QueryDosDeviceA(nullptr, list, sizeof list);
  // The length is given because the text holds NULs, at which the string would otherwise stop. The
  // six names with a NUL each take 5 + 3 + 15 + 3 + 15 + 15 = 56 bytes, and the NUL that ends the
  // list makes 57.
  const std::string expected("COM1\0A:\0PhysicalDrive1\0E:\0PhysicalDrive7\0PhysicalDrive8\0\0",
                             57);
  ASSERT_EQ(length, expected.size());
  EXPECT_EQ(std::string(list, length), expected);
  // One byte too few fails the whole call with 0 instead of returning a shortened list.
  EXPECT_EQ(QueryDosDeviceA(nullptr, list, static_cast<DWORD>(expected.size() - 1)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  struct Case {
    const char* name;
    const char* target;  // null: not found
  } cases[] = {
      {"E:", "\\Device\\CdRom0"},
      {"PhysicalDrive1", "\\Device\\Harddisk1\\Partition0"},
      {"com1", "\\Device\\Serial0"},
      {"F:", nullptr},
  };
  for (const Case& c : cases) {
    char target[128];
    DWORD n = QueryDosDeviceA(c.name, target, sizeof target);
    if (c.target == nullptr) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    } else {
      EXPECT_STREQ(target, c.target);
      EXPECT_EQ(n, std::strlen(c.target) + 2) << "the target and the list's end";
    }
  }
  char small[4];
  EXPECT_EQ(QueryDosDeviceA("E:", small, sizeof small), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// COM1 and the port device are not logical units and have no address to give; PhysicalDrive8 is a
// unit, but its answers_address is false. An output of 7 bytes is one short of the 4-byte length
// plus the four address bytes.
TEST_F(DeviceTest, GetAddress) {
  struct Case {
    const char* path;
    DWORD out_size;
    DWORD error;
    std::array<BYTE, 4> address;  // port, path, target, lun
  } cases[] = {
      {"\\\\.\\PhysicalDrive1", 8, ERROR_SUCCESS, {2, 0, 0, 0}},
      {"\\\\.\\E:", 8, ERROR_SUCCESS, {2, 0, 3, 1}},
      {"\\\\.\\PhysicalDrive1", 7, ERROR_INVALID_PARAMETER, {}},
      {"\\\\.\\PhysicalDrive8", 8, ERROR_INVALID_FUNCTION, {}},
      {"\\\\.\\COM1", 8, ERROR_INVALID_FUNCTION, {}},
      {"\\\\.\\Scsi2:", 8, ERROR_INVALID_FUNCTION, {}},
  };
  for (const Case& c : cases) {
    // Access 0 is enough: this control only asks.
    HANDLE handle = Open(c.path, 0);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.path;
    BYTE out[8] = {};
    // Starts nonzero so that the check after a failed call proves the count was reset to 0.
    DWORD returned = 99;
    BOOL ok = DeviceIoControl(handle, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, out, c.out_size,
                              &returned, nullptr);
    if (c.error == ERROR_SUCCESS) {
      ASSERT_TRUE(ok) << c.path;
      EXPECT_EQ(returned, 8u);
      EXPECT_EQ(GetLe32(out, 0), 8u);
      EXPECT_EQ((std::array<BYTE, 4>{out[4], out[5], out[6], out[7]}), c.address) << c.path;
    } else {
      EXPECT_FALSE(ok) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
      EXPECT_EQ(returned, 0u);
    }
  }
}

// The adapter information request, as the service builds it.
std::vector<BYTE> MiniportRequest(const char* signature = "4.00", DWORD code = 0x80444D49,
                                  DWORD header_length = 28, DWORD length = 512) {
  // The vector has 512 data bytes whatever length says, so a case can claim 513 while the real
  // buffer stays at 540. Bytes not set below, such as the return code at 20, remain 0.
  std::vector<BYTE> request(28 + 512, 0);
  PutLe32(request, 0, header_length);
  // Copied without its NUL, with the zeroed vector as padding. The driver compares all 8 signature
  // bytes, so 4.00XYZ is refused although its first four match.
  std::memcpy(request.data() + 4, signature, std::strlen(signature));
  PutLe32(request, 12, 2);
  PutLe32(request, 16, code);
  PutLe32(request, 24, length);
  return request;
}

TEST_F(DeviceTest, MiniportAnswersTheAdapterInformation) {
  HANDLE port = Open("\\\\.\\Scsi2:");
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  std::vector<BYTE> request = MiniportRequest();
  DWORD returned = 0;
  // The input is the bare header. The request still fits, because its 28 + 512 bytes are held
  // against the larger of the two sizes, here 540.
  ASSERT_TRUE(DeviceIoControl(port, IOCTL_SCSI_MINIPORT, request.data(), 28, request.data(), 540,
                              &returned, nullptr));
  const std::string version = "varmini-1.05.00";
  // The text starts at byte 39 of the reply; 15 characters and a NUL bring it to 55, so returned
  // is 28 + 55 = 83.
  const DWORD length = static_cast<DWORD>(39 + version.size() + 1);
  EXPECT_EQ(GetLe32(request, 24), length);
  EXPECT_EQ(returned, 28 + length);
  EXPECT_EQ(GetLe32(request, 0), 28u) << "the header comes back";
  const BYTE* info = request.data() + 28;
  EXPECT_EQ(info[0], 48) << "SyncPeriod[0]";
  EXPECT_EQ(info[15], 25) << "SyncPeriod[15]";
  EXPECT_EQ(info[3], 0) << "a target not listed";
  EXPECT_EQ(info[16], 8) << "DataWidth[0]";
  EXPECT_EQ(info[31], 16) << "DataWidth[15]";
  EXPECT_EQ(info[32], 1);
  EXPECT_EQ(info[33], 20);
  EXPECT_EQ(info[34], 8);
  EXPECT_EQ(info[35], 0x3C);
  EXPECT_EQ(info[36], 0x02);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info + 39)), version);

  // A raw reply with a Length that says more than was written.
  HANDLE raw = Open("\\\\.\\Scsi12:");
  std::vector<BYTE> second = MiniportRequest();
  ASSERT_TRUE(DeviceIoControl(raw, IOCTL_SCSI_MINIPORT, second.data(), 28, second.data(), 540,
                              &returned, nullptr));
  // Length comes from the machine text, while returned counts the bytes written, 28 + 3 = 31, so a
  // caller cannot take Length for the amount received.
  EXPECT_EQ(GetLe32(second, 24), 60u);
  EXPECT_EQ(returned, 28u + 3u);
  EXPECT_EQ(second[28 + 2], 3);
}

// The checks run in order: handle kind, sizes, access, driver, then signature and code, so each
// request must satisfy those before its target. Where the reply does not fit, the input of 540
// lets the request pass, but an output of 60 leaves 32 bytes for a reply of 55. The adapter error
// 1117 is ERROR_IO_DEVICE.
TEST_F(DeviceTest, MiniportRefusals) {
  struct Case {
    const char* what;
    const char* path;
    DWORD access;
    std::vector<BYTE> request;
    DWORD in_size, out_size;
    DWORD error;
  } cases[] = {
      {"wrong signature", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE, MiniportRequest("4.01"),
       28, 540, ERROR_INVALID_FUNCTION},
      {"signature with trailing bytes", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest("4.00XYZ"), 28, 540, ERROR_INVALID_FUNCTION},
      {"wrong control code", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest("4.00", 0x80444D4A), 28, 540, ERROR_INVALID_FUNCTION},
      {"wrong header length", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest("4.00", 0x80444D49, 24), 28, 540, ERROR_INVALID_PARAMETER},
      {"input shorter than the header", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest(), 27, 540, ERROR_INVALID_PARAMETER},
      {"data area beyond the buffers", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest("4.00", 0x80444D49, 28, 513), 28, 540, ERROR_INVALID_PARAMETER},
      {"reply does not fit the output", "\\\\.\\Scsi2:", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest(), 540, 60, ERROR_INVALID_PARAMETER},
      {"read-only handle", "\\\\.\\Scsi2:", GENERIC_READ, MiniportRequest(), 28, 540,
       ERROR_ACCESS_DENIED},
      {"another driver", "\\\\.\\Scsi4:", GENERIC_READ | GENERIC_WRITE, MiniportRequest(), 28, 540,
       ERROR_INVALID_FUNCTION},
      {"a driver that fails", "\\\\.\\Scsi6:", GENERIC_READ | GENERIC_WRITE, MiniportRequest(), 28,
       540, ERROR_IO_DEVICE},
      {"a disk, not a port", "\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE,
       MiniportRequest(), 28, 540, ERROR_INVALID_FUNCTION},
  };
  for (Case& c : cases) {
    HANDLE handle = Open(c.path, c.access);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.what;
    // The request doubles as the output buffer, so comparing it with this copy shows whether a
    // refused call wrote anything.
    std::vector<BYTE> before = c.request;
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(handle, IOCTL_SCSI_MINIPORT, c.request.data(), c.in_size,
                                 c.request.data(), c.out_size, &returned, nullptr))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(c.request, before) << c.what << ": nothing written";
  }
}

}  // namespace
