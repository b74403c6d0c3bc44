// dmialert: tells people when a disk predicts its failure. It follows the events dmisl stores
// and runs the actions of /etc/ntorsa/ntorsa.conf for each predicted failure; it also checks
// that file, sends a test alert through every action, and gives the devices the prediction
// settings the file asks for (the service starts each with its own defaults).
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/cli.h"
#include "servicelayer/manager/manager.h"
#include "settings/state_directory.h"
#include "tools/dmialert/actions.h"
#include "tools/dmialert/config.h"
#include "tools/dmictl/devices.h"

namespace {

namespace mgr = ntorsa::manager;
using dmialert::Alert;
using dmialert::Config;

// Loads one configuration file and hands it to one of four functions, whose result is the exit
// status. Watch keeps a session open and turns matching events into alerts, which pass the damper
// and then go to the actions. Test sends an alert of its own through the same actions with neither
// session nor damper, Check prints a summary, and Apply waits for devices and writes settings to
// them. Watch and Apply share ReadComponent and the stop flag, so main installs the signal
// handlers before it calls any of the four.
constexpr const char* kDescription =
    "dmialert: tells people when a disk predicts its failure. `dmialert watch` follows the\n"
    "events of the DMI Service Layer and, for each predicted failure, runs the program and\n"
    "sends the mail that the configuration file names, as often as its damping allows.\n"
    "`dmialert test` sends a test alert through every action at once, `dmialert check`\n"
    "checks the file, and `dmialert apply` gives the devices the prediction settings the\n"
    "file asks for (ntorsa.service runs it each time the service starts).\n\n"
    "The program is run directly (never through a shell) with the event in its environment:\n"
    "NTORSA_ALERT_EVENT (predicted-failure or test), NTORSA_ALERT_HOST, NTORSA_ALERT_ADDRESS,\n"
    "NTORSA_ALERT_SERIAL, NTORSA_ALERT_VENDOR, NTORSA_ALERT_PRODUCT, NTORSA_ALERT_SEVERITY,\n"
    "NTORSA_ALERT_TIME (ISO 8601 UTC), NTORSA_ALERT_DEVICE, NTORSA_ALERT_COMPONENT and\n"
    "NTORSA_ALERT_MESSAGE; values are printable ASCII, at most 256 bytes.\n\n"
    "Exit status: 0 success; 1 the file is wrong, dmisl could not be reached or an action\n"
    "failed; 2 a bad command line.\n\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR   state directory whose dmisl.sock is used (default: for root the\n"
    "                     system instance /var/lib/ntorsa when it is there, else\n"
    "                     $XDG_STATE_HOME/ntorsa, else ~/.local/state/ntorsa)";

constexpr std::int32_t kSelfMonitorWarning = 4;
constexpr const char* kPredictionControlClass = "VARNELL|Prediction Control|001";
// Attribute ids within the prediction control group. Apply writes mode as 2 or 0, monitoring as 1
// or 0, and the poll interval as the file gives it.
constexpr std::int32_t kModeAttribute = 2, kMonitoringAttribute = 3, kPollAttribute = 4;

// A signal handler may do little more than store to a lock-free atomic, so it sets this flag and
// the loops look at it between short waits.
std::atomic<bool> stopping{false};
void OnSignal(int) { stopping = true; }

std::string Host() {
  char name[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One failed action makes the status 1 even when the others succeeded. Failures go to standard
// error in either case; quiet_success drops the success lines alone, so that Watch does not print
// one per alert.
int Report(const std::vector<dmialert::Outcome>& outcomes, bool quiet_success) {
  int failed = 0;
  for (const auto& outcome : outcomes) {
    if (outcome.done) {
      if (!quiet_success) std::printf("dmialert: %s: sent\n", outcome.action.c_str());
    } else {
      ++failed;
      std::fprintf(stderr, "dmialert: %s: not sent: %s\n", outcome.action.c_str(),
                   outcome.detail.c_str());
    }
  }
  return failed == 0 ? 0 : 1;
}

// Reports the failure itself, so a caller that gets null just returns. Watch connects on its own
// instead, because it repeats the attempt and wants the message once.
std::unique_ptr<mgr::Session> Connect() {
  auto session = mgr::Session::Connect();
  if (!session) {
    std::fprintf(stderr, "dmialert: %s\n", session.error().Text().c_str());
    return nullptr;
  }
  return std::move(*session);
}

// The component's devices, and the id of its prediction control group (0: none).
struct Devices {
  std::vector<dmictl::Device> devices;
  std::int32_t control_group = 0;
};

// A component without the control class still yields its devices, with control_group 0: Watch
// needs just the identities, while WaitForDevices passes such a component over.
std::optional<Devices> ReadComponent(mgr::Session& session, std::int32_t component) {
  auto model = session.Component(component);
  if (!model) return std::nullopt;
  Devices out;
  out.devices = dmictl::ReadDevices(session, **model).devices;
  for (const mgr::GroupInfo& group : (*model)->groups) {
    if (group.class_name == kPredictionControlClass) out.control_group = group.id;
  }
  return out;
}

// LoadConfig has already accepted the file when this runs, so there is nothing left to fail and
// the status is 0. For the program and the mail, the first entry stands for the whole list.
int Check(const Config& config) {
  std::printf("dmialert: %s: ", config.path.string().c_str());
  if (config.program.empty() && config.mail.empty() && config.devices.empty()) {
    std::printf("nothing is configured\n");
    return 0;
  }
  std::printf("program %s, mail %s, damping %s, %zu device setting%s\n",
              config.program.empty() ? "none" : config.program[0].c_str(),
              config.mail.empty() ? "none" : config.mail[0].c_str(),
              dmialert::DampingName(config.damping), config.devices.size(),
              config.devices.size() == 1 ? "" : "s");
  return 0;
}

int Test(const Config& config) {
  // Device tables do not count as actions: a file that has nothing else passes Check but fails
  // here.
  if (config.program.empty() && config.mail.empty()) {
    std::fprintf(stderr, "dmialert: %s names no action: give alerts.program or alerts.mail\n",
                 config.path.string().c_str());
    return 1;
  }
  Alert alert;
  alert.test = true;
  alert.host = Host();
  alert.severity = "Information";
  alert.time_ms = NowMs();
  return Report(dmialert::RunActions(config, alert), false);
}

// The components whose devices have prediction control, once the service has found them:
// it may still be taking its inventory when its unit starts us. Empty after `wait`.
std::vector<std::pair<std::int32_t, Devices>> WaitForDevices(mgr::Session& session,
                                                             std::chrono::seconds wait) {
  // The steady clock keeps the wait at its length when the wall clock is set meanwhile, which can
  // happen early in a boot.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<std::pair<std::int32_t, Devices>> found;
    // A failed listing is treated like an empty one: the loop tries again until the deadline.
    if (auto components = session.Components()) {
      for (const mgr::ComponentInfo& component : *components) {
        // Asked afresh: the service's component may have been installed meanwhile.
        auto read = ReadComponent(session, component.id);
        if (read && read->control_group != 0 && !read->devices.empty()) {
          found.emplace_back(component.id, std::move(*read));
        }
      }
    }
    // Tested after a full pass, so a wait of 0 still asks once. The first pass that finds a
    // component ends the wait, and components that would turn up later are not waited for.
    if (!found.empty() || std::chrono::steady_clock::now() >= deadline || stopping) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int Apply(const Config& config, double wait_seconds) {
  // Without device tables there is nothing to write, so this succeeds even when the service is not
  // running.
  if (config.devices.empty()) return 0;
  auto session = Connect();
  if (!session) return 1;
  auto components =
      WaitForDevices(*session, std::chrono::seconds(static_cast<std::int64_t>(wait_seconds)));
  if (components.empty()) {
    std::fprintf(stderr,
                 "dmialert: no component has storage devices with prediction control after "
                 "%g s (is the service running?): nothing applied\n",
                 wait_seconds);
    return 1;
  }
  int failed = 0;
  std::size_t matched = 0;
  for (auto& [component_id, devices] : components) {
    const Devices* read = &devices;
    for (const dmictl::Device& device : read->devices) {
      // In the file's order: a later table overrides what "*" said.
      for (const dmialert::DeviceSettings& settings : config.devices) {
        // "*" is every device that has failure prediction; one named is asked all the same.
        const bool predicts = device.monitoring == "on" || device.monitoring == "off";
        // "*" skips a device whose monitoring reads neither "on" nor "off". A table that names the
        // device goes ahead whatever it reads, so a refusal is reported instead of the table being
        // passed over in silence.
        if (settings.address == "*" ? !predicts : settings.address != device.address) continue;
        // Counts pairs of table and device: one device met by "*" and by its own table adds 2.
        ++matched;
        // Settings the table leaves out add no entry, so the device keeps what it has. For
        // example, test_prediction = true with poll_minutes = 30 gives {2, 2} and {4, 30}.
        std::vector<std::pair<std::int32_t, std::int64_t>> sets;
        if (settings.test_prediction)
          sets.emplace_back(kModeAttribute, *settings.test_prediction ? 2 : 0);
        if (settings.monitoring)
          sets.emplace_back(kMonitoringAttribute, *settings.monitoring ? 1 : 0);
        if (settings.poll_minutes) sets.emplace_back(kPollAttribute, *settings.poll_minutes);
        for (const auto& [attribute, value] : sets) {
          auto done = session->Set(component_id, read->control_group, {std::int64_t{device.id}},
                                   attribute, value);
          // A refused setting is reported with the line of its table and the rest still go ahead;
          // the exit status then is 1.
          if (!done) {
            ++failed;
            std::fprintf(stderr, "dmialert: %s:%d: device %s, attribute %d = %lld: %s\n",
                         config.path.string().c_str(), settings.line, device.Label().c_str(),
                         attribute, static_cast<long long>(value), done.error().Text().c_str());
          }
        }
      }
    }
  }
  std::printf("dmialert: applied %zu device setting%s of %s\n", matched, matched == 1 ? "" : "s",
              config.path.string().c_str());
  return failed == 0 ? 0 : 1;
}

// Follows the events from now on; reconnects when dmisl goes away, until SIGTERM.
int Watch(const Config& config) {
  // Lives outside the reconnect loop, so losing the service does not make the watcher forget which
  // failures it has already told.
  dmialert::Damper damper(config.damping);
  const std::string host = Host();
  bool said_waiting = false;
  while (!stopping) {
    auto connected = mgr::Session::Connect();
    if (!connected) {
      if (!said_waiting) {
        std::fprintf(stderr, "dmialert: %s; trying again every 2 s\n",
                     connected.error().Text().c_str());
        said_waiting = true;
      }
      // 20 slices of 100 ms make the 2 s, so a stop signal is noticed within about one slice.
      for (int i = 0; i < 20 && !stopping; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    said_waiting = false;
    mgr::Session& session = **connected;
    if (auto subscribed = session.Subscribe(); !subscribed) {
      std::fprintf(stderr, "dmialert: %s\n", subscribed.error().Text().c_str());
      continue;
    }
    std::fprintf(stderr, "dmialert: watching %s for predicted failures\n",
                 ntorsa::settings::DescribeInstance(session.state_directory()).c_str());
    while (!stopping) {
      // The timeout bounds how long a stop signal can go unnoticed while no events come.
      auto next = session.NextEvent(std::chrono::milliseconds(500));
      if (!next) {
        std::fprintf(stderr, "dmialert: %s\n", next.error().Text().c_str());
        break;
      }
      // Success without an event means that none came in this wait; go round and look at the flag
      // again.
      if (!*next) continue;
      const mgr::Event& event = **next;
      if (event.associated_group != dmictl::kDevicesClass ||
          event.event_type != kSelfMonitorWarning) {
        continue;
      }
      Alert alert;
      alert.host = host;
      alert.component = event.component;
      alert.device = static_cast<std::int32_t>(event.row_key);
      alert.severity = event.severity_name;
      alert.time_ms = event.time_ms;
      // The device's identity, asked after the event: the event itself carries its row only.
      if (auto read = ReadComponent(session, event.component)) {
        for (const dmictl::Device& device : read->devices) {
          if (device.id != alert.device) continue;
          alert.address = device.address;
          alert.serial = device.serial;
          alert.vendor = device.vendor;
          alert.product = device.product;
        }
      }
      // Asked after the lookup, so the damper sees the device's identity as well as its row
      // number.
      if (!damper.Admit(alert)) continue;
      std::fprintf(stderr, "dmialert: device %d (%s, %s) predicts its failure: alerting\n",
                   alert.device, alert.address.c_str(), alert.serial.c_str());
      // The returned status is ignored: a failed action is printed and the watcher goes on with
      // the next event.
      Report(dmialert::RunActions(config, alert), true);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "dmialert");
  ntorsa::cli::AddVersion(app, "dmialert");
  std::string config_path = dmialert::kDefaultConfig;
  app.add_option("-c,--config", config_path, "configuration file")->capture_default_str();
  app.require_subcommand(1);
  auto* watch = app.add_subcommand("watch", "alert on every predicted failure, until stopped");
  auto* test = app.add_subcommand("test", "send a test alert through every configured action");
  auto* check = app.add_subcommand("check", "check the configuration file");
  auto* apply = app.add_subcommand("apply", "give the devices the file's prediction settings");
  double wait_seconds = 120;
  apply->add_option("--wait", wait_seconds, "seconds to wait for the service's devices")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 3600.0));
  if (auto status = ntorsa::cli::Parse(app, argc, argv)) return *status;

  // The default file may be absent (nothing configured); one that was named must be there.
  const bool named = app.get_option("--config")->count() > 0;
  std::string why;
  // Giving -c makes the file mandatory even when it names the default path, because the option's
  // presence counts and not its value.
  std::optional<Config> config = dmialert::LoadConfig(config_path, !named, &why);
  if (!config) {
    std::fprintf(stderr, "dmialert: %s\n", why.c_str());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a socket or pipe whose other end has closed now fails with an error the caller can
  // handle, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (check->parsed()) return Check(*config);
  if (test->parsed()) return Test(*config);
  if (apply->parsed()) return Apply(*config, wait_seconds);
  if (watch->parsed()) return Watch(*config);
  // Not reached in practice, since require_subcommand(1) lets the parse succeed only with a
  // subcommand.
  return 2;
}
