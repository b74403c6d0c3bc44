// The service over a host's own SCSI devices sees what it sees of the simulated machine the
// devices are made of: the same `dmictl show`, value for value, and the same events. Each
// run has dmisl, the service and dmictl in a state directory of its own; the substitutes'
// clock runs 1000 times faster, so the disks come to predict their failures within seconds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "machine/testing/host_fixture.h"
#include "tests/support/process_runner.h"
#include "tests/support/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ntorsa_testing::BackgroundProgram;
using ntorsa_testing::RunProgram;
using ntorsa_testing::RunResult;

bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// What a manager saw of one run.
struct Seen {
  json show;
  std::multiset<std::string> events;  // each without its sequence number and times
  std::string logs;
};

// dmisl and one service program over one machine, until the disks that predict have done so.
Seen RunSystem(const fs::path& folder, const std::string& program, const std::string& machine,
               std::size_t predicting) {
  Seen seen;
  fs::path state = folder / "state";
  fs::create_directories(state);
  ::setenv("NTORSA_STATE_DIR", state.c_str(), 1);
  ::setenv("NTORSA_MACHINE", machine.c_str(), 1);
  ::setenv("NTORSA_CLOCK_SCALE", "1000", 1);
  ::setenv("NTORSA_DMISL_AUTOSTART", "0", 1);
  ::setenv("NTORSA_AMSLIB_SYSLOG", "0", 1);
  ::setenv("NTORSA_LOG", "off", 1);
  ::unsetenv("WIN32DMIPATH");
  auto dmictl = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {DMICTL, "--json"});
    return RunProgram(arguments, 60);
  };
  auto logs = [&] { return ReadFile(state / "dmisl.log") + ReadFile(state / "ntorsa.log"); };
  BackgroundProgram dmisl({DMISL, "--foreground"}, state / "dmisl.log");
  EXPECT_TRUE(
      WaitFor([&] { return dmictl({"components"}).exit_status == 0; }, std::chrono::seconds(30)))
      << logs();
  {
    BackgroundProgram service({program, "-debug"}, state / "ntorsa.log");
    EXPECT_TRUE(WaitFor(
        [&] {
          return dmictl({"table", "1", "15"}).exit_status == 0;
        },
        std::chrono::seconds(60)))
        << logs();
    auto predicted = [&] {
      json health = json::parse(dmictl({"health"}).out, nullptr, false);
      std::size_t count = 0;
      if (health.is_object()) {
        for (const json& device : health.value("devices", json::array())) {
          count += device.value("failure_predicted", false) ? 1 : 0;
        }
      }
      return count == predicting;
    };
    EXPECT_TRUE(WaitFor(predicted, std::chrono::seconds(120))) << logs();
    RunResult shown = dmictl({"show", "1"});
    EXPECT_EQ(shown.exit_status, 0) << shown.err;
    seen.show = json::parse(shown.out, nullptr, false);
    RunResult events = dmictl({"events", "--from", "1", "--limit", "100000"});
    std::istringstream lines(events.out);
    for (std::string line; std::getline(lines, line);) {
      json event = json::parse(line, nullptr, false);
      if (!event.is_object()) continue;
      for (const char* changing : {"sequence", "time", "time_ms"}) event.erase(changing);
      seen.events.insert(event.dump());
    }
    EXPECT_EQ(service.Stop(SIGINT, 20), 0) << logs();
  }
  dmisl.Stop(SIGTERM, 20);
  seen.logs = logs();
  return seen;
}

// The events of a run, each kind once: a disk's repeated reports come as often as it is
// polled, which depends on when the run was looked at.
std::set<std::string> Kinds(const std::multiset<std::string>& events) {
  return {events.begin(), events.end()};
}

void ExpectTheSame(const std::string& simulated_file, const std::vector<unsigned>& hosts,
                   std::size_t predicting) {
  ntorsa_testing::TemporaryDirectory folder("host-service");
  ASSERT_FALSE(folder.path().empty());
  Seen simulated = RunSystem(folder.path() / "simulated", NTORSA, simulated_file, predicting);

  fs::path root = folder.path() / "host";
  machine::testing::HostTree tree{root / "sys", root / "dev"};
  std::string host_file = (folder.path() / "host.toml").string();
  WriteFile(host_file, machine::testing::HostDescription(tree, hosts, "all"));
  ::setenv("NTORSA_TEST_SG_ROOT", root.c_str(), 1);
  ::setenv("NTORSA_TEST_SG_MODEL", simulated_file.c_str(), 1);
  Seen host = RunSystem(folder.path() / "linux", NTORSA_OVER_MODEL_SG, host_file, predicting);
  ::unsetenv("NTORSA_TEST_SG_ROOT");
  ::unsetenv("NTORSA_TEST_SG_MODEL");

  ASSERT_TRUE(simulated.show.contains("groups")) << simulated.logs;
  ASSERT_TRUE(host.show.contains("groups")) << host.logs;
  const json& expected = simulated.show["groups"];
  const json& shown = host.show["groups"];
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t g = 0; g < shown.size(); ++g) {
    EXPECT_EQ(shown[g], expected[g]) << "group " << expected[g].value("group", 0);
  }
  EXPECT_FALSE(simulated.events.empty());
  EXPECT_EQ(Kinds(host.events), Kinds(simulated.events));
}

TEST(HostServiceTest, TheDefaultMachineThroughTheHostSourceShowsTheSame) {
  ntorsa_testing::TemporaryDirectory folder("host-default");
  std::string file = (folder.path() / "default.toml").string();
  WriteFile(file, std::string(machine::DefaultMachineText()));
  // The hosts of the maker's drivers; the other driver's port is no adapter to the service.
  ExpectTheSame(file, {1, 2, 3}, 1);
}

TEST(HostServiceTest, FiveHundredTwelveDisksThroughTheHostSourceShowTheSame) {
  ntorsa_testing::TemporaryDirectory folder("host-512");
  std::string file = (folder.path() / "512.toml").string();
  WriteFile(file, machine::testing::ManyDisks(16, 32));
  ExpectTheSame(file, {}, 512);
}

}  // namespace
