// The informational-exceptions commands against the machine's disk model.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ci/nt_cmds/nt_cmds.h"
#include "ci/nt_cmds/pass_through.h"
#include "tests/support/test_machine.h"
#include "windows.h"

namespace {

// Each disk stands for one case. PhysicalDrive1 has an 8-byte block descriptor and a failure to
// predict, PhysicalDrive2 has no descriptor, PhysicalDrive3 has no exceptions page, PhysicalDrive4
// refuses changes to it, PhysicalDrive5 has a descriptor one byte over the 239 that
// EditExceptionsPage accepts, and PhysicalDrive6 does not open.
constexpr char kDisks[] = R"(
[[port]]
number = 1
driver = "varmini"
[[port.unit]]
target = 0
type = "disk"
names = ["PhysicalDrive1"]
exceptions = { dexcpt = true, mrie = 0, block_descriptor_length = 8, report_count = 5 }
predict_from_sense = 1
[[port.unit]]
target = 1
type = "disk"
names = ["PhysicalDrive2"]
exceptions = { dexcpt = true, mrie = 0, block_descriptor_length = 0 }
[[port.unit]]
target = 2
type = "disk"
names = ["PhysicalDrive3"]
[[port.unit]]
target = 3
type = "disk"
names = ["PhysicalDrive4"]
exceptions = { dexcpt = true, mrie = 0, changeable = false }
[[port.unit]]
target = 4
type = "disk"
names = ["PhysicalDrive5"]
exceptions = { dexcpt = true, mrie = 0, block_descriptor_length = 240 }
[[port.unit]]
target = 5
type = "disk"
names = ["PhysicalDrive6"]
exceptions = { dexcpt = true, mrie = 0 }
vanish_after_opens = 0
)";

// Page 1Ch as the device now holds it, read with a MODE SENSE of our own.
struct Page {
  std::uint8_t flags;
  std::uint8_t mrie;
  std::uint32_t interval_timer;
  std::uint32_t report_count;
};

// Calls DeviceIoControl directly instead of going through SendPassThrough, so what the commands
// wrote is checked by a separate read. An open, transfer or status failure gives nullopt, which
// callers must assert on before using the fields.
std::optional<Page> ReadPage(const char* name) {
  const std::string path = std::string("\\\\.\\") + name;
  HANDLE device =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return std::nullopt;
  std::array<std::uint8_t, 64 + 255> request{};
  PrepareRequest(request, scsi_commands::kModeSenseExceptions, 0, 0);
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, request.data(), 44,
                                  request.data(), request.size(), &returned, nullptr);
  CloseHandle(device);
  // Byte 2 of the request holds the SCSI status, which can report a failure even when the call
  // itself succeeded.
  if (!ok || request[2] != 0) return std::nullopt;
  const std::uint8_t* data = request.data() + 64;
  // Byte 3 is the block descriptor length. With 8, the page starts at 12 and ends at 24; with 240
  // it would end at 256, past the 255 data bytes.
  if (4 + data[3] + 12 > 255) return std::nullopt;  // the page lies beyond the data
  const std::uint8_t* page = data + 4 + data[3];
  auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
  };
  return Page{page[2], page[3], be32(page + 4), be32(page + 8)};
}

// The test framework builds a new fixture for each test, so a page changed by one test is back at
// its configured values in the next.
class ExceptionsCommands : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.ok()); }
  TestMachine machine_{kDisks};
};

TEST_F(ExceptionsCommands, EnableAndDisableWriteTheReportingBytes) {
  for (const char* name : {"PhysicalDrive1", "PhysicalDrive2"}) {  // 8 and 0 block descriptors
    SCOPED_TRACE(name);
    const auto before = ReadPage(name);
    ASSERT_TRUE(before);

    ASSERT_EQ(SetExceptionReporting(name, 1), 0u);
    auto page = ReadPage(name);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->flags & 0x08, 0) << "DEXCPT clear";
    EXPECT_EQ(page->mrie, 6);
    EXPECT_EQ(page->interval_timer, 1700u);
    // PhysicalDrive1 is configured with a report count of 5, so an edit that cleared the field
    // would show here.
    EXPECT_EQ(page->report_count, before->report_count) << "sent back as read";

    ASSERT_EQ(SetExceptionReporting(name, 0), 0u);
    page = ReadPage(name);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->flags & 0x08, 0x08) << "DEXCPT set";
    EXPECT_EQ(page->mrie, 0);
    EXPECT_EQ(page->interval_timer, 1700u);
  }
}

// Code 6 means the page could not be read or edited, while 5 covers both a failed open and a
// refused MODE SELECT. The probe only reads, which is why PhysicalDrive4 passes it and fails only
// on the enable.
TEST_F(ExceptionsCommands, ResultsOfEachFailure) {
  const struct {
    const char* name;
    const char* device;
    std::uint32_t probe, enable;
  } cases[] = {
      {"page supported", "PhysicalDrive1", 0, 0},
      {"no page 1Ch: CHECK CONDITION", "PhysicalDrive3", 6, 6},
      {"page not changeable: MODE SELECT refused", "PhysicalDrive4", 0, 5},
      {"does not open", "PhysicalDrive6", 5, 5},
      {"no such device", "PhysicalDrive9", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeExceptionsPage(c.device), c.probe);
    EXPECT_EQ(SetExceptionReporting(c.device, 1), c.enable);
  }
}

TEST_F(ExceptionsCommands, ABlockDescriptorTooLongForThePageIsRefused) {
  // The page would begin past the data MODE SENSE(6) can return: no MODE SELECT is built.
  EXPECT_EQ(ProbeExceptionsPage("PhysicalDrive5"), 0u);
  // The result is 6 and not 5 because the edit gives up before anything is sent to the device.
  EXPECT_EQ(SetExceptionReporting("PhysicalDrive5", 1), 6u);
  EXPECT_EQ(SetExceptionReporting("PhysicalDrive5", 0), 6u);
}

TEST_F(ExceptionsCommands, RequestSenseAnswersThreeBytes) {
  // The 0xAA filling makes a byte that was never written differ from a genuine zero answer.
  std::uint8_t answer[3] = {0xAA, 0xAA, 0xAA};
  ASSERT_EQ(RequestSense("PhysicalDrive1", answer), 0u);
  EXPECT_EQ(answer[1], 0x00) << "nothing predicted while reporting is off";

  ASSERT_EQ(SetExceptionReporting("PhysicalDrive1", 1), 0u);
  ASSERT_EQ(RequestSense("PhysicalDrive1", answer), 0u);
  EXPECT_EQ(answer[0], 0x00);
  // 5Dh is the additional sense code for a predicted failure; it appears only once reporting has
  // been enabled.
  EXPECT_EQ(answer[1], 0x5D);
  EXPECT_EQ(answer[2], 0x00);

  // A failed open returns before the sense data is decoded, so the caller's buffer keeps its
  // contents.
  std::uint8_t untouched[3] = {1, 2, 3};
  EXPECT_EQ(RequestSense("PhysicalDrive6", untouched), 5u);
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[2], 3);
}

// The device-entry forms look the name up in the table.
class ExceptionsByEntry : public ExceptionsCommands {
 protected:
  // The table holds a plain pointer to the entry that adapter_ owns. Device numbers follow the
  // order of the names: 0 is PhysicalDrive1, 1 is PhysicalDrive3, 2 is PhysicalDrive4 and 3 is
  // PhysicalDrive6.
  void SetUp() override {
    ExceptionsCommands::SetUp();
    adapter_ = std::make_unique<AdapterEntry>();
    table_.NumberOfAdapters = 1;
    table_.AdapterTree[0] = adapter_.get();
    for (const char* name :
         {"PhysicalDrive1", "PhysicalDrive3", "PhysicalDrive4", "PhysicalDrive6"}) {
      std::strcpy(adapter_->DeviceTable[adapter_->NumberOfDevices++].DeviceName, name);
    }
  }
  std::unique_ptr<AdapterEntry> adapter_;
  SCSITable table_{};
};

TEST_F(ExceptionsByEntry, SupportTestLeavesReportingOff) {
  EXPECT_EQ(SupportTest(&table_, 0, 0), 0u);
  const auto page = ReadPage("PhysicalDrive1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->flags & 0x08, 0x08);
  EXPECT_EQ(page->mrie, 0);

  EXPECT_EQ(SupportTest(&table_, 0, 1), 3u);  // no page
  EXPECT_EQ(SupportTest(&table_, 0, 2), 3u);  // not changeable
  EXPECT_EQ(SupportTest(&table_, 0, 3), 3u);  // does not open
}

TEST_F(ExceptionsByEntry, SetPredictionAndRequestDeviceSense) {
  // Prediction has to be on before the sense request, or the answer would carry no 5Dh.
  EXPECT_EQ(SetPrediction(&table_, 0, 0, 1), 0u);
  std::uint8_t answer[3] = {};
  ASSERT_EQ(RequestDeviceSense(&table_, 0, 0, answer), 0u);
  EXPECT_EQ(answer[1], 0x5D);
  EXPECT_EQ(SetPrediction(&table_, 0, 1, 1), 6u);
  EXPECT_EQ(SetPrediction(&table_, 0, 2, 1), 5u);
  EXPECT_EQ(RequestDeviceSense(&table_, 0, 3, answer), 5u);
}

}  // namespace
