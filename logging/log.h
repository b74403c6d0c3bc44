// The system log of the platform's daemons: one record per call, with structured fields.
//
// Records go to the journal when it runs, else to syslog. NTORSA_LOG selects another sink:
// "stderr" (one line per record on standard error, for foreground runs and tests),
// "syslog", "journal", or "off". Callers never pass secrets: no credentials, no CHAP
// secrets, no key material.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ntorsa::log {

// syslog's levels.
enum class Priority : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// A journal field; the name is upper case (journal rule) and is prefixed with NTORSA_.
struct Field {
  std::string_view name;
  std::string value;
};

void Write(Priority priority, std::string_view message, std::initializer_list<Field> fields = {});

// A diagnostic of a program that people also run in the foreground (dmisl, the client library
// inside the service): `message` as one plain line on standard error, as whoever started the
// program reads it (and the service manager takes as a failure's cause), and as a record with
// its level and fields wherever NTORSA_LOG sends records. Where records go to the journal and
// standard error is the journal already (systemd's JOURNAL_STREAM), the line is left out.
void Report(Priority priority, std::string_view message, std::initializer_list<Field> fields = {});

// The levels by name, each over Write or Report: log::Warning(message, fields) is
// Write(Priority::kWarning, message, fields), log::ReportWarning the same through Report.
template <Priority priority, void (*sink)(Priority, std::string_view, std::initializer_list<Field>)>
struct AtLevel {
  void operator()(std::string_view message, std::initializer_list<Field> fields = {}) const {
    sink(priority, message, fields);
  }
};

inline constexpr AtLevel<Priority::kInfo, Write> Info{};
inline constexpr AtLevel<Priority::kNotice, Write> Notice{};
inline constexpr AtLevel<Priority::kWarning, Write> Warning{};
inline constexpr AtLevel<Priority::kError, Write> Error{};
inline constexpr AtLevel<Priority::kInfo, Report> ReportInfo{};
inline constexpr AtLevel<Priority::kNotice, Report> ReportNotice{};
inline constexpr AtLevel<Priority::kWarning, Report> ReportWarning{};
inline constexpr AtLevel<Priority::kError, Report> ReportError{};

// One line of text as the stderr and syslog sinks write it: the message, then " NAME=value"
// for each field (values with spaces quoted).
std::string FormatLine(std::string_view message, std::initializer_list<Field> fields);

}  // namespace ntorsa::log
