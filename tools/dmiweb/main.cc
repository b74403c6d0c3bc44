// dmiweb: the component over HTTP for browsers, Prometheus and Redfish-minded tools.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/cli.h"
#include "settings/state_directory.h"
#include "tools/dmiweb/event_feed.h"
#include "tools/dmiweb/event_follower.h"
#include "tools/dmiweb/server.h"
#include "tools/dmiweb/snapshot_store.h"
#include "tools/dmiweb/tokens.h"

namespace {

// Shown as the help text. AddToken's message repeats the promise that a token change is taken
// within a second, so the two must be changed together.
constexpr const char* kDescription =
    "dmiweb: the Varnell mass-storage component of the DMI Service Layer over HTTP: a\n"
    "Redfish service under /redfish/v1, Prometheus metrics at /metrics, and a page\n"
    "at / that shows controllers, ports and devices and follows the events live.\n"
    "Every request but the page's own files and the Redfish service root needs a bearer token\n"
    "(see `dmiweb token add`), or a Redfish session opened with a token as its password;\n"
    "the token file is read again within a second of a change (delete a line to withdraw a\n"
    "token and end its sessions).\n\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR   state directory whose dmisl.sock is used, and where the token\n"
    "                     file is by default (default $XDG_STATE_HOME/ntorsa, else\n"
    "                     ~/.local/state/ntorsa)";

// Returns the exit status of the process. An empty token is the sign of failure, with the reason
// in `why`.
int AddToken(const std::string& rights_text, const std::string& note,
             const std::filesystem::path& path) {
  // The command line admits only "read" and "write", so whatever is not "write" is "read" here; a
  // further word would need its own case or it would silently become read.
  dmiweb::Rights rights = rights_text == "write" ? dmiweb::Rights::kWrite : dmiweb::Rights::kRead;
  std::string why;
  std::string token = dmiweb::TokenFile::Add(path, rights, note, &why);
  if (token.empty()) {
    std::fprintf(stderr, "dmiweb: %s\n", why.c_str());
    return 1;
  }
  // The only place the token is ever shown: the file keeps its digest alone.
  std::printf("%s\n", token.c_str());
  // The explanation goes to standard error so that standard output carries the token alone and a
  // script can capture it.
  std::fprintf(stderr,
               "dmiweb: added a %s token to %s; keep it, it is not shown again; a running "
               "dmiweb takes it within a second\n",
               rights_text.c_str(), path.c_str());
  return 0;
}

// What the command line fills in. Options that need no conversion are bound straight into
// `settings`; the others are kept as typed, and main or Serve turns them into paths, rights or
// milliseconds.
struct Options {
  dmiweb::ServerSettings settings;
  // Empty means not given; main then puts the default path here before either command uses it.
  std::filesystem::path token_file;
  double refresh_seconds = 30;
  double answer_within_seconds = 0.25;
  std::size_t keep_events = 1000;
  std::string rights = "read";  // of a token to add
  std::string login_rights = "read";
  std::string note;
};

// Defines the command line into *options; returns the "token add" subcommand.
CLI::App* AddOptions(CLI::App& app, Options* options) {
  // CLI11 keeps pointers into *options and writes through them while parsing, so the struct must
  // stay in place until then. capture_default_str reads the bound member's present value, so the
  // defaults in the help follow the initial values and are not written twice.
  app.add_option("--listen", options->settings.address, "numeric address to listen on")
      ->capture_default_str();
  app.add_option("--port", options->settings.port, "TCP port; 0 picks a free one")
      ->capture_default_str();
  app.add_flag("--allow-remote", options->settings.allow_remote,
               "allow a listening address other than loopback");
  app.add_option("--host", options->settings.hosts,
                 "a name clients reach this server by (the Host header), besides its address "
                 "and, on loopback, localhost; repeatable; * for any (default on a remote "
                 "address: any)");
  app.add_option("--token-file", options->token_file,
                 "token file (default: dmiweb-tokens in the state directory)");
  app.add_option("--tls-cert", options->settings.tls_certificate,
                 "serve HTTPS with this certificate (PEM)");
  app.add_option("--tls-key", options->settings.tls_key, "the certificate's private key (PEM)");
  app.add_option("--refresh", options->refresh_seconds,
                 "walk the Service Layer at most once in this many seconds (and at once after "
                 "an event)")
      ->capture_default_str()
      ->check(CLI::Range(0.05, 86400.0));
  app.add_option("--answer-within", options->answer_within_seconds,
                 "longest a read waits for a walk that an event asked for; past it the last "
                 "picture is answered (/metrics tells its age)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 60.0));
  // At least 1, so that the feed holds an event as soon as one has been added; with 0 it would
  // drop each at once and EventFeed::Covers could not return true.
  app.add_option("--keep-events", options->keep_events,
                 "newest events kept in memory for the page and the API (older ones are read "
                 "from the Service Layer)")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  app.add_option("--threads", options->settings.threads, "threads answering requests")
      ->capture_default_str();
  app.add_option("--max-streams", options->settings.max_streams, "live event streams open at once")
      ->capture_default_str();
  app.add_option("--max-queued", options->settings.max_queued,
                 "accepted connections waiting for a thread (more are closed at once)")
      ->capture_default_str();
  app.add_flag("--log-requests", options->settings.log_requests,
               "one line per request on standard error (method, path, status)");
  app.add_option("--login-rights", options->login_rights,
                 "the most a Redfish session or Basic login may do: read, or write (read and set)")
      ->capture_default_str()
      ->check(CLI::IsMember({"read", "write"}));
  app.add_flag("--basic-auth", options->settings.basic_auth,
               "also take HTTP Basic authentication, with a token as the password");
  app.add_option("--session-timeout", options->settings.session_timeout_seconds,
                 "seconds a Redfish session may be idle before it ends")
      ->capture_default_str();
  app.add_option("--max-sessions", options->settings.max_sessions, "Redfish sessions open at once")
      ->capture_default_str();
  // A flag that switches something off: the callback ignores the count it is given, so repeating
  // the flag changes nothing, and without it the setting keeps its default.
  app.add_flag(
      "--no-storage-controllers",
      [options](std::int64_t) { options->settings.storage_controllers = false; },
      "leave out Storage's StorageControllers, deprecated in favour of Controllers");
  app.add_option("--max-subscriptions", options->settings.max_subscriptions,
                 "Redfish event subscriptions at once")
      ->capture_default_str();

  auto* token = app.add_subcommand("token", "manage the token file");
  // `dmiweb token` alone is an error, while the program itself requires no subcommand: plain
  // `dmiweb` serves.
  token->require_subcommand(1);
  CLI::App* add = token->add_subcommand("add", "make a token, keep its digest, print it once");
  add->add_option("rights", options->rights, "read, or write (read and set)")
      ->required()
      ->check(CLI::IsMember({"read", "write"}));
  add->add_option("--note", options->note, "a note kept beside the digest (who the token is for)");

  return add;
}

// Serves until SIGINT or SIGTERM.
int Serve(const Options& options, dmiweb::TokenFile& tokens) {
  const dmiweb::ServerSettings& settings = options.settings;
  std::string why;
  // Signals are taken by one thread that waits for them, so no handler runs on a thread that
  // holds a lock.
  sigset_t signals;
  // Blocked before the follower and waiter threads start, since a new thread inherits the mask.
  // With a signal left unblocked in some thread, its default action could end the process there
  // instead of sigwait taking it.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // One reader serves the walks, the control changes and the history reads, and this mutex lets
  // one of them at it at a time: a control change waits for a walk under way. The callbacks below
  // hold references to both, so both are declared before the store and the server and outlive
  // them.
  std::mutex reader_mutex;
  dmiweb::ComponentReader reader;
  // Seconds become whole milliseconds, the fraction cut off: 0.25 gives 250. The smallest refresh
  // the command line admits, 0.05, gives 50, so that interval cannot become zero.
  dmiweb::SnapshotStore store(
      [&](dmiweb::Snapshot* snapshot, dmiweb::Error* error) {
        std::lock_guard lock(reader_mutex);
        return reader.Walk(snapshot, error);
      },
      std::chrono::milliseconds(static_cast<std::int64_t>(options.refresh_seconds * 1000)),
      std::chrono::milliseconds(static_cast<std::int64_t>(options.answer_within_seconds * 1000)));
  dmiweb::EventFeed feed(options.keep_events);
  dmiweb::WebServer server(
      settings, &tokens, &store, &feed,
      [&](std::int32_t device, dmiweb::ComponentReader::Control control, std::int64_t value,
          dmiweb::Error* error) {
        std::lock_guard lock(reader_mutex);
        return reader.SetControl(device, control, value, error);
      },
      [&](std::int64_t from, std::size_t limit, std::vector<dmiweb::EventRecord>* events,
          dmiweb::Error* error) {
        std::lock_guard lock(reader_mutex);
        return reader.History(from, limit, events, error);
      });
  // Binding comes before the follower and the waiter start, so a failure can simply return with
  // neither thread to stop.
  if (!server.Bind(&why)) {
    std::fprintf(stderr, "dmiweb: %s\n", why.c_str());
    return 1;
  }
  // Only a warning: serving goes on.
  if (!dmiweb::IsLoopbackAddress(settings.address) && !server.tls()) {
    std::fprintf(stderr,
                 "dmiweb: warning: serving %s without TLS: tokens cross the network in the "
                 "clear\n",
                 settings.address.c_str());
  }
  dmiweb::Error error;
  // The first walk is tried here so that trouble is reported at startup. Failure does not end the
  // program, because the Service Layer may come up later; the follower also tries to connect again
  // every second.
  if (!store.Current(&error)) {
    std::fprintf(stderr,
                 "dmiweb: the component cannot be read yet (%s); trying again on "
                 "each request\n",
                 error.Text().c_str());
  }
  // The follower reads events over a connection of its own, not through `reader`, so waiting for
  // the next event does not hold reader_mutex. Declared after the feed and the store it points to,
  // it is destroyed before them.
  dmiweb::EventFollower follower(&feed, &store);
  follower.Start();
  // sigwait returns in this ordinary thread, so Stop may take locks here, which a signal handler
  // could not do. Either signal leads to the same stop.
  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.Stop();
  });
  bool ipv6 = settings.address.find(':') != std::string::npos;
  std::printf("dmiweb: listening on %s://%s%s%s:%d/\n", server.tls() ? "https" : "http",
              ipv6 ? "[" : "", settings.address.c_str(), ipv6 ? "]" : "", server.port());
  // Standard output is buffered in blocks when it goes to a pipe or file, so without this the line
  // could stay unseen for as long as Run lasts.
  std::fflush(stdout);
  server.Run();
  // Joins the follower thread, so no more events reach the feed or the store from here on.
  follower.Stop();
  // The waiter may still wait for a signal when the server ended on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // A std::thread destroyed while still joinable ends the process through std::terminate, and the
  // waiter uses `server` and `signals`, which live in this function.
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "dmiweb");
  ntorsa::cli::AddVersion(app, "dmiweb");
  Options options;
  CLI::App* add = AddOptions(app, &options);
  // The test is whether a status is present, not its value: a status of 0 also ends the program
  // here.
  if (auto status = ntorsa::cli::Parse(app, argc, argv)) return *status;
  ntorsa::settings::StateDirectory();
  // Adding a token and serving both pass this check, and it comes before the default token path is
  // worked out.
  if (const std::string& refusal = ntorsa::settings::StateDirectoryRefusal(); !refusal.empty()) {
    std::fprintf(stderr, "dmiweb: %s\n", refusal.c_str());
    return 1;
  }
  if (options.token_file.empty()) options.token_file = dmiweb::DefaultTokenFile();
  // True when `token add` was on the command line. It returns before the server settings are
  // checked, so those do not stand in the way of adding a token.
  if (*add) return AddToken(options.rights, options.note, options.token_file);

  options.settings.login_rights =
      options.login_rights == "write" ? dmiweb::Rights::kWrite : dmiweb::Rights::kRead;
  options.settings.version = NTORSA_VERSION;
  // Settings that cannot be served with end in the usage status, unlike the failures that return
  // 1. The check runs after login_rights and version are filled in, so it sees the settings as the
  // server will get them.
  if (std::string refusal = dmiweb::CheckSettings(options.settings); !refusal.empty()) {
    std::fprintf(stderr, "dmiweb: %s\n", refusal.c_str());
    return ntorsa::cli::kUsageError;
  }
  // Lives in main because the server keeps working with it through a pointer for as long as Serve
  // runs.
  dmiweb::TokenFile tokens;
  if (std::string why; !tokens.Load(options.token_file, &why)) {
    std::fprintf(stderr, "dmiweb: %s\n", why.c_str());
    return 1;
  }

  return Serve(options, tokens);
}
