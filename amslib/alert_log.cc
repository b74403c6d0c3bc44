/*
 * Reads the alert log whole, keeps the lines that are alerts and prints them as text or as one
 * JSON document. ReadLog fills a string, which PrintAlertLogTo splits into lines, parses and
 * passes through WellFormedAlert. Each kept alert is rewritten in place with a readable time and a
 * severity name before the output form is chosen, so both forms show the same alerts. A log that
 * cannot be read ends in Failure before anything is printed.
 */
#include "amslib/alert_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "settings/json_text.h"
#include "settings/severity.h"
#include "settings/state_file.h"

namespace {

// Log times are whole seconds, so the milliseconds are a fixed .000: 86400 gives
// 1970-01-02T00:00:00.000Z. A time whose year does not fit std::tm comes back as the plain number.
// The widest year, ten digits and a sign, makes 31 characters, which fits text with its
// terminator.
std::string TimeText(std::uint64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (::gmtime_r(&time, &utc) == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

// PrintAlertLogTo reads these fields with operator[] and get without further checks, so everything
// it relies on must be proved here. Each contains comes before its lookup because operator[] on a
// const object requires the key to exist. A time of -1 or 1.5 is refused, since neither parses as
// an unsigned number; extra fields are allowed and stay in the JSON output.
bool WellFormedAlert(const nlohmann::json& alert) {
  if (!alert.is_object()) return false;
  for (const char* field : {"time", "severity", "sequence"}) {
    if (!alert.contains(field) || !alert[field].is_number_unsigned()) return false;
  }
  for (const char* field : {"originator", "source"}) {
    if (!alert.contains(field) || !alert[field].is_string()) return false;
  }
  if (!alert.contains("parameters") || !alert["parameters"].is_array()) return false;
  for (const nlohmann::json& parameter : alert["parameters"]) {
    if (!parameter.is_object() || !parameter.contains("name") || !parameter["name"].is_string() ||
        !parameter.contains("value") || !parameter["value"].is_string()) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace {

// A failure: one line on err, and with json an error object on out. Returns 1.
int Failure(const std::string& message, bool json, std::ostream& out, std::ostream& err) {
  err << message << "\n";
  if (json) {
    nlohmann::json document{{"format_version", kAlertsFormatVersion},
                            {"status", nullptr},
                            {"status_name", nullptr},
                            {"error", message}};
    out << ntorsa::settings::JsonText(document, 2) << "\n";
  }
  return 1;
}

// The whole log; a missing log reads as empty. False, with the reason, when it cannot be read.
bool ReadLog(const std::filesystem::path& log, std::string* text, std::string* why) {
  int fd = ntorsa::settings::OpenStateFile(log, O_RDONLY, 0600, why);
  // Depends on errno still holding the open's error. A missing log returns true with text
  // untouched, so the caller sees no lines.
  if (fd < 0) return errno == ENOENT;
  char chunk[8192];
  ssize_t got;
  while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *why = "cannot read " + log.string() + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    text->append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

}  // namespace

int PrintAlertLogTo(const std::filesystem::path& log, bool json, std::ostream& out,
                    std::ostream& err) {
  std::string text, why;
  if (!ReadLog(log, &text, &why)) {
    return Failure("cannot read the alert log: " + why, json, out, err);
  }
  nlohmann::json alerts = nlohmann::json::array();
  std::istringstream in(text);
  std::string line;
  // The count advances in the loop header, so skipped lines are counted too and the number in the
  // note matches the line in the log.
  for (int number = 1; std::getline(in, line); ++number) {
    // With exceptions turned off, a broken or blank line yields a discarded value instead of
    // ending the whole listing.
    nlohmann::json alert = nlohmann::json::parse(line, nullptr, false);
    if (alert.is_discarded() || !WellFormedAlert(alert)) {
      err << log.string() << ":" << number << ": not an alert; skipped\n";
      continue;
    }
    // Taken out first because the next line replaces the number with text, and time_ms still needs
    // it.
    std::uint64_t seconds = alert["time"].get<std::uint64_t>();
    alert["time"] = TimeText(seconds);
    alert["time_ms"] = seconds * 1000;
    const char* name = ntorsa::settings::DmiSeverityName(alert["severity"].get<std::int64_t>());
    // An empty name marks a severity without one: JSON readers get null, and the text form leaves
    // out the parentheses.
    alert["severity_name"] = *name ? nlohmann::json(name) : nlohmann::json(nullptr);
    alerts.push_back(std::move(alert));
  }

  if (json) {
    nlohmann::json document{{"format_version", kAlertsFormatVersion}, {"alerts", alerts}};
    out << ntorsa::settings::JsonText(document, 2) << "\n";
    return 0;
  }
  for (const nlohmann::json& alert : alerts) {
    // Strings are taken out with get because streaming a JSON string would add quotes; severity
    // and sequence are numbers and can be streamed as they are.
    out << alert["time"].get<std::string>() << "  severity " << alert["severity"];
    if (alert["severity_name"].is_string()) {
      out << " (" << alert["severity_name"].get<std::string>() << ")";
    }
    out << "  " << alert["source"].get<std::string>() << "  from "
        << alert["originator"].get<std::string>() << "  #" << alert["sequence"];
    for (const nlohmann::json& parameter : alert["parameters"]) {
      out << "  " << parameter["name"].get<std::string>() << ": \""
          << parameter["value"].get<std::string>() << "\"";
    }
    out << "\n";
  }
  return 0;
}

int PrintAlertLog(bool json) { return PrintAlertLogTo(AlertLogPath(), json, std::cout, std::cerr); }
