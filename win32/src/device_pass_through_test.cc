// IOCTL_SCSI_PASS_THROUGH: the header, the sense and data areas at their offsets, the
// direction, the status, automatic sense and the residual, and the requests refused.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "machine/bytes.h"
#include "machine/machine.h"
#include "windows.h"

namespace {

using machine::bytes::GetLe32;
using machine::bytes::PutLe16;
using machine::bytes::PutLe32;
namespace spt = scsi_pass_through;

// Sends SCSI commands through DeviceIoControl to a simulated machine built from this text and
// checks the bytes that come back. The fixture makes the machine anew for each test, so a changed
// mode page does not carry over. A Request keeps header, sense and data in one buffer, which Send
// passes as both input and output; after a successful call its accessors therefore read the
// results and not what was asked. Areas not yet written hold 0xEE, which shows where a reply
// stopped.
constexpr const char* kMachine = R"(
[[port]]
number = 1
driver = "var_hi"

[[port.unit]]
target = 0
vendor = "VARNELL"
product = "VD-9100W"
serial = "    VW7700412"
blocks = 131072
names = ["PhysicalDrive1"]
exceptions = { dexcpt = true, block_descriptor_length = 8 }

[[port.unit]]
target = 2
type = "cdrom"
medium = false
names = ["E:"]

[[port.unit]]
target = 3
names = ["PhysicalDrive3"]
transport_fails = [0x25]
)";

// A request laid out as the service lays it out: header, 20 bytes of sense, then data.
struct Request {
  std::vector<BYTE> buffer;
  DWORD in_size = 44;
  DWORD out_size;

  // The buffer keeps at least 512 data bytes even when out_size admits fewer, so a test can look
  // at the byte just past the allowed area. With data_length 20, out_size is 84, and buffer[84]
  // still exists and holds 0xEE.
  Request(std::vector<BYTE> cdb, DWORD data_length, BYTE direction = SCSI_IOCTL_DATA_IN)
      : buffer(64 + std::max<DWORD>(data_length, 512), 0xEE), out_size(64 + data_length) {
    // The header must start as zeros: path, target and LUN are not set here, and 0xEE in them
    // would address another unit through a port device.
    std::fill(buffer.begin(), buffer.begin() + 44, 0);
    PutLe16(buffer, spt::kLength, 44);
    buffer[spt::kCdbLength] = static_cast<BYTE>(cdb.size());
    buffer[spt::kSenseInfoLength] = 20;
    buffer[spt::kDataIn] = direction;
    PutLe32(buffer, spt::kDataTransferLength, data_length);
    PutLe32(buffer, spt::kTimeOutValue, 1000);
    // Sense takes bytes 44 to 63 and data starts at 64, so the areas touch without overlapping; an
    // overlap would be refused.
    PutLe32(buffer, spt::kDataBufferOffset, 64);
    PutLe32(buffer, spt::kSenseInfoOffset, 44);
    std::copy(cdb.begin(), cdb.end(), buffer.begin() + spt::kCdb);
  }
  BYTE status() const { return buffer[spt::kScsiStatus]; }
  DWORD transferred() const { return GetLe32(buffer, spt::kDataTransferLength); }
  BYTE sense_length() const { return buffer[spt::kSenseInfoLength]; }
  const BYTE* sense() const { return buffer.data() + 44; }
  const BYTE* data() const { return buffer.data() + 64; }
};

class PassThroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = machine::MakeMachine(kMachine, "pass_through_test.toml");
    ASSERT_TRUE(made.ok()) << made.error();
    guard_ = std::make_unique<machine::ScopedMachine>(made.value());
  }
  void TearDown() override {
    for (HANDLE handle : opened_) CloseHandle(handle);
  }
  HANDLE Open(const char* path, DWORD access = GENERIC_READ) {
    HANDLE handle = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
    opened_.push_back(handle);
    return handle;
  }
  // Success overwrites the header in place, so a Request that is sent again carries the returned
  // lengths, not the ones it was built with.
  BOOL Send(HANDLE handle, Request& request, DWORD* returned = nullptr) {
    DWORD ignored = 0;
    return DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, request.buffer.data(), request.in_size,
                           request.buffer.data(), request.out_size, returned ? returned : &ignored,
                           nullptr);
  }

  std::unique_ptr<machine::ScopedMachine> guard_;
  std::vector<HANDLE> opened_;
};

// The count moved is the smaller of the reply and the area: INQUIRY has 56 bytes to give, so 512
// bytes of room get 56 and 20 get 20. The serial page is a 4-byte header plus 13 characters,
// leading spaces included. MODE SENSE is a 4-byte header, an 8-byte block descriptor and a 12-byte
// page.
TEST_F(PassThroughTest, DataInWithTheResidualShown) {
  HANDLE disk = Open("\\\\.\\PhysicalDrive1");
  struct Case {
    const char* what;
    std::vector<BYTE> cdb;
    DWORD data_length;
    DWORD transferred;
  } cases[] = {
      {"INQUIRY", {0x12, 0, 0, 0, 0xFF, 0}, 512, 56},
      {"INQUIRY into a small area", {0x12, 0, 0, 0, 0xFF, 0}, 20, 20},
      {"serial page", {0x12, 1, 0x80, 0, 0xFF, 0}, 512, 4 + 13},
      {"READ CAPACITY", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 8},
      {"MODE SENSE", {0x1A, 0, 0x1C, 0, 0xFF, 0}, 255, 24},
      {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, 18, 18},
  };
  for (const Case& c : cases) {
    Request request(c.cdb, c.data_length);
    DWORD returned = 0;
    ASSERT_TRUE(Send(disk, request, &returned)) << c.what;
    EXPECT_EQ(request.status(), 0) << c.what;
    EXPECT_EQ(request.transferred(), c.transferred) << c.what;
    EXPECT_EQ(request.sense_length(), 0) << c.what;
    // The count runs from the start of the buffer to the end of the data, so the unused sense area
    // is included: 56 bytes of data give 120.
    EXPECT_EQ(returned, 64 + c.transferred) << c.what;
    EXPECT_EQ(request.buffer[64 + c.transferred], 0xEE)
        << c.what << ": nothing written past the data moved";
  }
  // Both values are big-endian. The first is the last block, 131072 - 1 = 0x0001FFFF, not the
  // number of blocks; the second is the block length, 0x200 = 512.
  Request capacity({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_TRUE(Send(disk, capacity));
  EXPECT_EQ(std::vector<BYTE>(capacity.data(), capacity.data() + 8),
            (std::vector<BYTE>{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
}

// The drive has no medium, so TEST UNIT READY ends in CHECK CONDITION, yet the call succeeds: a
// SCSI status is a result, not a Windows error. The unit has 18 bytes of sense, so room for 20
// returns 18 and room for 3 returns 3.
TEST_F(PassThroughTest, CheckConditionCarriesAutomaticSenseCutToTheCallersLength) {
  HANDLE cdrom = Open("\\\\.\\E:");
  struct Case {
    BYTE sense_length;
    BYTE returned_sense;
  } cases[] = {{20, 18}, {18, 18}, {14, 14}, {3, 3}, {0, 0}};
  for (const Case& c : cases) {
    Request request({0x00, 0, 0, 0, 0, 0}, 0);
    request.buffer[spt::kSenseInfoLength] = c.sense_length;
    ASSERT_TRUE(Send(cdrom, request));
    EXPECT_EQ(request.status(), 2) << "CHECK CONDITION";
    EXPECT_EQ(request.sense_length(), c.returned_sense);
    if (c.returned_sense >= 14) {
      EXPECT_EQ(request.sense()[2] & 0x0F, 2) << "NOT READY";
      EXPECT_EQ(request.sense()[12], 0x3A);
      EXPECT_EQ(request.sense()[13], 0x00);
    }
    EXPECT_EQ(request.sense()[c.returned_sense], 0xEE) << "sense stops at the caller's length";
  }
}

TEST_F(PassThroughTest, ModeSelectSendsDataFromTheInputBuffer) {
  HANDLE disk = Open("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE);
  Request sense({0x1A, 0, 0x1C, 0, 0xFF, 0}, 255);
  sense.out_size = 64 + 255;
  ASSERT_TRUE(Send(disk, sense));
  ASSERT_EQ(sense.transferred(), 24u);
  std::vector<BYTE> list(sense.data(), sense.data() + 24);
  // The mode data length is reserved in a MODE SELECT list, so the value that MODE SENSE returned
  // has to be cleared.
  list[0] = 0;
  list[12 + 2] &= ~0x08;
  list[12 + 3] = 6;
  Request select({0x15, 0x10, 0, 0, 24, 0}, 24, SCSI_IOCTL_DATA_OUT);
  std::copy(list.begin(), list.end(), select.buffer.begin() + 64);
  // The data ends at 64 + 24 = 88 and is read from the input, so in_size must reach that far; the
  // default of 44 would be refused.
  select.in_size = select.out_size = 64 + 24;
  ASSERT_TRUE(Send(disk, select));
  EXPECT_EQ(select.status(), 0);
  Request again({0x1A, 0, 0x1C, 0, 0xFF, 0}, 255);
  ASSERT_TRUE(Send(disk, again));
  EXPECT_EQ(again.data()[12 + 3], 6) << "the page as set";

  // Data to the device needs write access.
  HANDLE read_only = Open("\\\\.\\PhysicalDrive1", GENERIC_READ);
  // The header is now the one the first Send returned. Its data length must still be nonzero,
  // because write access is demanded just when there is data to send.
  EXPECT_FALSE(Send(read_only, select));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A port handle has no unit of its own, so the header's target decides, with path and LUN left at
// 0. Target 9 has no unit, which ends as a selection time-out.
TEST_F(PassThroughTest, ThroughThePortDeviceTheHeaderPicksTheUnit) {
  HANDLE port = Open("\\\\.\\Scsi1:");
  Request inquiry({0x12, 0, 0, 0, 0xFF, 0}, 512);
  inquiry.buffer[spt::kTargetId] = 2;
  ASSERT_TRUE(Send(port, inquiry));
  EXPECT_EQ(inquiry.data()[0], 0x05) << "the CD-ROM at target 2";
  Request nobody({0x12, 0, 0, 0, 0xFF, 0}, 512);
  nobody.buffer[spt::kTargetId] = 9;
  EXPECT_FALSE(Send(port, nobody));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
}

// This unit loses READ CAPACITY (0x25) alone, so the INQUIRY that follows shows that the failure
// belongs to the command and the handle stays usable.
TEST_F(PassThroughTest, ACommandLostAtTheTransportFailsTheCall) {
  HANDLE disk = Open("\\\\.\\PhysicalDrive3");
  Request capacity({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  EXPECT_FALSE(Send(disk, capacity));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
  Request inquiry({0x12, 0, 0, 0, 0xFF, 0}, 512);
  EXPECT_TRUE(Send(disk, inquiry));
}

// Each case starts from a request that would succeed and changes what its name says. The wrapping
// offset shows why the sum needs 64 bits: 0xFFFFFF00 + 512 cut to 32 bits is 256, which would pass
// the limit of 576.
TEST_F(PassThroughTest, InconsistentRequestsAreRefusedUntouched) {
  HANDLE disk = Open("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE);
  auto inquiry = [] { return Request({0x12, 0, 0, 0, 0xFF, 0}, 512); };
  struct Case {
    const char* what;
    void (*change)(Request&);
    DWORD error;
  } cases[] = {
      {"input shorter than the header", [](Request& r) { r.in_size = 43; },
       ERROR_INVALID_PARAMETER},
      {"output shorter than the header", [](Request& r) { r.out_size = 43; },
       ERROR_INVALID_PARAMETER},
      {"Length field wrong", [](Request& r) { PutLe16(r.buffer, spt::kLength, 48); },
       ERROR_INVALID_PARAMETER},
      {"CDB too long", [](Request& r) { r.buffer[spt::kCdbLength] = 17; }, ERROR_INVALID_PARAMETER},
      {"no CDB", [](Request& r) { r.buffer[spt::kCdbLength] = 0; }, ERROR_INVALID_PARAMETER},
      {"unknown direction", [](Request& r) { r.buffer[spt::kDataIn] = 3; },
       ERROR_INVALID_PARAMETER},
      {"data area past the output", [](Request& r) { r.out_size = 64 + 511; },
       ERROR_INVALID_PARAMETER},
      {"data offset inside the header",
       [](Request& r) { PutLe32(r.buffer, spt::kDataBufferOffset, 40); }, ERROR_INVALID_PARAMETER},
      {"data offset that wraps",
       [](Request& r) { PutLe32(r.buffer, spt::kDataBufferOffset, 0xFFFFFF00); },
       ERROR_INVALID_PARAMETER},
      {"sense area past the output",
       [](Request& r) { PutLe32(r.buffer, spt::kSenseInfoOffset, 64 + 500); },
       ERROR_INVALID_PARAMETER},
      {"sense area overlapping the data",
       [](Request& r) { PutLe32(r.buffer, spt::kSenseInfoOffset, 60); }, ERROR_INVALID_PARAMETER},
      {"data out past the input",
       [](Request& r) {
         r.buffer[spt::kDataIn] = SCSI_IOCTL_DATA_OUT;
         r.in_size = 64 + 100;
       },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Request request = inquiry();
    c.change(request);
    std::vector<BYTE> before = request.buffer;
    EXPECT_FALSE(Send(disk, request)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(request.buffer, before) << c.what << ": nothing written";
  }
  // A query-only handle cannot send commands.
  HANDLE query = Open("\\\\.\\PhysicalDrive1", 0);
  // The request must be well formed, since the field checks come before the access check and would
  // answer ERROR_INVALID_PARAMETER.
  Request request = inquiry();
  EXPECT_FALSE(Send(query, request));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(PassThroughTest, SeparateInputAndOutputBuffers) {
  HANDLE disk = Open("\\\\.\\PhysicalDrive1");
  Request in({0x12, 0, 0x00, 0, 0xFF, 0}, 512);
  std::vector<BYTE> out(64 + 512, 0);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, in.buffer.data(), 44, out.data(),
                              static_cast<DWORD>(out.size()), &returned, nullptr));
  EXPECT_EQ(GetLe32(out, spt::kDataTransferLength), 56u) << "the header comes back in the output";
  EXPECT_EQ(out[64 + 8], 'V');
  EXPECT_EQ(in.transferred(), 512u) << "the input is left alone";
}

}  // namespace

namespace {

// The service sends commands from its inventory thread and its worker thread at once.
TEST_F(PassThroughTest, TwoThreadsShareOneDevice) {
  // Each round opens and closes its own handle with CreateFileA directly, because Open appends to
  // opened_, a vector the two threads would then share without a lock.
  auto worker = [] {
    for (int i = 0; i < 200; ++i) {
      HANDLE disk =
          CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(disk, INVALID_HANDLE_VALUE);
      Request request({0x03, 0, 0, 0, 18, 0}, 18);
      DWORD returned = 0;
      EXPECT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, request.buffer.data(), 44,
                                  request.buffer.data(), request.out_size, &returned, nullptr));
      EXPECT_EQ(request.transferred(), 18u);
      CloseHandle(disk);
    }
  };
  std::thread one(worker);
  std::thread two(worker);
  // Both threads must be joined before the test returns, since destroying a std::thread that is
  // still joinable ends the whole process.
  one.join();
  two.join();
}

}  // namespace
