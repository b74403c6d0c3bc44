// The iSCSI transport against a real target: what the pass-through carries to and from tgtd,
// one session per logical unit however often the device is opened, CHAP from a private
// file, and a target that goes away or stops answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "iscsi_fixture.h"
#include "pass_through_request.h"

namespace iscsi_test {
namespace {

using namespace std::chrono_literals;

std::string Text(const BYTE* bytes, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

PassThroughRequest Inquiry() { return PassThroughRequest({0x12, 0, 0, 0, 0xFF, 0}, 512); }
PassThroughRequest SerialPage() { return PassThroughRequest({0x12, 1, 0x80, 0, 0xFF, 0}, 512); }
PassThroughRequest TestUnitReady(DWORD timeout = 1000) {
  return PassThroughRequest({0, 0, 0, 0, 0, 0}, 0, SCSI_IOCTL_DATA_IN, timeout);
}

// Repeats a command until it goes through: the target's return is seen on the next open or
// command after it is back, not at a fixed moment.
bool SucceedsWithin(const char* path, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    PassThroughRequest inquiry = Inquiry();
    if (SendOnce(path, inquiry) && inquiry.status() == 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

using IscsiTransportTest = IscsiTest;

TEST_F(IscsiTransportTest, InquiryShowsWhatTheTargetReports) {
  static const struct {
    const char* path;
    TgtIdentity identity;
    BYTE peripheral_type;
    BYTE removable;
  } cases[] = {
      {kDiskPath, kDiskIdentity, 0x00, 0x00},
      {kCdRomPath, kCdRomIdentity, 0x05, 0x80},
      {kTapePath, kTapeIdentity, 0x01, 0x80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PassThroughRequest inquiry = Inquiry();
    ASSERT_TRUE(SendOnce(c.path, inquiry)) << GetLastError();
    ASSERT_EQ(inquiry.status(), 0);
    EXPECT_EQ(inquiry.data()[0], c.peripheral_type);
    EXPECT_EQ(inquiry.data()[1], c.removable);
    EXPECT_EQ(Text(inquiry.data() + 8, 8), c.identity.vendor);
    EXPECT_EQ(Text(inquiry.data() + 16, 16), c.identity.product);
    EXPECT_EQ(Text(inquiry.data() + 32, 4), c.identity.revision);
    // The residual shows: the target sent its additional length plus the 5 header bytes.
    EXPECT_EQ(inquiry.transferred(), inquiry.data()[4] + 5u);
    EXPECT_LT(inquiry.transferred(), 512u);
    EXPECT_EQ(inquiry.data()[inquiry.transferred()], 0xEE) << "nothing past what was moved";

    PassThroughRequest serial = SerialPage();
    ASSERT_TRUE(SendOnce(c.path, serial));
    ASSERT_EQ(serial.status(), 0);
    // This target pads the serial number on the left to a fixed width.
    std::string number = Text(serial.data() + 4, serial.data()[3]);
    EXPECT_EQ(number.substr(number.find_first_not_of(' ')), c.identity.serial);
  }
}

TEST_F(IscsiTransportTest, DiskCapacityAndItsRefusedExceptionsPage) {
  PassThroughRequest capacity({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_TRUE(SendOnce(kDiskPath, capacity));
  ASSERT_EQ(capacity.status(), 0);
  EXPECT_EQ(machine::bytes::GetBe32({capacity.data(), 8}, 0), kDiskBytes / kDiskBlockSize - 1);
  EXPECT_EQ(machine::bytes::GetBe32({capacity.data(), 8}, 4), kDiskBlockSize);

  PassThroughRequest sense({0x1A, 0, 0x1C, 0, 0xFF, 0}, 255);
  ASSERT_TRUE(SendOnce(kDiskPath, sense));
  ASSERT_EQ(sense.status(), 0);
  BYTE descriptors = sense.data()[3];
  ASSERT_GE(sense.transferred(), 4u + descriptors + 12u);
  const BYTE* page = sense.data() + 4 + descriptors;
  EXPECT_EQ(page[0] & 0x3F, 0x1C);

  // Switching reporting on: data out, refused by this target with 5/26/00.
  BYTE length = static_cast<BYTE>(4 + descriptors + 12);
  PassThroughRequest select({0x15, 0x10, 0, 0, length, 0}, length, SCSI_IOCTL_DATA_OUT);
  std::copy(sense.data(), sense.data() + length, select.data());
  select.data()[0] = 0;
  select.data()[4 + descriptors] &= 0x7F;
  select.data()[4 + descriptors + 2] &= ~0x08;
  select.data()[4 + descriptors + 3] = 6;
  ASSERT_TRUE(SendOnce(kDiskPath, select));
  ASSERT_EQ(select.status(), 2) << "CHECK CONDITION";
  EXPECT_EQ(select.sense()[0] & 0x7F, 0x70) << "fixed format";
  EXPECT_EQ(select.sense()[2] & 0x0F, 0x05);
  EXPECT_EQ(select.sense()[12], 0x26);
  EXPECT_EQ(select.sense()[13], 0x00);
}

TEST_F(IscsiTransportTest, NoMediumComesBackAsSenseCutToTheCallersLength) {
  static const struct {
    BYTE asked;
    BYTE returned;
  } cases[] = {{20, 18}, {18, 18}, {14, 14}, {3, 3}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.asked));
    PassThroughRequest ready = TestUnitReady();
    ready.buffer[scsi_pass_through::kSenseInfoLength] = c.asked;
    ASSERT_TRUE(SendOnce(kCdRomPath, ready));
    ASSERT_EQ(ready.status(), 2);
    EXPECT_EQ(ready.sense_length(), c.returned);
    if (c.returned >= 14) {
      EXPECT_EQ(ready.sense()[2] & 0x0F, 0x02) << "NOT READY";
      EXPECT_EQ(ready.sense()[12], 0x3A) << "medium not present";
    }
    EXPECT_EQ(ready.sense()[c.returned], 0xEE) << "nothing past the caller's length";
  }
  PassThroughRequest capacity({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
  ASSERT_TRUE(SendOnce(kCdRomPath, capacity));
  EXPECT_EQ(capacity.status(), 2);
  EXPECT_EQ(capacity.transferred(), 0u) << "no data with CHECK CONDITION";
}

TEST_F(IscsiTransportTest, OneSessionPerUnitHoweverOftenItIsOpened) {
  // The target's power-on UNIT ATTENTION was taken when the session was made, so the
  // service's first command is answered plainly.
  for (const char* path : {kDiskPath, kTapePath}) {
    PassThroughRequest first = TestUnitReady();
    ASSERT_TRUE(SendOnce(path, first));
    EXPECT_EQ(first.status(), 0) << path;
  }
  ASSERT_EQ(daemon_->SessionCount(), 2);

  // Two threads, as the service has, each opening and closing per command.
  auto work = [](const char* path, int* failures) {
    for (int i = 0; i < 40; ++i) {
      PassThroughRequest inquiry = Inquiry();
      if (!SendOnce(path, inquiry) || inquiry.status() != 0) ++*failures;
    }
  };
  int failures[3] = {0, 0, 0};
  std::thread a(work, kDiskPath, &failures[0]);
  std::thread b(work, kDiskPath, &failures[1]);
  std::thread c(work, kTapePath, &failures[2]);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures[0] + failures[1] + failures[2], 0);
  EXPECT_EQ(daemon_->SessionCount(), 2) << daemon_->ShowTarget();

  // A second machine naming the same unit shares its session.
  UseMachine(DescribeMachine(*daemon_));
  PassThroughRequest again = Inquiry();
  ASSERT_TRUE(SendOnce(kDiskPath, again));
  EXPECT_EQ(daemon_->SessionCount(), 2);
}

TEST_F(IscsiTransportTest, ChapCredentialsComeFromAnOwnerOnlyFile) {
  std::string good =
      "username = " + std::string(kChapUser) + "\nsecret = " + daemon_->chap_secret() + "\n";
  std::string wrong = "username = " + std::string(kChapUser) + "\nsecret = not-the-secret-1\n";
  const struct {
    const char* name;
    std::string content;
    unsigned mode;
    bool opens;
    const char* message;
  } cases[] = {
      {"good", good, 0600, true, nullptr},
      {"readable by others", good, 0644, false, "chmod 600"},
      {"wrong secret", wrong, 0600, false, "login refused"},
      {"none", "", 0, false, "login refused"},
  };
  std::string units;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    units += "[[port.unit]]\ntarget = " + std::to_string(3 + i) + "\nnames = [\"PhysicalDrive" +
             std::to_string(3 + i) + "\"]\ntransport = \"iscsi\"\n";
    units += "iscsi_url = \"" + daemon_->ChapUrl(1) + "\"\n";
    if (!cases[i].content.empty()) {
      units +=
          "iscsi_credentials = \"" +
          WriteFile(std::string("chap-") + std::to_string(i), cases[i].content, cases[i].mode) +
          "\"\n";
    }
  }
  UseMachine(DescribeMachine(*daemon_, units));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(3 + i);
    ::testing::internal::CaptureStderr();
    PassThroughRequest inquiry = Inquiry();
    BOOL sent = SendOnce(path.c_str(), inquiry);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(sent != FALSE, cases[i].opens) << said;
    if (cases[i].opens) {
      EXPECT_EQ(inquiry.status(), 0);
    } else {
      EXPECT_EQ(GetLastError(), 1167u) << "ERROR_DEVICE_NOT_CONNECTED";
    }
    if (cases[i].message) {
      EXPECT_NE(said.find(cases[i].message), std::string::npos) << said;
    }
    EXPECT_EQ(said.find(daemon_->chap_secret()), std::string::npos) << "the secret is never said";
  }
}

TEST_F(IscsiTransportTest, ATargetThatGoesAwayFailsCommandsAndIsFoundAgain) {
  ASSERT_TRUE(SucceedsWithin(kDiskPath, 10s));
  daemon_->Stop();
  // The dropped session is noticed at the open, which fails at once: no session and none to
  // make. Nothing waits for the command's 1000 seconds.
  for (int i = 0; i < 2; ++i) {
    PassThroughRequest refused = Inquiry();
    EXPECT_FALSE(SendOnce(kDiskPath, refused));
    EXPECT_EQ(GetLastError(), 1167u) << "ERROR_DEVICE_NOT_CONNECTED";
  }

  // Back again: the very next command logs in anew and goes through.
  ASSERT_EQ(daemon_->Start(), "");
  for (const char* path : {kDiskPath, kCdRomPath}) {
    PassThroughRequest inquiry = Inquiry();
    EXPECT_TRUE(SendOnce(path, inquiry)) << path << ": " << GetLastError();
    EXPECT_EQ(inquiry.status(), 0) << path;
  }
  EXPECT_EQ(daemon_->SessionCount(), 2);
}

TEST_F(IscsiTransportTest, ATargetThatStopsAnsweringTimesOutAndRecovers) {
  ASSERT_TRUE(SucceedsWithin(kDiskPath, 10s));
  daemon_->Pause();
  PassThroughRequest hung = TestUnitReady(/*timeout=*/2);
  EXPECT_FALSE(SendOnce(kDiskPath, hung));
  EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE) << "the command ran out of time";
  daemon_->Resume();
  EXPECT_TRUE(SucceedsWithin(kDiskPath, 20s));
}

// A port that takes connections and never says a word, as a target that hangs after its
// kernel accepted the connection; and a port where nobody listens.
class Listener {
 public:
  explicit Listener(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    if (listening) ::listen(fd_, 4);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(IscsiTransportTest, AnOpenNeverWaitsLongForATargetThatCannotBeReached) {
  Listener silent(true);
  Listener nobody(false);
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(nobody.port(), 0);
  auto unit = [](int target, int port) {
    return "[[port.unit]]\ntarget = " + std::to_string(target) + "\nnames = [\"PhysicalDrive" +
           std::to_string(target) + "\"]\ntransport = \"iscsi\"\niscsi_url = " +
           "\"iscsi://127.0.0.1:" + std::to_string(port) +
           "/iqn.2026-12.invalid.varnell:nowhere/0\"\n";
  };
  UseMachine(DescribeMachine(*daemon_, unit(5, silent.port()) + unit(6, nobody.port())));
  // The login to the silent port runs out of time; the open after it fails without trying
  // again; the refused one fails at once. None of them waits for the 1000-second time-out.
  for (const char* path :
       {"\\\\.\\PhysicalDrive5", "\\\\.\\PhysicalDrive5", "\\\\.\\PhysicalDrive6"}) {
    SCOPED_TRACE(path);
    PassThroughRequest inquiry = Inquiry();
    EXPECT_FALSE(SendOnce(path, inquiry));
    EXPECT_EQ(GetLastError(), 1167u) << "ERROR_DEVICE_NOT_CONNECTED";
  }
  // The units of a live target are not held up by the dead ones.
  PassThroughRequest inquiry = Inquiry();
  EXPECT_TRUE(SendOnce(kDiskPath, inquiry));
}

}  // namespace
}  // namespace iscsi_test
