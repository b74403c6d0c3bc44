// dmisl: the DMI Service Layer daemon of this machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "logging/log.h"
#include "servicelayer/dmisl/server.h"
#include "servicelayer/dmisl/windows_path.h"
#include "servicelayer/store/component_db.h"
#include "servicelayer/store/event_history.h"
#include "servicelayer/wire/socket.h"
#include "settings/state_directory.h"
#include "settings/state_file.h"

namespace {

namespace fs = std::filesystem;

// The help text that ParseCommandLine gives to CLI11. The defaults quoted here (300, 60 and 1000)
// repeat those in Settings and in the option texts, so a change to one must reach all of them.
constexpr const char* kDescription =
    "dmisl: the DMI Service Layer. Keeps the component database and the event history, "
    "registers component instrumentations and routes managers' requests to them over a "
    "socket that only this user and root may use (for the system instance /var/lib/ntorsa, "
    "also the members of its group).\n\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR    state directory: components.db, events.db, dmisl.sock, dmisl.pid,\n"
    "                      drives/ (default $XDG_STATE_HOME/ntorsa, else ~/.local/state/ntorsa)\n"
    "  NTORSA_CI_TIMEOUT   seconds a request may wait for its instrumentation (default 300)\n"
    "  NTORSA_DMISL_MAX_CONNECTIONS  connections served at once (default 1000, fewer when\n"
    "                      the limit on open files allows fewer)\n"
    "  NTORSA_DMISL_IDLE_TIMEOUT     seconds after which an idle connection may be closed to\n"
    "                      make room for a new one at that limit (default 60)\n"
    "  NTORSA_MACHINE      machine description whose drive map resolves MIF paths\n"
    "  NTORSA_LOG          where records go: journal, syslog, stderr or off (default: the\n"
    "                      journal when it runs, else syslog)\n"
    "  NOTIFY_SOCKET       set by systemd: readiness is reported there once the socket listens\n"
    "  NTORSA_DMISL_AUTOSTART, NTORSA_CLOCK_SCALE: read by the client library, not here\n\n"
    "Exit status: 0 after a clean stop (SIGTERM or SIGINT); 1 when it cannot start (another\n"
    "dmisl serves the state directory, a database or the socket cannot be used: the reason on\n"
    "standard error and in the log); 2 for a bad command line.";

// Completes a message that begins with the refused text, for the environment and the options
// alike. Its bounds are the ones TimeoutSeconds checks.
constexpr const char* kTimeoutRule = "is not a number of seconds from 0.001 to 1000000000";

// Decimal digits with an optional fraction and exponent, nothing else (no sign, no blanks, no
// hexadecimal, no "inf" or "nan"), in the range the daemon can wait.
std::optional<double> TimeoutSeconds(const std::string& text) {
  // strtod alone would skip leading blanks and take a sign, so the first character must be a
  // digit: "0.5" passes, ".5" and "-1" do not.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      text.find_first_not_of("0123456789.eE+-") != std::string::npos ||
      text.find_first_of("xX") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // The character check still lets "1.2.3" through; strtod stops at the second point, so *end is
  // not the terminator. "1e999" is read to its end but gives infinity.
  if (*end != '\0' || !std::isfinite(seconds) || seconds < 0.001 || seconds > 1e9) {
    return std::nullopt;
  }
  return seconds;
}

// A start-up failure: on standard error for whoever started us, and in the system log.
int FailStart(const std::string& cause) {
  // Until ReleaseWaitingParent redirects it, a detached child still has the starter's standard
  // error, so its failures are seen there too.
  ntorsa::log::ReportError("dmisl: " + cause, {{"EXIT_STATUS", "1"}});
  // Returned so that a caller can report and leave main in one statement; LockPidFile ignores it
  // and returns its own -1.
  return 1;
}

// Carries a stop signal from OnSignal to the server: the handler writes to [1], and Run is given
// [0].
int stop_pipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls are allowed; write is one, logging or
// allocating is not. The byte's value carries nothing.
void OnSignal(int) {
  char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(stop_pipe[1], &byte, 1);
}

// The MIF is installed with the programs; the drive c: of the machine gets its copy once.
void ProvideMif() {
  // Nothing here stops the start: without a target path the function just returns, and a failed
  // copy is only a warning.
  auto target = sl::dmisl::ResolveClientPath("c:\\dmi\\varnell\\varorsa.mif");
  if (!target) return;
  std::error_code error;
  // A file already there is left as it is, even when the installed MIF differs from it.
  if (fs::exists(*target, error)) return;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) return;
  // Found relative to the running program: /opt/x/bin/dmisl leads to
  // /opt/x/share/ntorsa/varorsa.mif.
  fs::path source = self.parent_path().parent_path() / "share" / "ntorsa" / "varorsa.mif";
  if (!fs::exists(source, error)) {
    ntorsa::log::ReportWarning(
        "dmisl: no installed MIF at " + source.string() + " to copy to " + target->string(),
        {{"PATH", target->string()}});
    return;
  }
  fs::create_directories(target->parent_path(), error);
  // Copied beside the target and then renamed, so a copy that breaks off never stands under the
  // final name. The exists check above would otherwise keep such a piece at every later start.
  fs::path temporary = target->string() + ".tmp";
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(temporary, *target, error);
  if (error) {
    fs::remove(temporary, error);
    ntorsa::log::ReportWarning("dmisl: cannot copy the MIF to " + target->string(),
                               {{"PATH", target->string()}});
  }
}

// Held for the daemon's life: a second dmisl on the same state directory stops here.
int LockPidFile(const fs::path& path) {
  // The returned descriptor carries the lock and must stay open; closing it would let a second
  // daemon in. A flock belongs to the open file, which a forked child shares, so the lock outlives
  // the waiting parent.
  std::string why;
  int fd = ntorsa::settings::OpenStateFile(path, O_RDWR | O_CREAT, 0600, &why);
  if (fd < 0) {
    FailStart(why);
    return -1;
  }
  // The lock decides, not the file's presence: the kernel drops it when its holder dies, so a pid
  // file left by a crash does not block a start. LOCK_NB makes a second daemon fail at once
  // instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    // One byte less than the buffer, so the text stays terminated. The holder writes its pid only
    // once it listens; before that the file may be empty and the message says "unknown".
    [[maybe_unused]] ssize_t got = ::pread(fd, pid, sizeof pid - 1, 0);
    FailStart(std::string("another dmisl (pid ") + (pid[0] ? std::strtok(pid, "\n") : "unknown") +
              ") already serves " + path.parent_path().string());
    ::close(fd);
    return -1;
  }
  return fd;
}

// Must run after the fork, so that getpid names the process that serves. A failure is only a
// warning, because the lock and not the number keeps others out.
void WritePid(int fd) {
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter pid would leave the end of a longer one behind: "99" written over
  // "12345" would be followed by "45".
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    ntorsa::log::ReportWarning(std::string("dmisl: cannot write the pid file: ") +
                               std::strerror(errno));
  }
}

constexpr const char* kConnectionsRule = "is not a number of connections from 1 to 1000000";

std::optional<std::size_t> ConnectionCount(const std::string& text) {
  // Seven characters are enough for 1000000 and keep stoul from ever overflowing. "9999999" passes
  // here and is refused by the range check below; "0000010" counts as 10.
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::size_t count = std::stoul(text);
  if (count < 1 || count > 1000000) return std::nullopt;
  return count;
}

// Starts with the defaults; ParseCommandLine overwrites them from the environment first and from
// the options after that.
struct Settings {
  double ci_timeout_seconds = 300;
  double idle_timeout_seconds = 60;
  std::size_t max_connections = 1000;
};

// The command line and the environment's settings; an exit status when the daemon is not to
// start.
std::optional<int> ParseCommandLine(int argc, char** argv, bool* daemon, Settings* settings) {
  // The environment is read before the options are parsed, so an option wins over its variable. A
  // malformed variable still ends the run with a usage error, even when an option would have
  // replaced it.
  CLI::App app(kDescription, "dmisl");
  struct Variable {
    const char* name;
    double* seconds;
  };
  for (Variable variable :
       {Variable{"NTORSA_CI_TIMEOUT", &settings->ci_timeout_seconds},
        Variable{"NTORSA_DMISL_IDLE_TIMEOUT", &settings->idle_timeout_seconds}}) {
    const char* value = std::getenv(variable.name);
    // A variable set to nothing counts as unset and keeps the default.
    if (value == nullptr || !*value) continue;
    auto seconds = TimeoutSeconds(value);
    if (!seconds) {
      std::fprintf(stderr, "dmisl: %s=%s %s\n", variable.name, value, kTimeoutRule);
      return ntorsa::cli::kUsageError;
    }
    *variable.seconds = *seconds;
  }
  if (const char* value = std::getenv("NTORSA_DMISL_MAX_CONNECTIONS"); value != nullptr && *value) {
    auto count = ConnectionCount(value);
    if (!count) {
      std::fprintf(stderr, "dmisl: NTORSA_DMISL_MAX_CONNECTIONS=%s %s\n", value, kConnectionsRule);
      return ntorsa::cli::kUsageError;
    }
    settings->max_connections = *count;
  }
  double* timeout_seconds = &settings->ci_timeout_seconds;
  bool foreground = false;
  app.add_flag("--foreground", foreground, "stay in the foreground (the default)");
  app.add_flag("--daemon", *daemon, "detach once the socket is ready");
  app.add_option_function<std::string>(
         "--ci-timeout",
         [&](const std::string& text) {
           auto seconds = TimeoutSeconds(text);
           // Thrown because the callback runs inside CLI11's parsing and has no result to return;
           // ValidationError is how CLI11 learns that a value is bad.
           if (!seconds) throw CLI::ValidationError("--ci-timeout", text + " " + kTimeoutRule);
           *timeout_seconds = *seconds;
         },
         "seconds a manager's request may wait for its instrumentation "
         "(NTORSA_CI_TIMEOUT; default 300)")
      ->type_name("SECONDS");
  app.add_option_function<std::string>(
         "--max-connections",
         [&](const std::string& text) {
           auto count = ConnectionCount(text);
           if (!count)
             throw CLI::ValidationError("--max-connections", text + " " + kConnectionsRule);
           settings->max_connections = *count;
         },
         "connections served at once; fewer when the limit on open files allows fewer "
         "(NTORSA_DMISL_MAX_CONNECTIONS; default 1000)")
      ->type_name("N");
  app.add_option_function<std::string>(
         "--idle-timeout",
         [&](const std::string& text) {
           auto seconds = TimeoutSeconds(text);
           if (!seconds) throw CLI::ValidationError("--idle-timeout", text + " " + kTimeoutRule);
           settings->idle_timeout_seconds = *seconds;
         },
         "seconds after which a connection that holds nothing may be closed to make room for "
         "a new one at the limit (NTORSA_DMISL_IDLE_TIMEOUT; default 60)")
      ->type_name("SECONDS");
  ntorsa::cli::AddVersion(app, "dmisl");
  if (auto status = ntorsa::cli::Parse(app, argc, argv)) return status;
  // This check is the only use of --foreground: staying in the foreground is what happens without
  // --daemon anyway.
  if (*daemon && foreground) {
    std::fprintf(stderr, "dmisl: --daemon and --foreground exclude each other\n");
    return ntorsa::cli::kUsageError;
  }
  // A detached dmisl is nobody's unit: what it starts must not report to ours either.
  if (*daemon) ::unsetenv("NOTIFY_SOCKET");
  return std::nullopt;
}

// Forks; the parent waits for the child to report that it serves and never returns. The
// child returns nothing, or the exit status of a failed fork.
std::optional<int> DetachWaitingParent(int ready_pipe[2]) {
  // Close-on-exec, so that no program started later keeps the write end open and holds back the
  // end of file the parent relies on.
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) {
    return FailStart(std::string("pipe: ") + std::strerror(errno));
  }
  // The child is not a process group leader after the fork, which setsid below requires; its new
  // session has no controlling terminal.
  pid_t child = ::fork();
  if (child < 0) return FailStart(std::string("fork: ") + std::strerror(errno));
  if (child > 0) {
    ::close(ready_pipe[1]);
    // The parent has closed its own write end, so read returns either the child's byte or, once
    // the child has ended without sending it, 0.
    char byte = 0;
    ssize_t got;
    do {
      got = ::read(ready_pipe[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    // _exit and not exit: the parent must not run exit handlers or flush stdio buffers that the
    // child holds copies of.
    if (got == 1) ::_exit(0);
    // No byte came, so the child's own status is passed on. A child killed by a signal, or one
    // that ended with 0 without serving, is turned into 1, so the starter never sees success.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
  }
  ::close(ready_pipe[0]);
  ::setsid();
  return std::nullopt;
}

// Serving: the parent may go, and what we say from now on goes to the system log.
void ReleaseWaitingParent(int ready_fd) {
  // The standard descriptors are replaced before the byte is sent, so once the parent is gone the
  // daemon no longer holds the starter's terminal or pipes through them.
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // When a standard descriptor was closed at the start, open may return 0, 1 or 2 itself;
    // closing that would undo the redirection.
    if (null > 2) ::close(null);
  }
  // The parent checks only that one byte arrived, not its value.
  char byte = 1;
  [[maybe_unused]] ssize_t written = ::write(ready_fd, &byte, 1);
  ::close(ready_fd);
}

}  // namespace

// The order of the start matters: settings, state directory, lock, fork, databases, socket, pid
// file, release of the parent, signal handlers, then the serving loop. Each failure before the
// release reaches the starter as an exit status.
int main(int argc, char** argv) {
  bool daemon = false;
  Settings settings;
  if (auto status = ParseCommandLine(argc, argv, &daemon, &settings)) return *status;

  fs::path state = ntorsa::settings::StateDirectory();
  if (const std::string& refusal = ntorsa::settings::StateDirectoryRefusal(); !refusal.empty()) {
    return FailStart(refusal);
  }
  // Taken before the fork and before a database is opened, so a second daemon leaves without
  // touching the databases. It is never closed here; the end of the process releases it.
  int lock = LockPidFile(sl::wire::PidFilePath(state));
  if (lock < 0) return 1;

  // A daemon forks before anything starts a thread (the history writer's would not survive
  // the fork) or opens a database; the parent stays until the child serves, so that whoever
  // started us can connect at once, and ends with the child's status when it could not.
  int ready_pipe[2] = {-1, -1};
  if (daemon) {
    if (auto status = DetachWaitingParent(ready_pipe)) return *status;
  }

  auto components = sl::ComponentDb::Open(state / "components.db");
  if (!components) return FailStart(components.error().ToString());
  auto events = sl::EventHistory::Open(state / "events.db");
  if (!events) return FailStart(events.error().ToString());
  // Comes after the lock, so no other daemon of this state directory writes the same temporary
  // file.
  ProvideMif();
  // What a restarted daemon serves again: the components installed before.
  if (auto installed = (*components)->List()) {
    for (const sl::ComponentSummary& component : *installed) {
      ntorsa::log::Info("dmisl: component " + std::to_string(component.id) + " \"" +
                            component.name + "\" installed from " + component.source,
                        {{"COMPONENT", std::to_string(component.id)}, {"NAME", component.name}});
    }
  }

  sl::dmisl::ServerOptions options;
  options.socket_path = sl::wire::SocketPath(state);
  // Adds a half to round to the nearest millisecond: 0.0026 s gives 2.6 + 0.5 = 3.1 and so 3 ms.
  // The smallest accepted value, 0.001 s, gives 1 ms and never 0; the largest, 1e9 s, gives 1e12
  // ms, which fits.
  auto milliseconds = [](double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0 + 0.5));
  };
  options.ci_timeout = milliseconds(settings.ci_timeout_seconds);
  options.idle_timeout = milliseconds(settings.idle_timeout_seconds);
  options.max_connections = settings.max_connections;
  // Both databases are moved into the server, so components must not be used after this line; the
  // listing above has to come first.
  sl::dmisl::Server server(options, std::move(*components), std::move(*events));
  std::string why;
  if (!server.Listen(&why)) return FailStart(why);
  // Only after Listen has succeeded, so a start that fails there does not record its pid.
  WritePid(lock);

  if (daemon) {
    ReleaseWaitingParent(ready_pipe[1]);
  }

  // Must exist before the handlers are installed, because OnSignal writes to it.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return FailStart(std::string("pipe: ") + std::strerror(errno));
  // With no flags set there is no SA_RESTART, so a signal interrupts a blocking call with EINTR.
  // SIGPIPE is ignored below, so a write to a peer that has gone returns an error instead of
  // ending the daemon.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ntorsa::log::ReportInfo(
      "dmisl: serving " + options.socket_path.string(),
      {{"STATE_DIRECTORY", state.string()}, {"SOCKET", options.socket_path.string()}});
  // Under systemd (Type=notify) the unit is ready once managers can connect.
  sd_notifyf(0, "READY=1\nSTATUS=serving %s\nMAINPID=%d", options.socket_path.c_str(),
             static_cast<int>(::getpid()));
  server.Run(stop_pipe[0]);
  // The first argument 0 leaves NOTIFY_SOCKET in the environment, so this second message still
  // finds it. Without that variable, as after --daemon, both notifications do nothing.
  sd_notify(0, "STOPPING=1\nSTATUS=stopped");
  ntorsa::log::ReportInfo("dmisl: stopped");
  ::unlink(sl::wire::PidFilePath(state).c_str());
  return 0;
}
