// svcctl: starts, stops, interrogates and queries services the way the service manager does,
// lists the service database and shows the event log and the alert log.
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include "amslib/alert_log.h"
#include "cli/cli.h"
#include "commands.h"
#include "settings/state_directory.h"

namespace {

constexpr char kSettings[] = R"(
Settings (environment):
  NTORSA_STATE_DIR    the state directory that holds the service database (services.json),
                      the event log (eventlog.jsonl), the alert log of the alert library
                      (alerts.log), the services' control sockets and their standard error
                      (service-output.log). When unset: $XDG_STATE_HOME/ntorsa,
                      else ~/.local/state/ntorsa. It must belong to you and be closed to
                      others; svcctl refuses it otherwise, saying what to do.
  NTORSA_CLOCK_SCALE  how many times faster the platform's waits and sleeps run (default 1).

With --json every command writes one JSON document (schemas/svcctl-*.schema.json) carrying
"format_version"; times are ISO 8601 UTC strings, with _ms integers beside them. Every failure
writes {"format_version", "status", "status_name", "error"} on standard output (status: the
Windows error, or null) as well as its line on standard error.

Exit status: 0 on success; 1 when the operation failed (one line on standard error names what
failed, the path or service, and the Windows error text and number); 2 for a command line that
cannot be used.)";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"svcctl: control the services of the NtOrsa service manager"};
  app.footer(kSettings);
  ntorsa::cli::AddVersion(app, "svcctl");
  app.require_subcommand(1);
  app.fallthrough();
  bool json = false;
  app.add_flag("--json", json, "write results as JSON");

  std::string name;
  std::vector<std::string> args;
  bool wait = false;
  auto* start = app.add_subcommand("start", "start a service as the service manager does");
  start->add_option("name", name, "service name")->required();
  start->add_option("args", args,
                    "arguments for the service's ServiceMain (after -- when one begins with -)");
  start->add_flag("--wait", wait, "wait until the service has left the start-pending state");

  auto* stop = app.add_subcommand("stop", "send the stop control");
  stop->add_option("name", name, "service name")->required();
  stop->add_flag("--wait", wait, "wait until the service has left the stop-pending state");

  auto* interrogate = app.add_subcommand("interrogate", "ask the service for its status");
  interrogate->add_option("name", name, "service name")->required();

  auto* query = app.add_subcommand(
      "query", "the recorded status: state, controls accepted, checkpoint, wait hint, exit codes");
  query->add_option("name", name, "service name")->required();

  auto* list = app.add_subcommand("list", "every service of the database");

  std::optional<std::string> source, since;
  auto* eventlog = app.add_subcommand("eventlog", "show the event log");
  eventlog->add_option("--source", source, "only the entries of this source");
  eventlog->add_option("--since", since,
                       "only entries from this time on: @SECONDS, YYYY-MM-DD[THH:MM[:SS]] (UTC) "
                       "or an age such as 90s, 10m, 2h, 1d");

  std::string binary_path, display_name, start_type = "demand";
  auto* create = app.add_subcommand("create", "add a service to the database");
  create->add_option("name", name, "service name")->required();
  create
      ->add_option("--binary", binary_path,
                   "the program (a relative path is stored as absolute); quote it inside the "
                   "value to pass arguments after it")
      ->required();
  create->add_option("--display-name", display_name, "display name (default: the name)");
  create->add_option("--start", start_type, "auto, demand or disabled (default demand)");

  auto* remove = app.add_subcommand("delete", "delete a service (a running one when it stops)");
  remove->add_option("name", name, "service name")->required();

  auto* alerts = app.add_subcommand("alerts", "show the alerts the alert library has issued");

  std::string wrong;
  if (std::optional<int> ended = ntorsa::cli::Parse(app, argc, argv, &wrong)) {
    if (*ended != ntorsa::cli::kUsageError) return *ended;
    // CLI11 has said what is wrong; a caller that asked for JSON gets its error object too.
    bool wants_json = false;
    for (int i = 1; i < argc; ++i) wants_json |= std::strcmp(argv[i], "--json") == 0;
    std::ostringstream said;
    svcctl::Output quiet{std::cout, said, wants_json};
    return svcctl::UsageFailure(quiet, wrong + "; see svcctl --help");
  }

  svcctl::Output output{std::cout, std::cerr, json};
  if (const std::string& refusal = ntorsa::settings::StateDirectoryRefusal(); !refusal.empty()) {
    return svcctl::RefuseStateDirectory(output, refusal);
  }
  if (start->parsed()) return svcctl::Start(output, name, args, wait);
  if (stop->parsed()) return svcctl::Stop(output, name, wait);
  if (interrogate->parsed()) return svcctl::Interrogate(output, name);
  if (query->parsed()) return svcctl::Query(output, name);
  if (list->parsed()) return svcctl::List(output);
  if (eventlog->parsed()) return svcctl::ShowEventLog(output, source, since);
  if (create->parsed()) {
    return svcctl::Create(output, name, binary_path, display_name, start_type);
  }
  if (remove->parsed()) return svcctl::Delete(output, name);
  if (alerts->parsed()) return PrintAlertLog(json);
  return 2;
}
