#include "amslib/alert_log.h"

#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "settings/severity.h"

namespace {

std::string TimeText(std::uint64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (::gmtime_r(&time, &utc) == nullptr) return std::to_string(seconds);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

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

int PrintAlertLogTo(const std::filesystem::path& log, bool json, std::ostream& out,
                    std::ostream& err) {
  nlohmann::json alerts = nlohmann::json::array();
  std::error_code error;
  if (std::filesystem::exists(log, error)) {
    std::ifstream in(log);
    if (!in || !std::filesystem::is_regular_file(log, error)) {
      err << "cannot read the alert log " << log.string() << "\n";
      return 1;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      nlohmann::json alert = nlohmann::json::parse(line, nullptr, false);
      if (alert.is_discarded() || !WellFormedAlert(alert)) {
        err << log.string() << ":" << number << ": not an alert; skipped\n";
        continue;
      }
      alert["time_text"] = TimeText(alert["time"].get<std::uint64_t>());
      alert["severity_name"] = ntorsa::settings::DmiSeverityName(alert["severity"].get<std::int64_t>());
      alerts.push_back(std::move(alert));
    }
    if (in.bad()) {
      err << "cannot read the alert log " << log.string() << "\n";
      return 1;
    }
  }

  if (json) {
    out << alerts.dump(2) << "\n";
    return 0;
  }
  for (const nlohmann::json& alert : alerts) {
    out << alert["time_text"].get<std::string>() << "  severity " << alert["severity"];
    std::string name = alert["severity_name"].get<std::string>();
    if (!name.empty()) out << " (" << name << ")";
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
