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

// Builds the command line with CLI11, parses it once and passes the values to the one function
// that carries out the chosen subcommand; what that function returns becomes the exit status. The
// options write into local variables of main, and several subcommands share the same ones. The
// order matters: parsing comes first, then the check of the state directory, then the command, so
// help, the version and usage errors are answered even when the directory is refused.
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

// What the command line gives the commands.
struct Arguments {
  bool json = false;
  std::string name;
  std::vector<std::string> args;
  bool wait = false;
  std::optional<std::string> source, since;
  std::string binary_path, display_name, start_type = "demand";
};

struct Commands {
  CLI::App *start, *stop, *interrogate, *query, *list, *eventlog, *create, *remove, *alerts;
};

Commands AddCommands(CLI::App& app, Arguments& a) {
  Commands c{};
  c.start = app.add_subcommand("start", "start a service as the service manager does");
  c.start->add_option("name", a.name, "service name")->required();
  c.start->add_option("args", a.args,
                      "arguments for the service's ServiceMain (after -- when one begins with -)");
  c.start->add_flag("--wait", a.wait, "wait until the service has left the start-pending state");

  c.stop = app.add_subcommand("stop", "send the stop control");
  c.stop->add_option("name", a.name, "service name")->required();
  c.stop->add_flag("--wait", a.wait, "wait until the service has left the stop-pending state");

  c.interrogate = app.add_subcommand("interrogate", "ask the service for its status");
  c.interrogate->add_option("name", a.name, "service name")->required();

  c.query = app.add_subcommand(
      "query", "the recorded status: state, controls accepted, checkpoint, wait hint, exit codes");
  c.query->add_option("name", a.name, "service name")->required();

  c.list = app.add_subcommand("list", "every service of the database");

  c.eventlog = app.add_subcommand("eventlog", "show the event log");
  c.eventlog->add_option("--source", a.source, "only the entries of this source");
  c.eventlog->add_option("--since", a.since,
                         "only entries from this time on: @SECONDS, YYYY-MM-DD[THH:MM[:SS]] "
                         "(UTC) or an age such as 90s, 10m, 2h, 1d");

  c.create = app.add_subcommand("create", "add a service to the database");
  c.create->add_option("name", a.name, "service name")->required();
  c.create
      ->add_option("--binary", a.binary_path,
                   "the program (a relative path is stored as absolute); quote it inside the "
                   "value to pass arguments after it")
      ->required();
  c.create->add_option("--display-name", a.display_name, "display name (default: the name)");
  c.create->add_option("--start", a.start_type, "auto, demand or disabled (default demand)");

  c.remove = app.add_subcommand("delete", "delete a service (a running one when it stops)");
  c.remove->add_option("name", a.name, "service name")->required();

  c.alerts = app.add_subcommand("alerts", "show the alerts the alert library has issued");
  return c;
}

int Run(const Commands& c, const Arguments& a) {
  svcctl::Output output{std::cout, std::cerr, a.json};
  if (const std::string& refusal = ntorsa::settings::StateDirectoryRefusal(); !refusal.empty()) {
    return svcctl::RefuseStateDirectory(output, refusal);
  }
  if (c.start->parsed()) return svcctl::Start(output, a.name, a.args, a.wait);
  if (c.stop->parsed()) return svcctl::Stop(output, a.name, a.wait);
  if (c.interrogate->parsed()) return svcctl::Interrogate(output, a.name);
  if (c.query->parsed()) return svcctl::Query(output, a.name);
  if (c.list->parsed()) return svcctl::List(output);
  if (c.eventlog->parsed()) return svcctl::ShowEventLog(output, a.source, a.since);
  if (c.create->parsed()) {
    return svcctl::Create(output, a.name, a.binary_path, a.display_name, a.start_type);
  }
  if (c.remove->parsed()) return svcctl::Delete(output, a.name);
  if (c.alerts->parsed()) return PrintAlertLog(a.json);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"svcctl: control the services of the NtOrsa service manager"};
  app.footer(kSettings);
  ntorsa::cli::AddVersion(app, "svcctl");
  app.require_subcommand(1);
  app.fallthrough();
  Arguments arguments;
  app.add_flag("--json", arguments.json, "write results as JSON");
  Commands commands = AddCommands(app, arguments);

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
  return Run(commands, arguments);
}
