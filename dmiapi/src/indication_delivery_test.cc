// Indications while dmisl is away: taken into the spool, delivered in order once it is back,
// their blocks released only then; a full spool drops the oldest, a full disk refuses. Real
// processes throughout: the probe (as the service would call DmiIndicate) and dmisl.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "dmiapi/src/indication_spool.h"
#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/client.h"
#include "tests/support/state_directory_environment.h"

namespace dmiapi {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace sl::testing;
using std::chrono::milliseconds;

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment(
        "dmiapi-spool", {{"NTORSA_DMISL_AUTOSTART", "0"}}));

class IndicationDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::getenv("NTORSA_STATE_DIR");
    for (const auto& entry : fs::directory_iterator(state_)) fs::remove_all(entry.path());
    ::unsetenv("NTORSA_INDICATION_SPOOL_MAX");
  }
  void TearDown() override {
    StopDaemon();
    if (mounted_) ::umount2(state_.c_str(), MNT_DETACH);
  }

  // The state directory on a small file system of its own (root only), so that a test can
  // fill it up and free it again.
  bool MountSmallDisk() {
    if (::geteuid() != 0) return false;
    mounted_ =
        ::mount("tmpfs", state_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") == 0;
    return mounted_;
  }

  // Writes `path` until the disk has no room left.
  static void FillDisk(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(65536, 'x');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }

  void StartDaemon() {
    daemon_ = Spawn({"dmisl"});
    for (int i = 0; i < 2000 && !fs::exists(state_ / "dmisl.sock"); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  void StopDaemon() {
    if (daemon_.pid == sl::testing::kNoChild) return;
    ::kill(daemon_.pid, SIGTERM);
    Wait(daemon_);
  }

  // The devices of the stored events, in sequence order, once there are `expected` of them
  // (or what there is after a few seconds).
  std::vector<int> StoredDevices(std::size_t expected) {
    std::vector<int> devices;
    for (int attempt = 0; attempt < 500; ++attempt) {
      std::string why;
      auto client = sl::wire::Client::Connect(state_, {}, &why);
      json reply;
      if (client &&
          client->Call({{"op", "events"}, {"limit", 100000}}, &reply, &why, milliseconds(5000))) {
        devices.clear();
        for (const json& event : reply["events"]) devices.push_back(event["row_key"]);
        if (devices.size() >= expected) break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return devices;
  }

  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  // The service's component, so that health has it to tell of.
  static void InstallComponent() {
    ToolRun installed = RunTool({"dmictl", "install", Program("../share/ntorsa/varorsa.mif")});
    ASSERT_EQ(installed.out, "installed component 1\n") << installed.err;
  }

  // What `dmictl health` says of the indications lost, as text and as JSON.
  std::pair<std::string, json> HealthLost() {
    ToolRun text = RunTool({"dmictl", "health", "1"});
    ToolRun document = RunTool({"dmictl", "--json", "health", "1"});
    std::string line;
    for (std::size_t at = text.out.find("component 1: "); at != std::string::npos;) {
      line = text.out.substr(at, text.out.find('\n', at) - at);
      break;
    }
    json parsed = json::parse(document.out, nullptr, false);
    return {line, parsed.is_object() ? parsed.value("indications_lost", json()) : json()};
  }

  fs::path state_;
  Child daemon_;
  bool mounted_ = false;
};

TEST_F(IndicationDeliveryTest, TakenWhileDmislIsDownAndReleasedOnceStored) {
  Child probe = Spawn({"indicate_probe", "4", "--wait-ms", "20000"});
  for (int device = 1; device <= 4; ++device) {
    EXPECT_EQ(ReadLine(probe), "taken " + std::to_string(device) + " 0");
  }
  // Taken means durable already: the spool holds all four before dmisl is there.
  ASSERT_GE(fs::file_size(state_ / "indications.spool"), 4 * 452u);
  StartDaemon();
  EXPECT_EQ(ReadLine(probe), "released 4");
  EXPECT_EQ(Wait(probe), 0);
  EXPECT_EQ(StoredDevices(4), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(fs::file_size(state_ / "indications.spool"), 0u);  // delivered, so emptied

  // With dmisl up, straight through and in order behind them.
  EXPECT_EQ(RunTool({"indicate_probe", "3", "--first", "5"}).out,
            "taken 5 0\ntaken 6 0\ntaken 7 0\nreleased 3\n");
  EXPECT_EQ(StoredDevices(7), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(IndicationDeliveryTest, AnEarlierRunsSpoolIsDeliveredFirst) {
  // This run ends before dmisl comes: its blocks are gone with it, its indications are not.
  ToolRun first = RunTool({"indicate_probe", "3", "--wait-ms", "0"});
  EXPECT_EQ(first.out, "taken 1 0\ntaken 2 0\ntaken 3 0\nreleased 0\n");
  StartDaemon();
  ToolRun next = RunTool({"indicate_probe", "1", "--first", "4", "--start"});
  EXPECT_EQ(next.out, "taken 4 0\nreleased 1\n") << next.err;
  EXPECT_EQ(StoredDevices(4), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(IndicationDeliveryTest, AfterADmiInvokeIndicationsGoStraightToDmislNotThroughTheSpool) {
  // As the service does: its registration comes before its first poll. With no room for a
  // single spool record, every indication taken went on the wire.
  StartDaemon();
  ToolRun run = RunTool({"indicate_probe", "64", "--start", "--file-limit", "1"});
  std::string expected;
  for (int device = 1; device <= 64; ++device)
    expected += "taken " + std::to_string(device) + " 0\n";
  EXPECT_EQ(run.out, expected + "released 64\n") << run.err;
  EXPECT_EQ(StoredDevices(64).size(), 64u);
}

TEST_F(IndicationDeliveryTest, AFullSpoolDropsTheOldestAndSaysSo) {
  ::setenv("NTORSA_INDICATION_SPOOL_MAX", "3", 1);
  ToolRun run = RunTool({"indicate_probe", "5", "--wait-ms", "200"});
  // All five taken; the two oldest were dropped, so their blocks came back at once.
  EXPECT_EQ(run.out, "taken 1 0\ntaken 2 0\ntaken 3 0\ntaken 4 0\ntaken 5 0\nreleased 2\n");
  // Said once as it begins and once with the number lost, not once per indication.
  EXPECT_EQ(Count(run.err, "the indication spool is full (3): the oldest are dropped"), 1u)
      << run.err;
  EXPECT_EQ(Count(run.err, "2 indications were lost, never stored as events"), 1u) << run.err;
  // dmisl was away when the process ended: the count waits beside the spool.
  EXPECT_TRUE(fs::exists(state_ / "indications.lost"));
  StartDaemon();
  InstallComponent();
  EXPECT_EQ(HealthLost().second, 0);
  ::unsetenv("NTORSA_INDICATION_SPOOL_MAX");
  // One more, released only once everything before it is stored; the next process tells
  // dmisl what the first lost.
  EXPECT_EQ(RunTool({"indicate_probe", "1", "--first", "9", "--start"}).out,
            "taken 9 0\nreleased 1\n");
  EXPECT_EQ(StoredDevices(4), (std::vector<int>{3, 4, 5, 9}));
  EXPECT_EQ(HealthLost(), std::make_pair(std::string("component 1: 2 indications lost, never "
                                                     "stored as events"),
                                         json(2)));
  EXPECT_FALSE(fs::exists(state_ / "indications.lost"));
  // Told once: a later process tells nothing more.
  EXPECT_EQ(RunTool({"indicate_probe", "1", "--first", "10", "--start"}).out,
            "taken 10 0\nreleased 1\n");
  EXPECT_EQ(HealthLost().second, 2);
}

TEST_F(IndicationDeliveryTest, NotTakenWhenItCannotBeStoredAnywhere) {
  // Room for two records only, and no dmisl: the third cannot be kept, and is refused.
  std::size_t record =
      SpoolRecordBytes({"0123456789abcdef-1", std::vector<std::uint8_t>(452)}).size();
  ToolRun run = RunTool(
      {"indicate_probe", "3", "--wait-ms", "0", "--file-limit", std::to_string(2 * record + 10)});
  EXPECT_EQ(run.out.substr(0, 20), "taken 1 0\ntaken 2 0\n");
  EXPECT_EQ(run.out.find("taken 3 0"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("indications are not taken"), std::string::npos) << run.err;
  // What was taken is still whole and is delivered.
  StartDaemon();
  EXPECT_EQ(RunTool({"indicate_probe", "1", "--first", "9", "--start"}).out,
            "taken 9 0\nreleased 1\n");
  EXPECT_EQ(StoredDevices(3), (std::vector<int>{1, 2, 9}));
}

TEST_F(IndicationDeliveryTest, WhatDmislCannotStoreOnAFullDiskIsSentAgainOnceThereIsRoom) {
  if (!MountSmallDisk()) GTEST_SKIP() << "needs root, to mount a small tmpfs to fill";
  StartDaemon();
  ASSERT_EQ(StoredDevices(0).size(), 0u);  // dmisl serves, its history made
  FillDisk(state_ / "filler");
  Child probe = Spawn({"indicate_probe", "64", "--start", "--wait-ms", "60000"});
  for (int device = 1; device <= 64; ++device) {
    ASSERT_EQ(ReadLine(probe), "taken " + std::to_string(device) + " 0");
  }
  // Refused by dmisl's store, and kept: said once on the library's standard error.
  Child errors;
  errors.out = probe.err;
  std::string line;
  while (!(line = ReadLine(errors)).empty() && line.find("could not store") == std::string::npos) {
  }
  ASSERT_NE(line, "") << "no word that what dmisl could not store waits to be sent again";
  EXPECT_NE(line.find("sent again"), std::string::npos) << line;

  fs::remove(state_ / "filler");
  EXPECT_EQ(ReadLine(probe), "released 64");
  EXPECT_EQ(Wait(probe), 0);
  std::vector<int> expected(64);
  for (int device = 1; device <= 64; ++device) expected[device - 1] = device;
  EXPECT_EQ(StoredDevices(64), expected);
}

// dmisl's disk full and a small limit on what waits: what is dropped at the limit and what the
// process still holds when it ends are lost, counted once each, and dmisl tells them in
// `dmictl health` for as long as it runs.
TEST_F(IndicationDeliveryTest, WhatIsLostOnAFullDiskIsCountedAndShownInHealth) {
  if (!MountSmallDisk()) GTEST_SKIP() << "needs root, to mount a small tmpfs to fill";
  StartDaemon();
  ASSERT_EQ(StoredDevices(0).size(), 0u);
  InstallComponent();
  EXPECT_EQ(HealthLost().second, 0);  // nothing lost yet, and said as 0
  FillDisk(state_ / "filler");
  ::setenv("NTORSA_INDICATION_SPOOL_MAX", "8", 1);
  // Five polls of four: the later ones meet the limit while dmisl refuses; the process ends
  // before the disk has room again, so none of the 20 is ever stored.
  ToolRun run = RunTool(
      {"indicate_probe", "4", "--bursts", "5", "--pause-ms", "300", "--start", "--wait-ms", "500"});
  ::unsetenv("NTORSA_INDICATION_SPOOL_MAX");
  for (int device = 1; device <= 20; ++device) {
    EXPECT_NE(run.out.find("taken " + std::to_string(device) + " 0\n"), std::string::npos);
  }
  EXPECT_EQ(Count(run.err, " indications were lost, never stored as events"), 1u) << run.err;
  EXPECT_NE(run.err.find("20 lost in this run"), std::string::npos) << run.err;
  // The last count goes to dmisl as the process ends; on a crowded machine dmisl may read it
  // after the probe has given up waiting for its answer, so health is asked until it agrees.
  auto [line, count] = HealthLost();
  for (int tries = 0; count != 20 && tries < 300; ++tries) {
    std::this_thread::sleep_for(milliseconds(100));
    std::tie(line, count) = HealthLost();
  }
  EXPECT_EQ(line, "component 1: 20 indications lost, never stored as events") << run.err;
  EXPECT_EQ(count, 20);

  // With room again, what comes is stored and the count stays as it was.
  fs::remove(state_ / "filler");
  EXPECT_EQ(RunTool({"indicate_probe", "2", "--first", "21", "--start"}).out,
            "taken 21 0\ntaken 22 0\nreleased 2\n");
  EXPECT_EQ(StoredDevices(2), (std::vector<int>{21, 22}));
  EXPECT_EQ(HealthLost().second, 20);
}

// dmisl killed (SIGKILL) while 512 disks predict in bursts: every block released, before or
// after the kill, is an event in the history once dmisl is back, and none is stored twice.
TEST_F(IndicationDeliveryTest, KillingDmislLosesNoReleasedIndication) {
  if (NTORSA_SANITIZED) {
    GTEST_SKIP() << "runs in the release configuration only (NTORSA_SANITIZE is set: 3,072 "
                    "indications under a sanitizer take too long for CI)";
  }
  constexpr int kDisks = 512;
  constexpr int kBursts = 6;
  StartDaemon();
  Child probe =
      Spawn({"indicate_probe", std::to_string(kDisks), "--bursts", std::to_string(kBursts),
             "--pause-ms", "50", "--each", "--wait-ms", "60000"});
  std::set<int> released;
  std::size_t releases = 0;
  bool killed = false;
  std::string line;
  while (!(line = ReadLine(probe)).empty() && line.rfind("released-device ", 0) == 0) {
    released.insert(std::stoi(line.substr(16)));
    ++releases;
    // In the middle of the second burst: some of it stored, some on the wire, some to come.
    if (!killed && releases == kDisks + kDisks / 3) {
      ::kill(daemon_.pid, SIGKILL);
      Wait(daemon_);
      killed = true;
      std::this_thread::sleep_for(milliseconds(300));
      StartDaemon();
    }
  }
  EXPECT_TRUE(killed);
  EXPECT_EQ(line, "released " + std::to_string(kDisks * kBursts));
  EXPECT_EQ(Wait(probe), 0);
  EXPECT_EQ(releases, released.size()) << "a block was released twice";

  std::vector<int> stored = StoredDevices(kDisks * kBursts);
  std::set<int> in_history(stored.begin(), stored.end());
  EXPECT_EQ(stored.size(), in_history.size()) << "an indication was stored twice";
  std::vector<int> missing;
  for (int device : released) {
    if (!in_history.count(device)) missing.push_back(device);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " released indications are not in the "
                               << "history, the first " << missing.front();
  EXPECT_EQ(released.size(), static_cast<std::size_t>(kDisks * kBursts));
}

}  // namespace
}  // namespace dmiapi
