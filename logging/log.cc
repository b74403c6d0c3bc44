#include "logging/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "logging/syslog_presence.h"

namespace ntorsa::log {
namespace {

enum class Sink { kJournal, kSyslog, kStderr, kOff };

// Unset and empty count alike and go straight to the probe at the end; an unknown name gets there
// too, after a message on standard error.
Sink ChosenSink() {
  const char* chosen = std::getenv("NTORSA_LOG");
  std::string_view name = chosen == nullptr ? "" : chosen;
  if (name == "stderr") return Sink::kStderr;
  if (name == "syslog") return Sink::kSyslog;
  if (name == "off") return Sink::kOff;
  if (name == "journal") return Sink::kJournal;
  if (!name.empty()) {
    std::fprintf(stderr,
                 "%s: NTORSA_LOG=%s is none of journal, syslog, stderr, off; the records go "
                 "where they go without it\n",
                 program_invocation_short_name, chosen);
  }
  // The journal's socket exists only where journald runs.
  return ::access("/run/systemd/journal/socket", W_OK) == 0 ? Sink::kJournal : Sink::kSyslog;
}

// Written only inside call_once, so threads that come through TheLogger read it without a lock.
struct Logger {
  std::once_flag once;
  Sink sink = Sink::kOff;            // written once, under once
  std::string identifier;            // written once, under once
};

// The Logger is never deleted, so a thread or static destructor that logs during exit still finds
// it.
Logger& TheLogger() {
  static Logger* logger = new Logger;  // used until exit, from any thread
  std::call_once(logger->once, [] {
    logger->sink = ChosenSink();
    logger->identifier = program_invocation_short_name;
    // openlog keeps the pointer rather than a copy of the text, so the identifier must live as
    // long as the Logger and stay unchanged.
    if (logger->sink == Sink::kSyslog) ::openlog(logger->identifier.c_str(), LOG_PID, LOG_DAEMON);
  });
  return *logger;
}

// Whether standard error is the stream systemd connected to the journal: JOURNAL_STREAM holds
// its device and inode.
bool StderrIsJournal() {
  static const bool is_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status;
    if (stream == nullptr || ::fstat(2, &status) != 0) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    return device == status.st_dev && inode == status.st_ino;
  }();
  return is_journal;
}

// An empty value is quoted as well, so that it shows as NAME="" and not as a bare NAME=.
bool NeedsQuotes(std::string_view value) {
  return value.empty() || value.find_first_of(" \t\"") != std::string_view::npos;
}

// False when the journal did not take the record, which lets Write fall back to syslog.
bool SendToJournal(Priority priority, std::string_view message,
                   std::initializer_list<Field> fields, const std::string& identifier) {
  std::vector<std::string> entries;
  entries.reserve(fields.size() + 3);
  entries.push_back("MESSAGE=" + std::string(message));
  entries.push_back("PRIORITY=" + std::to_string(static_cast<int>(priority)));
  entries.push_back("SYSLOG_IDENTIFIER=" + identifier);
  for (const Field& field : fields) {
    entries.push_back("NTORSA_" + std::string(field.name) + "=" + field.value);
  }
  // The iovecs point into the strings of entries, so they are made only once that vector is
  // complete; growing it later could move the text.
  std::vector<iovec> vector;
  for (std::string& entry : entries) vector.push_back({entry.data(), entry.size()});
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) == 0;
}

}  // namespace

// For example, message "lost" with fields PORT "2" and NAME "a b" gives: lost PORT=2 NAME="a b".
std::string FormatLine(std::string_view message, std::initializer_list<Field> fields) {
  std::string line(message);
  for (const Field& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    if (NeedsQuotes(field.value)) {
      line += '"';
      line += field.value;
      line += '"';
    } else {
      line += field.value;
    }
  }
  return line;
}

void Write(Priority priority, std::string_view message, std::initializer_list<Field> fields) {
  Logger& logger = TheLogger();
  switch (logger.sink) {
    case Sink::kOff:
      return;
    case Sink::kJournal:
      if (SendToJournal(priority, message, fields, logger.identifier)) return;
      [[fallthrough]];
    case Sink::kSyslog:
      // Tested before the line is formatted, so a record nobody would receive costs little.
      if (!SyslogListening()) return;
      ::syslog(static_cast<int>(priority) | LOG_DAEMON, "%s", FormatLine(message, fields).c_str());
      return;
    case Sink::kStderr: {
      // Indexed by the syslog level; the first three are blank because Priority starts at 3.
      static constexpr const char* kNames[] = {"", "", "", "error", "warning", "notice", "info"};
      std::string line = logger.identifier + "[" + std::to_string(::getpid()) + "]: " +
                         kNames[static_cast<int>(priority)] + ": " + FormatLine(message, fields) +
                         "\n";
      // The whole record goes out in a single write, newline included, rather than in pieces that
      // other threads' output could split.
      [[maybe_unused]] ssize_t wrote = ::write(2, line.data(), line.size());
      return;
    }
  }
}

void Report(Priority priority, std::string_view message, std::initializer_list<Field> fields) {
  Sink sink = TheLogger().sink;
  bool native = sink == Sink::kJournal || sink == Sink::kSyslog;
  if (!native || !StderrIsJournal()) {
    std::string line(message);
    line += '\n';
    [[maybe_unused]] ssize_t wrote = ::write(2, line.data(), line.size());
  }
  Write(priority, message, fields);
}

}  // namespace ntorsa::log
