/*
 * Keeps a registry of alert originators and their sources, and turns each issued alert that passes
 * the checks into one JSON line of a log file and, if enabled, a syslog message. A caller
 * registers an originator, then a source with its parameter names, and only then can issue alerts
 * carrying values for those names. The log decides the result: syslog is sent to after the line is
 * written and cannot change what the caller gets back. An alert the log refuses is remembered
 * until it is retried or given up, which is how losses are counted. The entry points take one
 * mutex, and the private methods rely on it being held.
 */
#include "amslib/alert_library.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "amslib/loss_report.h"
#include "settings/state_file.h"

namespace amslib {
namespace {

constexpr std::size_t kMaxOriginatorLength = 64;  // flag field included
constexpr std::size_t kMaxSourceLength = 256;     // terminator included
constexpr int kAnyOriginatorClass = -1;
// How long the alert path waits for dmisl to take the count of alerts lost, and how often the
// count is told while losses go on.
constexpr std::chrono::milliseconds kTellWait(500);
constexpr std::chrono::seconds kTellInterval(1);

// Sixteen random hex digits tell apart processes that load the library at the same time. Prefix
// and digits take 23 characters plus the terminator, within the 32 bytes.
std::string SenderName() {
  std::random_device random;
  char text[32];
  std::snprintf(text, sizeof text, "amslib-%08x%08x", random(), random());
  return text;
}

// Gives 0 for anything but a plain number up to 1000000. The sign is checked separately because
// strtoul accepts "-2" and wraps it to a huge value; a number too large for it comes back as
// ULONG_MAX and fails the upper limit.
unsigned NumberFrom(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return 0;
  char* end = nullptr;
  unsigned long parsed = std::strtoul(value, &end, 10);
  if (*end != '\0' || value[0] == '-' || parsed > 1000000) return 0;
  return static_cast<unsigned>(parsed);
}

// The text after the flag field.
std::string Unflagged(const std::string& text) { return text.size() >= 2 ? text.substr(2) : ""; }

// The first zero byte must be the last byte counted, so the length includes the terminator and
// nothing follows it. "Storage Device Event" has 20 characters: 21 passes, while 20 finds no
// terminator and fails. A minimum of 2 rules out the empty name.
bool ValidSource(std::uint16_t source_length, const char* source) {
  if (source == nullptr || source_length < 2 || source_length > kMaxSourceLength) return false;
  return std::memchr(source, '\0', source_length) == source + source_length - 1;
}

void JsonString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Bytes outside ASCII are kept as code points 0x80-0xFF, so any input gives JSON.
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

int SyslogPriority(std::uint32_t severity) {
  switch (severity) {
    case 32:
      return LOG_CRIT;  // non-recoverable
    case 16:
      return LOG_ERR;  // critical
    case 8:
      return LOG_WARNING;  // non-critical
    case 4:
      return LOG_NOTICE;  // OK
    default:
      return LOG_INFO;  // monitor, information, unknown
  }
}

std::string SyslogText(const IssuedAlert& alert) {
  std::string message = "alert from " + alert.originator + ", source " + alert.source +
                        ", severity " + std::to_string(alert.severity);
  for (const Parameter& parameter : alert.parameters) {
    message += "; " + parameter.name + ": " + parameter.value;
  }
  return message;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings settings;
  settings.refuse_register = NumberFrom("NTORSA_AMSLIB_REFUSE_REGISTER");
  settings.fail_append = NumberFrom("NTORSA_AMSLIB_FAIL_APPEND");
  settings.refuse_issue = NumberFrom("NTORSA_AMSLIB_REFUSE_ISSUE");
  settings.fail_log = NumberFrom("NTORSA_AMSLIB_FAIL_LOG");
  const char* use_syslog = std::getenv("NTORSA_AMSLIB_SYSLOG");
  // Only the exact text "0" turns syslog off; an unset variable or any other value leaves it on.
  settings.syslog = use_syslog == nullptr || std::strcmp(use_syslog, "0") != 0;
  return settings;
}

// Line ends inside the texts are escaped by JsonString, so the result holds no raw newline and a
// reader can take each line of the log as one record.
std::string AlertLogLine(const IssuedAlert& alert) {
  std::string line = "{\"time\":" + std::to_string(alert.time) + ",\"originator\":";
  JsonString(line, alert.originator);
  line += ",\"source\":";
  JsonString(line, alert.source);
  line += ",\"severity\":" + std::to_string(alert.severity) +
          ",\"sequence\":" + std::to_string(alert.sequence) + ",\"parameters\":[";
  for (std::size_t i = 0; i < alert.parameters.size(); ++i) {
    if (i != 0) line += ',';
    line += "{\"name\":";
    JsonString(line, alert.parameters[i].name);
    line += ",\"value\":";
    JsonString(line, alert.parameters[i].value);
    line += '}';
  }
  line += "]}";
  return line;
}

// The lock is held from the write until a cut line has been taken back, so that no other writer
// using this function can append in between and have its line truncated. On failure errno carries
// the reason to the caller.
bool AppendAlertLogLine(int fd, const std::string& line) {
  if (::flock(fd, LOCK_EX) != 0) return false;
  std::string text = line + "\n";
  // One write, so that concurrent writers never interleave within a line.
  ssize_t written = ::write(fd, text.data(), text.size());
  bool ok = written == static_cast<ssize_t>(text.size());
  // What the caller tells: a short write is a full disk.
  const int error = written < 0 ? errno : ENOSPC;
  struct stat status {};
  // Under O_APPEND the partial text is at the end of the file. If 120 of 200 bytes went into a
  // file of 1000, the size is now 1120 and truncating to 1120 - 120 restores 1000. A result of -1
  // or 0 left nothing to remove.
  if (!ok && written > 0 && ::fstat(fd, &status) == 0) {
    // A short write would leave half a line: take it back.
    if (::ftruncate(fd, status.st_size - written) != 0) {
      // Even that failed: the reader skips the cut line and says so.
    }
  }
  ::flock(fd, LOCK_UN);
  // Set last, because the truncation and the unlocking above may change errno themselves.
  errno = ok ? 0 : error;
  return ok;
}

// syslog_ is built from the member settings_, since the parameter has been moved from by then.
// This depends on settings_ being declared before syslog_ in the class.
AlertLibrary::AlertLibrary(Settings settings, std::filesystem::path log)
    : settings_(std::move(settings)), log_(std::move(log)), syslog_(settings_.syslog_socket) {}

// told_ starts empty, which stands for "alerts are kept", so the first success of a fresh library
// prints nothing. A change from one failure to another is told as well as a recovery.
void AlertLibrary::Tell(const std::string& why) {
  if (why == told_) return;
  std::string line = why.empty() ? "alerts are kept in " + log_.string() + " again"
                                 : "alerts are not kept: " + why;
  std::fprintf(stderr, "amslib.dll: %s\n", line.c_str());
  if (settings_.syslog) syslog_.Send(LOG_USER | (why.empty() ? LOG_NOTICE : LOG_ERR), line);
  told_ = why;
}

void AlertLibrary::Refused(const char* originator, std::uint8_t sequence) {
  refused_ = RefusedAlert{originator, sequence};
}

// Decides the fate of the alert refused before, if there is one. With sequence 1 pending, a call
// for sequence 1 from the same originator leaves it pending, while sequence 2 counts it as lost. A
// null originator matches nothing and so always gives the pending alert up.
void AlertLibrary::Settle(const char* originator, std::uint8_t sequence) {
  if (!refused_) return;
  if (originator != nullptr && refused_->originator == originator &&
      refused_->sequence == sequence) {
    return;  // a retry of it: not given up yet
  }
  refused_.reset();
  ++lost_;
  ++lost_unsaid_;
  TellLost(/*now=*/false);
}

// Passes the running total, not the increase, so one successful telling makes up for those that
// failed or were held back. After a telling at 0 s, losses at 0.2 s and 0.6 s return early and one
// at 1.1 s reports all of them.
void AlertLibrary::TellLost(bool now) {
  if (lost_told_ == lost_) return;
  auto time = std::chrono::steady_clock::now();
  if (!now && told_at_ != std::chrono::steady_clock::time_point() &&
      time - told_at_ < kTellInterval) {
    return;
  }
  // Noted before the attempt, so failed attempts are spaced out too and a run of losses does not
  // wait for kTellWait at each one.
  told_at_ = time;
  if (sender_.empty()) sender_ = SenderName();
  std::string why;
  // Not told (dmisl away): tried again at the next loss, episode's end or unregistration.
  if (TellLostAlerts(log_.parent_path(), sender_, lost_, kTellWait, &why)) lost_told_ = lost_;
}

void AlertLibrary::SayLost() {
  // Comes before the check of lost_unsaid_, because dmisl may still lack a count that standard
  // error and syslog already have.
  TellLost(/*now=*/true);
  if (lost_unsaid_ == 0) return;
  std::string line = std::to_string(lost_unsaid_) + " alerts were not kept and are lost (" +
                     std::to_string(lost_) + " since the library was loaded)";
  std::fprintf(stderr, "amslib.dll: %s\n", line.c_str());
  if (settings_.syslog) syslog_.Send(LOG_USER | LOG_ERR, line);
  lost_unsaid_ = 0;
}

std::shared_ptr<OpenFile> AlertLibrary::LogFile(std::string* why) {
  struct stat status {};
  // The name is looked up again for each alert, since an open descriptor would go on writing to a
  // log that has been moved away. A different inode, a link or another owner makes the library
  // drop its reference and open the name anew.
  if (log_file_) {
    // Still the file we opened, at its own name: not moved away, replaced or made a link.
    if (::fstatat(AT_FDCWD, log_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode) && status.st_dev == log_device_ && status.st_ino == log_inode_ &&
        status.st_uid == ::geteuid()) {
      // The log holds what the service reports about its hardware: its owner alone reads it.
      if ((status.st_mode & 077) != 0 && ::fchmod(log_file_->fd(), 0600) != 0) {
        *why = "cannot make " + log_.string() + " private: " + std::strerror(errno);
        return nullptr;
      }
      return log_file_;
    }
    log_file_.reset();
  }
  int fd = ntorsa::settings::OpenStateFile(log_, O_WRONLY | O_APPEND | O_CREAT, 0600, why);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<OpenFile>(fd);
  // The mode given at opening applies only to a file created there, so an existing log with mode
  // 0644 is narrowed here.
  if (::fstat(fd, &status) != 0 || ((status.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
    *why = "cannot make " + log_.string() + " private: " + std::strerror(errno);
    return nullptr;
  }
  // The identity is taken from the descriptor, not the path, so it describes the opened file even
  // if the name has changed hands since.
  log_device_ = status.st_dev;
  log_inode_ = status.st_ino;
  log_file_ = std::move(file);
  return log_file_;
}

bool AlertLibrary::Registered(const char* originator) const {
  if (originator == nullptr) return false;
  for (const std::string& name : originators_) {
    if (name == originator) return true;
  }
  return false;
}

// The pointer refers into sources_ and holds only until that vector changes, so it must be used
// under the same lock. The originator must not be null, which Registered has checked for the
// caller.
const AlertLibrary::Source* AlertLibrary::FindSource(const char* originator,
                                                     const std::string& name) const {
  for (const Source& source : sources_) {
    if (source.originator == originator && source.name == name) return &source;
  }
  return nullptr;
}

int AlertLibrary::OriginatorRegister(int originator_class, const char* name, int reserved) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts every call, valid or not. With a setting of 2, calls 1 and 2 are refused and the third
  // goes on to the checks.
  if (++register_calls_ <= settings_.refuse_register) return 0;
  if (originator_class != kAnyOriginatorClass || reserved != 0 || name == nullptr) return 0;
  // Looks at 65 bytes, so a name may have up to 64 characters before its terminator. Registering a
  // known name again succeeds without a second entry.
  const void* end = std::memchr(name, '\0', kMaxOriginatorLength + 1);
  if (end == nullptr) return 0;
  std::size_t length = static_cast<const char*>(end) - name;
  if (!WellFormedText(name, length + 1)) return 0;
  if (!Registered(name)) originators_.emplace_back(name, length);
  return 1;
}

// The flush runs before mutex_ is taken, so other threads' calls are not held up by the disk. All
// originators and sources are forgotten, as the call names none, but the loss totals stay.
void AlertLibrary::OriginatorUnregister() {
  // The originator leaves with its alerts on disk.
  sync_.Flush();
  std::lock_guard<std::mutex> lock(mutex_);
  Settle(nullptr, 0);
  SayLost();
  originators_.clear();
  sources_.clear();
}

int AlertLibrary::AppendParam(std::uint8_t* buffer, int previous, int type, const char* name,
                              std::uint16_t value_length, const char* value, int buffer_size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Equality, unlike the other faults, makes just one append fail and lets the next ones through.
  if (++append_calls_ == settings_.fail_append) return 0;
  return AppendParameter(buffer, previous, type, name, value_length, value, buffer_size);
}

int AlertLibrary::RegisterAlert(const char* originator, int reserved, std::uint16_t source_length,
                                const char* source, const std::uint8_t* buffer,
                                std::uint8_t /*sequence*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved != 0 || !Registered(originator) || !ValidSource(source_length, source)) return 0;
  auto parameters = ParseParameters(buffer);
  if (!parameters) return 0;
  Source registration{originator, source, {}};
  // Only the names are kept, flag fields included, because IssueAlert compares them in that form;
  // the values in this buffer are dropped.
  for (const Parameter& parameter : *parameters) {
    registration.parameter_names.push_back(parameter.name);
  }
  for (Source& existing : sources_) {
    if (existing.originator == registration.originator && existing.name == registration.name) {
      // Registering the same source again replaces its parameter names, so later alerts must
      // follow the newest list.
      existing = std::move(registration);
      return 1;
    }
  }
  sources_.push_back(std::move(registration));
  return 1;
}

int AlertLibrary::IssueAlert(const char* originator, int reserved, std::uint16_t source_length,
                             const char* source, std::uint32_t time, const std::uint8_t* buffer,
                             std::uint8_t severity, std::uint8_t sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (++issue_calls_ <= settings_.refuse_issue) return 0;
  if (reserved != 0 || !Registered(originator) || !ValidSource(source_length, source)) return 0;
  const Source* registration = FindSource(originator, source);
  if (registration == nullptr) return 0;
  auto parameters = ParseParameters(buffer);
  // Equal sizes are required first, which keeps the index into parameter_names in range in the
  // loop below.
  if (!parameters || parameters->size() != registration->parameter_names.size()) return 0;
  IssuedAlert alert{time, Unflagged(originator), source, severity, sequence, {}};
  for (std::size_t i = 0; i < parameters->size(); ++i) {
    // An alert carries the parameters its source was registered with, in that order.
    if ((*parameters)[i].name != registration->parameter_names[i]) return 0;
    alert.parameters.push_back(
        {Unflagged((*parameters)[i].name), Unflagged((*parameters)[i].value)});
  }
  // Only an alert the log has kept counts as issued; a refused one is sent nowhere, so a
  // caller's retry does not duplicate it in syslog.
  Settle(originator, sequence);
  // Sits after Settle so that an acted-out failure is remembered, retried and counted as a real
  // one is.
  if (++log_writes_ <= settings_.fail_log) {
    Refused(originator, sequence);
    return 0;
  }
  std::string why;
  std::shared_ptr<OpenFile> log = LogFile(&why);
  if (!log) {
    Tell(why.empty() ? "cannot open " + log_.string() : why);
    Refused(originator, sequence);
    return 0;
  }
  if (!AppendAlertLogLine(log->fd(), AlertLogLine(alert))) {
    // Uses the errno left by AppendAlertLogLine; a short write reads as a full disk.
    Tell("cannot write " + log_.string() + ": " + std::strerror(errno));
    Refused(originator, sequence);
    return 0;
  }
  // Without this the next alert's Settle would count an alert that is in the log as lost.
  refused_.reset();  // kept, perhaps at a retry
  Tell("");
  SayLost();
  sync_.Hand(std::move(log));
  // Severity 32 gives LOG_USER | LOG_CRIT, 8 | 2, so the message starts with priority 10.
  if (settings_.syslog) syslog_.Send(LOG_USER | SyslogPriority(alert.severity), SyslogText(alert));
  return 1;
}

}  // namespace amslib
