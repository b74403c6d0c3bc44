// Each device model's answer to each command, as a table of cases.
#include "machine/scsi_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "machine/bytes.h"
#include "machine/machine.h"

namespace machine {
namespace {

// One description with a unit of every kind, each at its own target of port 0.
constexpr const char* kModels = R"(
[[port]]
number = 0
driver = "varmini"

[[port.unit]]
target = 0
type = "disk"
vendor = "VARNELL"
product = "VD-1080N"
revision = "2.10"
serial = "    VN123"
blocks = 131072
block_size = 512
exceptions = { dexcpt = true, mrie = 0, interval_timer = 0x10, report_count = 1 }

[[port.unit]]
target = 1
type = "removable-disk"
vendor = "VARNELL"
product = "VR-230"
blocks = 1000
medium = true

[[port.unit]]
target = 2
type = "cdrom"
vendor = "QUILLTEK"
product = "CD-3200"
medium = false

[[port.unit]]
target = 3
type = "tape"
vendor = "QUILLTEK"
product = "QT-DAT4"
serial = "QT1"

[[port.unit]]
target = 4
type = "scanner"
vendor = "QUILLTEK"
product = "QS-600"
)";

// The sense fields stay zero unless the status is 2, which lets the tables expect plain zeros for
// a command that succeeds.
struct Answer {
  std::uint8_t status = 0;
  std::uint8_t key = 0, code = 0, qualifier = 0;  // sense, when status is CHECK CONDITION
  std::vector<std::uint8_t> data;                 // the bytes transferred
};

// Sends one command and gathers the answer. The arguments choose the direction: bytes in out make
// it a write, an empty out with some room makes it a read, and a room of 0 means no data phase.
Answer Send(Unit& unit, std::vector<std::uint8_t> cdb, std::size_t room = 255,
            std::vector<std::uint8_t> out = {}) {
  std::vector<std::uint8_t> data = out.empty() ? std::vector<std::uint8_t>(room, 0xEE) : out;
  ScsiCommand command;
  command.cdb = cdb;
  command.direction =
      out.empty() ? (room ? DataDirection::kIn : DataDirection::kNone) : DataDirection::kOut;
  command.data = data;
  ScsiResult result = unit.Execute(command);
  EXPECT_TRUE(result.delivered);
  Answer answer;
  answer.status = result.status;
  if (result.status == 2) {
    EXPECT_EQ(result.sense.size(), 18u);
    answer.key = result.sense[2];
    answer.code = result.sense[12];
    answer.qualifier = result.sense[13];
  }
  if (command.direction == DataDirection::kIn) {
    // Only the transferred bytes are kept, so the 0xEE filling never counts as part of an answer
    // and data.size() is the transfer length.
    answer.data.assign(data.begin(), data.begin() + result.data_transferred);
  }
  return answer;
}

// GoogleTest builds a new fixture for each test, so SetUp makes the machine again and state
// changed by one test does not reach the next.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = MakeMachine(kModels, "models.toml");
    // ASSERT leaves SetUp here on a bad description, before value() is asked for a machine that
    // was not made.
    ASSERT_TRUE(made.ok()) << made.error();
    machine_ = made.value();
  }
  // The result of FindUnit is dereferenced unchecked, so the target must be one that kModels
  // describes, 0 to 4.
  Unit& At(std::uint8_t target) { return *machine_->FindUnit({0, 0, target, 0}); }
  std::shared_ptr<Machine> machine_;
};

const std::vector<std::uint8_t> kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
// The allocation length of 0xFF exceeds the 56 bytes of standard data, so the reply arrives whole.
const std::vector<std::uint8_t> kInquiry = {0x12, 0, 0, 0, 0xFF, 0};
const std::vector<std::uint8_t> kSerialPage = {0x12, 0x01, 0x80, 0, 0xFF, 0};
const std::vector<std::uint8_t> kReadCapacity = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The top two bits of byte 2 are zero, which asks for the current values of page 0x1C.
const std::vector<std::uint8_t> kModeSense = {0x1A, 0, 0x1C, 0, 0xFF, 0};
const std::vector<std::uint8_t> kRequestSense = {0x03, 0, 0, 0, 18, 0};
const std::vector<std::uint8_t> kWriteSix = {0x0A, 0, 0, 0, 1, 0};

TEST_F(ModelTest, EachModelAnswersEachCommand) {
  // The enumerators equal the target numbers in kModels, because At takes them as addresses.
  enum Target { kDisk = 0, kRemovable = 1, kCdRom = 2, kTape = 3, kScanner = 4 };
  struct Case {
    Target target;
    const std::vector<std::uint8_t>* cdb;
    std::uint8_t status, key, code;
    // Page sizes are written as header plus serial number: 4 + 9 for the disk, whose serial has
    // four leading spaces, and 4 + 3 for the tape.
    std::size_t data_length;  // bytes transferred
  } cases[] = {
      // TEST UNIT READY: only a removable kind without medium is not ready.
      {kDisk, &kTestUnitReady, 0, 0, 0, 0},
      {kRemovable, &kTestUnitReady, 0, 0, 0, 0},
      {kCdRom, &kTestUnitReady, 2, 2, 0x3A, 0},
      {kTape, &kTestUnitReady, 0, 0, 0, 0},
      {kScanner, &kTestUnitReady, 0, 0, 0, 0},
      // INQUIRY: 56 bytes of standard data from every kind.
      {kDisk, &kInquiry, 0, 0, 0, 56},
      {kCdRom, &kInquiry, 0, 0, 0, 56},
      {kScanner, &kInquiry, 0, 0, 0, 56},
      // The serial number page only where a serial number is described.
      {kDisk, &kSerialPage, 0, 0, 0, 4 + 9},
      {kTape, &kSerialPage, 0, 0, 0, 4 + 3},
      {kRemovable, &kSerialPage, 2, 5, 0x24, 0},
      {kScanner, &kSerialPage, 2, 5, 0x24, 0},
      // READ CAPACITY: media devices only; NOT READY without medium.
      {kDisk, &kReadCapacity, 0, 0, 0, 8},
      {kRemovable, &kReadCapacity, 0, 0, 0, 8},
      {kCdRom, &kReadCapacity, 2, 2, 0x3A, 0},
      {kTape, &kReadCapacity, 2, 5, 0x20, 0},
      {kScanner, &kReadCapacity, 2, 5, 0x20, 0},
      // MODE SENSE of page 1Ch: header, 8-byte block descriptor, 12-byte page.
      {kDisk, &kModeSense, 0, 0, 0, 24},
      {kRemovable, &kModeSense, 2, 5, 0x24, 0},
      {kTape, &kModeSense, 2, 5, 0x24, 0},
      // REQUEST SENSE: 18 bytes of NO SENSE, NOT READY without medium.
      {kDisk, &kRequestSense, 0, 0, 0, 18},
      {kScanner, &kRequestSense, 0, 0, 0, 18},
      // Anything else: ILLEGAL REQUEST, invalid operation code.
      {kDisk, &kWriteSix, 2, 5, 0x20, 0},
      {kTape, &kWriteSix, 2, 5, 0x20, 0},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same checks.
    SCOPED_TRACE("target " + std::to_string(c.target) + " op " + std::to_string((*c.cdb)[0]));
    Answer answer = Send(At(c.target), *c.cdb);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.key, c.key);
    EXPECT_EQ(answer.code, c.code);
    // No row expects a predicted failure: the disk is described with dexcpt set, so its REQUEST
    // SENSE stays at plain NO SENSE.
    EXPECT_EQ(answer.qualifier, 0);
    EXPECT_EQ(answer.data.size(), c.data_length);
  }
}

TEST_F(ModelTest, InquiryBytes) {
  struct Case {
    std::uint8_t target, byte0, byte1;
    // Vendor takes 8 characters, product 16 and revision 4. QUILLTEK fills its field, so the
    // product follows without a gap, and units described without a revision end in four spaces.
    const char* identification;  // bytes 8-35
  } cases[] = {
      {0, 0x00, 0x00, "VARNELL VD-1080N        2.10"},
      {1, 0x00, 0x80, "VARNELL VR-230              "},
      {2, 0x05, 0x80, "QUILLTEKCD-3200             "},
      {3, 0x01, 0x80, "QUILLTEKQT-DAT4             "},
      {4, 0x06, 0x00, "QUILLTEKQS-600              "},
  };
  for (const Case& c : cases) {
    Answer answer = Send(At(c.target), kInquiry);
    // The size is asserted first because the checks below index and slice up to byte 36.
    ASSERT_EQ(answer.data.size(), 56u);
    EXPECT_EQ(answer.data[0], c.byte0);
    EXPECT_EQ(answer.data[1], c.byte1);
    EXPECT_EQ(answer.data[4], 51) << "additional length";
    EXPECT_EQ(std::string(answer.data.begin() + 8, answer.data.begin() + 36), c.identification);
  }
  // The allocation length bounds the reply.
  EXPECT_EQ(Send(At(0), {0x12, 0, 0, 0, 36, 0}).data.size(), 36u);
}

TEST_F(ModelTest, SerialPageAndCapacityBytes) {
  Answer serial = Send(At(0), kSerialPage);
  // The leading spaces of the serial number are part of it: they are sent unchanged and counted in
  // the length byte, 9.
  EXPECT_EQ(serial.data, (std::vector<std::uint8_t>{0x00, 0x80, 0x00, 9, ' ', ' ', ' ', ' ', 'V',
                                                    'N', '1', '2', '3'}));
  // 131072 blocks make the last address 131071, or 0x0001FFFF, and the block size of 512 is
  // 0x0200.
  Answer capacity = Send(At(0), kReadCapacity);
  EXPECT_EQ(capacity.data,
            (std::vector<std::uint8_t>{0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
}

TEST_F(ModelTest, ModeSenseLaysOutThePage) {
  Answer answer = Send(At(0), kModeSense);
  ASSERT_EQ(answer.data.size(), 24u);
  EXPECT_EQ(answer.data[0], 23) << "mode data length";
  EXPECT_EQ(answer.data[3], 8) << "block descriptor length";
  EXPECT_EQ(bytes::GetBe(answer.data, 9, 3), 512u) << "block length in the descriptor";
  // The page follows the 4-byte header and the 8-byte descriptor, so it starts at byte 12. In the
  // expected bytes 0x08 is DEXCPT, 0x10 the last byte of the interval timer and 1 the last byte of
  // the report count.
  const std::vector<std::uint8_t> page(answer.data.begin() + 12, answer.data.end());
  EXPECT_EQ(page, (std::vector<std::uint8_t>{0x1C, 0x0A, 0x08, 0x00, 0, 0, 0, 0x10, 0, 0, 0, 1}));
  // DBD asks for no block descriptors; the changeable values show the mask.
  Answer no_descriptors = Send(At(0), {0x1A, 0x08, 0x1C, 0, 0xFF, 0});
  // Without the descriptor, the 4-byte header and the 12-byte page remain.
  EXPECT_EQ(no_descriptors.data.size(), 16u);
  // 0x5C is page 0x1C with 1 in the top two bits, which selects the changeable values. The page
  // now starts at byte 4, so its bytes 2 and 3 are found at 6 and 7.
  Answer changeable = Send(At(0), {0x1A, 0x08, 0x5C, 0, 0xFF, 0});
  ASSERT_EQ(changeable.data.size(), 16u);
  EXPECT_EQ(changeable.data[4 + 2], 0x9D);
  EXPECT_EQ(changeable.data[4 + 3], 0x0F);
}

}  // namespace
}  // namespace machine
