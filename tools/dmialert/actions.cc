/*
 * Turns one alert into at most two child processes, a configured program and sendmail, and gives
 * an Outcome for each. RunActions builds the event's environment or the mail text and hands it to
 * Run, which forks, feeds standard input, polls for the end and answers with an empty string on
 * success. The alert's texts pass through Clean on the way out. RunActions does not ask Damper: a
 * caller that wants damping calls Admit first.
 */
#include "tools/dmialert/actions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace dmialert {
namespace {

constexpr std::size_t kValueLimit = 256;
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr auto kActionLimit = std::chrono::seconds(60);

std::string Clean(const std::string& value) {
  std::string out = value.substr(0, kValueLimit);
  for (char& c : out) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) c = '?';
  }
  return out;
}

std::string OrUnknown(const std::string& value) { return value.empty() ? "unknown" : value; }

// Runs argv[0] (an absolute path) with `environment`, `input` on its standard input, its
// output where ours goes; never through a shell. Empty when it ended with status 0.
std::string Run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                const std::string& input) {
  // Both arrays are built before the fork, so that the child allocates nothing between fork and
  // execve. They point into argv and environment rather than copying them, and execve needs the
  // closing null.
  std::vector<char*> args;
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::string("cannot fork: ") + std::strerror(errno);
  }
  // The copy dup2 makes does not carry close-on-exec and survives execve. The child's own write
  // end must go, or its input would never end. _exit leaves the parent's buffered output and exit
  // handlers alone.
  if (pid == 0) {
    ::dup2(pipe_fds[0], STDIN_FILENO);
    // Nothing of ours but the standard streams reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  // A program that does not read its input gets EPIPE, not a signal.
  const char* data = input.data();
  std::size_t left = input.size();
  // A write may take part of the data, so the rest is offered again. An error other than EINTR
  // just ends the feeding: the exit status decides the outcome. Empty input means end of file at
  // once.
  while (left > 0) {
    ssize_t wrote = ::write(pipe_fds[1], data, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  ::close(pipe_fds[1]);
  auto deadline = std::chrono::steady_clock::now() + kActionLimit;
  int status = 0;
  // Polled, since waitpid has no time-out of its own; the end is noticed up to about 20 ms late.
  // After SIGKILL the second wait blocks to reap the child, so no zombie stays.
  for (;;) {
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) return std::string("lost it: ") + std::strerror(errno);
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "killed: it did not end within a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  // The child exits with 127 when execve fails; a program that ends with 127 by itself reads the
  // same.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "it could not be run (exit 127)";
  if (WIFEXITED(status)) return "it ended with status " + std::to_string(WEXITSTATUS(status));
  return "it ended by signal " + std::to_string(WTERMSIG(status));
}

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The system's sendmail: the configured one, else the first on PATH, else the usual place.
std::string FindSendmail(const Config& config) {
  if (!config.sendmail.empty()) return config.sendmail;
  if (const char* path = std::getenv("PATH")) {
    std::string folders = path;
    std::size_t start = 0;
    // With "/a:/b" start goes 0, 3, 6 and stops past the size of 5. Empty and relative entries are
    // passed over, as they would depend on the current folder.
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::string folder = folders.substr(start, end - start);
      if (!folder.empty() && folder[0] == '/' && Executable(folder + "/sendmail")) {
        return folder + "/sendmail";
      }
      start = end + 1;
    }
  }
  return "/usr/sbin/sendmail";
}

std::string What(const Alert& alert) {
  return alert.test ? "a test alert of NtOrsa (no device predicts its failure)"
                    : "the disk " + OrUnknown(Clean(alert.address)) + " predicts its failure";
}

// Recipients go in as they are, because the settings reader refuses control characters in them;
// the alert's own fields are cleaned here. The empty line after Content-Type ends the headers.
std::string Message(const Config& config, const Alert& alert) {
  std::string to;
  for (const std::string& address : config.mail) to += (to.empty() ? "" : ", ") + address;
  std::string host = Clean(alert.host);
  std::string body = "To: " + to + "\n" + "Subject: [NtOrsa] " + host + ": " + What(alert) + "\n" +
                     "Auto-Submitted: auto-generated\n" + "MIME-Version: 1.0\n" +
                     "Content-Type: text/plain; charset=us-ascii\n\n" + "On " + host + ", " +
                     What(alert) + ".\n\n" + "Address:  " + OrUnknown(Clean(alert.address)) + "\n" +
                     "Serial:   " + OrUnknown(Clean(alert.serial)) + "\n" +
                     "Vendor:   " + OrUnknown(Clean(alert.vendor)) + "\n" +
                     "Product:  " + OrUnknown(Clean(alert.product)) + "\n" +
                     "Severity: " + OrUnknown(Clean(alert.severity)) + "\n" +
                     "Time:     " + IsoTime(alert.time_ms) + "\n\n" + "Sent by dmialert (" +
                     config.path.string() + ").\n";
  return body;
}

}  // namespace

std::string IsoTime(std::int64_t time_ms) {
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(((time_ms % 1000) + 1000) % 1000));
  return text;
}

// An empty field stays empty here, where the mail writes "unknown". The message is cleaned as a
// whole, so its 256 bytes cover host, address and wording together.
std::vector<std::string> AlertEnvironment(const Alert& alert) {
  return {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "NTORSA_ALERT_EVENT=" + std::string(alert.test ? "test" : "predicted-failure"),
      "NTORSA_ALERT_HOST=" + Clean(alert.host),
      "NTORSA_ALERT_COMPONENT=" + std::to_string(alert.component),
      "NTORSA_ALERT_DEVICE=" + std::to_string(alert.device),
      "NTORSA_ALERT_ADDRESS=" + Clean(alert.address),
      "NTORSA_ALERT_SERIAL=" + Clean(alert.serial),
      "NTORSA_ALERT_VENDOR=" + Clean(alert.vendor),
      "NTORSA_ALERT_PRODUCT=" + Clean(alert.product),
      "NTORSA_ALERT_SEVERITY=" + Clean(alert.severity),
      "NTORSA_ALERT_TIME=" + IsoTime(alert.time_ms),
      "NTORSA_ALERT_MESSAGE=" + Clean("On " + alert.host + ", " + What(alert)),
  };
}

// The program comes before the mail, and its failure does not stop the mail. With neither
// configured the list is empty, which is no failure.
std::vector<Outcome> RunActions(const Config& config, const Alert& alert) {
  std::vector<Outcome> outcomes;
  if (!config.program.empty()) {
    Outcome outcome{"program " + config.program[0], false, ""};
    outcome.detail = Run(config.program, AlertEnvironment(alert), "");
    outcome.done = outcome.detail.empty();
    outcomes.push_back(std::move(outcome));
  }
  if (!config.mail.empty()) {
    std::string sendmail = FindSendmail(config);
    std::string to;
    for (const std::string& address : config.mail) to += (to.empty() ? "" : ", ") + address;
    Outcome outcome{"mail to " + to + " (via " + sendmail + ")", false, ""};
    if (!Executable(sendmail)) {
      outcome.detail = "there is no sendmail at " + sendmail +
                       " (install a mail transfer agent, or set alerts.sendmail)";
    } else {
      // -oi keeps a line with a single dot from ending the message. Recipients are these
      // arguments; without -t the To line is not read for them.
      std::vector<std::string> argv = {sendmail, "-oi"};
      argv.insert(argv.end(), config.mail.begin(), config.mail.end());
      std::vector<std::string> environment = {
          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
      outcome.detail = Run(argv, environment, Message(config, alert));
      outcome.done = outcome.detail.empty();
    }
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

bool Damper::Admit(const Alert& alert) {
  if (damping_ == Damping::kNone) return true;
  std::string device = alert.serial.empty() ? alert.address : alert.serial;
  // A device seen for the first time is stored with this alert's time; a known one keeps its old
  // time for the checks below.
  auto [found, fresh] = last_ms_.try_emplace(device, alert.time_ms);
  if (fresh) return true;
  if (damping_ == Damping::kOnce) return false;
  // Refused alerts do not move the stored time: after one admitted at hour 0, one at hour 23 is
  // refused and one at hour 24 passes.
  if (alert.time_ms - found->second < kDayMs) return false;
  found->second = alert.time_ms;
  return true;
}

}  // namespace dmialert
