// The service inventories and watches tgtd's logical units over iSCSI; dmictl shows what the
// target itself reports, and the service rides out a target that goes away.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "service_fixture.h"

namespace iscsi_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Device Type values of group 5, and its Removable and Media State values.
constexpr int kHardDisk = 3;
constexpr int kCdRom = 6;
constexpr int kTape = 9;
constexpr int kFixedMedium = 0;
constexpr int kRemovableMedium = 1;
constexpr int kNoMedium = 0;
constexpr int kMediumLoaded = 1;
constexpr int kMonitoringNotSupported = 3;

std::string Trimmed(const json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : "";
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Reads the inventory again until the condition holds: the service sees the target's state
// on the next request that asks the device, not at a fixed moment.
bool ShowsWithin(const std::function<Groups()>& show, const std::function<bool(Groups&)>& condition,
                 std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    auto groups = show();
    if (condition(groups)) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

bool MediaAre(Groups& groups, int cdrom, int tape) {
  return DeviceRow(groups[5], kCdRom)[12] == cdrom && DeviceRow(groups[5], kTape)[12] == tape;
}

TEST_F(IscsiServiceTest, InventoryShowsWhatTheTargetReports) {
  auto groups = Show();
  ASSERT_EQ(groups[5].size(), 3u);
  static const struct {
    int type;
    TgtIdentity identity;
    int removable;
    int media;
    json block_size;
    json capacity;
  } cases[] = {
      {kHardDisk, kDiskIdentity, kFixedMedium, kMediumLoaded, kDiskBlockSize, kDiskBytes},
      {kCdRom, kCdRomIdentity, kRemovableMedium, kNoMedium, 0, 0},
      {kTape, kTapeIdentity, kRemovableMedium, kMediumLoaded, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto device = DeviceRow(groups[5], c.type);
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(device[5], std::string(c.identity.vendor) + ", " + c.identity.product + ", " +
                             c.identity.serial);
    EXPECT_EQ(device[4], 4) << "serial number reported";
    EXPECT_EQ(device[7], c.block_size);
    EXPECT_EQ(device[8], c.capacity);
    EXPECT_EQ(device[11], c.removable);
    EXPECT_EQ(device[12], c.media);

    // The storage unit of the device: maker, product and serial number as INQUIRY gave them.
    int unit_index = device[15].get<int>();
    ASSERT_GE(unit_index, 1);
    ASSERT_LE(static_cast<std::size_t>(unit_index), groups[4].size());
    auto& unit = groups[4][unit_index - 1];
    EXPECT_EQ(Trimmed(unit[4]), c.identity.vendor);
    EXPECT_EQ(Trimmed(unit[5]), c.identity.product);
    EXPECT_EQ(Trimmed(unit[7]), c.identity.serial);
  }
  // This target refuses to switch failure prediction on (MODE SELECT of page 1Ch is answered
  // 5/26/00), so no device is monitored.
  ASSERT_EQ(groups[15].size(), 3u);
  for (auto& control : groups[15]) EXPECT_EQ(control[3], kMonitoringNotSupported);
  EXPECT_EQ(daemon_->SessionCount(), 3) << "one session per logical unit";
}

TEST_F(IscsiServiceTest, ATargetThatGoesAwayLeavesTheInventoryAnswering) {
  auto show = [&] { return Show(); };
  ASSERT_TRUE(ShowsWithin(
      show, [](Groups& g) { return MediaAre(g, kNoMedium, kMediumLoaded); }, 10s));
  daemon_->Stop();
  // dmictl still answers; the removable devices cannot be asked and show no medium, and the
  // disk keeps the inventory taken at start.
  auto groups = Show();
  EXPECT_TRUE(MediaAre(groups, kNoMedium, kNoMedium));
  EXPECT_EQ(DeviceRow(groups[5], kHardDisk)[8], kDiskBytes);
  EXPECT_EQ(groups[15].size(), 3u);

  // Back again: the next request that asks the tape finds its medium.
  ASSERT_EQ(daemon_->Start(), "");
  groups = Show();
  EXPECT_TRUE(MediaAre(groups, kNoMedium, kMediumLoaded)) << Log("ntorsa.log");
}

TEST_F(IscsiServiceTest, ATargetThatStopsAnsweringHoldsNothingUp) {
  auto show = [&] { return Show(); };
  ASSERT_TRUE(ShowsWithin(
      show, [](Groups& g) { return MediaAre(g, kNoMedium, kMediumLoaded); }, 10s));
  daemon_->Pause();
  // Each command that reaches the silent target ends at its time-out, so dmictl answers.
  auto groups = Show();
  EXPECT_TRUE(MediaAre(groups, kNoMedium, kNoMedium));
  daemon_->Resume();
  EXPECT_TRUE(ShowsWithin(
      show, [](Groups& g) { return MediaAre(g, kNoMedium, kMediumLoaded); }, 30s))
      << Log("ntorsa.log");
}

}  // namespace
}  // namespace iscsi_test
