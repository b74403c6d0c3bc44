// dmisnmp: the DMI Service Layer's components as SNMP tables, served to snmpd over AgentX,
// and its events as SNMPv2 notifications; `dmisnmp mib` writes the matching MIB module.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "cli/cli.h"
#include "servicelayer/manager/manager.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"
#include "tools/dmisnmp/connection.h"
#include "tools/dmisnmp/mib_view.h"
#include "tools/dmisnmp/mib_writer.h"
#include "tools/dmisnmp/notifier.h"
#include "tools/dmisnmp/subagent.h"
#include "tools/dmisnmp/table_keeper.h"

namespace {

namespace mgr = ntorsa::manager;

// The root OID is plain text here and does not come from RootOid(), so a change of the root has to
// be made in both places.
constexpr const char* kDescription =
    "dmisnmp: an AgentX sub-agent of snmpd that serves the components of the DMI Service\n"
    "Layer (dmisl) as SNMP tables under 1.3.6.1.4.1.99999.2 and sends every event dmisl\n"
    "stores as an SNMPv2 notification through snmpd's trap sinks. `dmisnmp mib` writes the\n"
    "MIB module of what it serves.\n\n"
    "Sets are refused unless --allow-sets is given; then only MIF read-write attributes\n"
    "are writable, and snmpd's access control decides who may write (give write access\n"
    "to SNMPv3 users only).\n\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR   state directory whose dmisl.sock is used (default\n"
    "                     $XDG_STATE_HOME/ntorsa, else ~/.local/state/ntorsa)";

// Set in the signal handler and read by the agent's loop. Relaxed order is enough, as the flag
// announces no other data.
std::atomic<bool> stop_requested{false};

void OnSignal(int) { stop_requested.store(true, std::memory_order_relaxed); }

// The one --timeout-ms value reaches every session through here: the MIB command's, the view's
// connection, the keeper and the notifier.
mgr::Session::Options SessionOptions(int timeout_ms) {
  mgr::Session::Options options;
  options.timeout = std::chrono::milliseconds(timeout_ms);
  return options;
}

// Fetches the list of components, then the model of each one wanted, and writes nothing until all
// of them are there. Returns the exit status of the process.
int WriteMibCommand(const std::string& output, int only_component, int timeout_ms) {
  auto session = mgr::Session::Connect(SessionOptions(timeout_ms));
  if (!session) {
    std::fprintf(stderr, "dmisnmp: %s\n", session.error().Text().c_str());
    return 1;
  }
  std::vector<std::shared_ptr<const mgr::ComponentInfo>> models;
  auto list = (*session)->Components();
  if (!list) {
    std::fprintf(stderr, "dmisnmp: %s\n", list.error().Text().c_str());
    return 1;
  }
  for (const mgr::ComponentInfo& component : *list) {
    // Component 0 stands for "all", which is also the default of --component.
    if (only_component != 0 && component.id != only_component) continue;
    auto model = (*session)->Component(component.id, true);
    if (!model) {
      std::fprintf(stderr, "dmisnmp: component %d: %s\n", component.id,
                   model.error().Text().c_str());
      // One failed model ends the command, even if the component was merely removed after the list
      // was read, so a MIB module never silently lacks a component.
      return 1;
    }
    models.push_back(*model);
  }
  // An empty list is an error just when one component was asked for; without --component the
  // module is written with no models.
  if (only_component != 0 && models.empty()) {
    std::fprintf(stderr, "dmisnmp: no component %d is installed\n", only_component);
    return 1;
  }
  std::string text = dmisnmp::WriteMib(models);
  if (output.empty() || output == "-") {
    std::cout << text;
    return std::cout.good() ? 0 : 1;
  }
  // Whole or not at all: written beside the target, then renamed over it.
  std::string temporary = output + ".tmp";
  {
    // The enclosing block ends before the rename, so the stream's destructor has flushed and
    // closed the file by then.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.good()) {
      std::fprintf(stderr, "dmisnmp: cannot write %s\n", temporary.c_str());
      std::remove(temporary.c_str());
      return 1;
    }
  }
  // The temporary file lies in the target's own directory, hence on the same file system, which
  // rename needs. If it fails, the old target is left as it was.
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "dmisnmp: cannot write %s\n", output.c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}

// What the command line sets.
struct Settings {
  dmisnmp::SubagentOptions agent;
  int cache_ms = 5000;
  int timeout_ms = 4000;
  int keep_s = 0;
  std::string repeat = "each";
  std::string mib_output;
  int mib_component = 0;
};

// The options, and the mib subcommand.
CLI::App* AddOptions(CLI::App& app, Settings& s) {
  app.add_option("--agentx-socket,-x", s.agent.agentx_socket,
                 "snmpd's AgentX socket (default /var/agentx/master), e.g. /path/agentx.sock "
                 "or tcp:127.0.0.1:705");
  app.add_option("--ping-interval", s.agent.ping_seconds,
                 "seconds between checks that snmpd is there; after a restart of snmpd the "
                 "sub-agent registers anew")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  app.add_option("--cache-ms", s.cache_ms,
                 "how long a fetched table is served; a walk's next tables are fetched meanwhile")
      ->capture_default_str()
      ->check(CLI::Range(0, 3600000));
  app.add_option("--keep-s", s.keep_s,
                 "how long after the last request every table is kept current, fetched again "
                 "when 3/4 of --cache-ms old (0: none; tables are fetched when asked)")
      ->capture_default_str()
      ->check(CLI::Range(0, 86400));
  app.add_option("--timeout-ms", s.timeout_ms,
                 "how long one request waits for dmisl; keep it below snmpd's agentxTimeout")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600000));
  app.add_flag("--allow-sets", s.agent.sets,
               "accept sets of the attributes the MIF declares read-write");
  app.add_option("--notify-repeat", s.repeat,
                 "which events are notified: each (every event, as the service makes them: a "
                 "failing disk at every poll), once (when a row's state changes), daily (once, "
                 "and a reminder a day while it stays)")
      ->capture_default_str()
      ->check(CLI::IsMember({"each", "once", "daily"}));

  auto* mib = app.add_subcommand("mib", "write the MIB module of the installed components");
  mib->add_option("--output,-o", s.mib_output, "file to write (default: standard output)");
  mib->add_option("--component", s.mib_component, "only this component's tables");
  return mib;
}

// The sub-agent's persistent folder, inside a state directory that exists only: making one is
// dmisl's business. The folder is never taken through a link, nor from another user. False,
// said on standard error, when it cannot be made.
bool UseStateFolder(dmisnmp::SubagentOptions* agent) {
  std::error_code error;
  std::string unlocated;
  auto state = ntorsa::settings::LocateStateDirectory(&unlocated).value_or("");
  if (state.empty() || !std::filesystem::is_directory(state, error)) return true;
  // A member of the system instance's group only reads it: no folder of its own there.
  if (ntorsa::settings::SharedWithThisProcess(state) &&
      !ntorsa::settings::StateDirectoryProblem(state).empty()) {
    return true;
  }
  std::string why;
  auto folder = ntorsa::settings::MakeStateFolder(state, "snmp", 0700, &why);
  if (folder.empty()) {
    std::fprintf(stderr, "dmisnmp: %s\n", why.c_str());
    return false;
  }
  agent->persistent_directory = folder.string();
  return true;
}

int Serve(Settings& s) {
  dmisnmp::Connection connection(SessionOptions(s.timeout_ms));
  // A table younger than three quarters of --cache-ms is not fetched again ahead of a walk;
  // kept current, it is fetched again at that age, before the one served expires. With no
  // cache there is nothing to fetch ahead.
  std::optional<dmisnmp::TableKeeper> keeper;
  if (s.cache_ms > 0) {
    keeper.emplace(SessionOptions(s.timeout_ms), std::chrono::milliseconds(s.cache_ms * 3 / 4),
                   std::chrono::seconds(s.keep_s));
  }
  dmisnmp::MibView view(connection, {std::chrono::milliseconds(s.cache_ms), s.agent.sets},
                        keeper ? &*keeper : nullptr);
  view.Load();  // dmisl not there yet: the first request loads it
  std::string why;
  if (!dmisnmp::StartSubagent(s.agent, &view, &why)) {
    std::fprintf(stderr, "dmisnmp: %s\n", why.c_str());
    return 1;
  }
  dmisnmp::Notifier notifier(SessionOptions(s.timeout_ms), &view,
                             *dmisnmp::NotifyRepeatOf(s.repeat));
  notifier.Start();
  dmisnmp::WhenSubagentConnects([&] { notifier.Flush(); });
  std::fprintf(stderr, "dmisnmp: serving %s%s\n", dmisnmp::ToString(dmisnmp::RootOid()).c_str(),
               s.agent.sets ? " (sets allowed)" : "");
  dmisnmp::RunSubagent(stop_requested, {[&] { return notifier.fd(); }, [&] { notifier.Drain(); }});
  dmisnmp::WhenSubagentConnects(nullptr);
  dmisnmp::StopSubagent();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "dmisnmp");
  ntorsa::cli::AddVersion(app, "dmisnmp");
  Settings settings;
  CLI::App* mib = AddOptions(app, settings);
  if (auto status = ntorsa::cli::Parse(app, argc, argv)) return *status;
  if (*mib)
    return WriteMibCommand(settings.mib_output, settings.mib_component, settings.timeout_ms);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int stop_signal : dmisnmp::kStopSignals) {
    sigaction(stop_signal, &action, nullptr);
    sigaddset(&stopping, stop_signal);
  }
  // Before any thread starts, so that all of them inherit the mask (see RunSubagent).
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!UseStateFolder(&settings.agent)) return 1;
  return Serve(settings);
}
