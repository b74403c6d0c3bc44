// The alert log that "amslib.dll" appends to, one JSON object per line, and how to show it.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "settings/state_directory.h"

// <state>/alerts.log.
inline std::filesystem::path AlertLogPath() {
  return ntorsa::settings::StateDirectory() / "alerts.log";
}

// The version of the document PrintAlertLog writes with json.
inline constexpr int kAlertsFormatVersion = 1;

// Prints every alert of the log on standard output, one line each, or with json as one
// document {"format_version", "alerts": [...]} whose times are ISO 8601 UTC strings (and
// time_ms). No log yet prints no alert. 0 on success; 1 when the log cannot be read (a link,
// not a regular file, not this user's, unreadable), with a message naming it on standard
// error and, with json, an error object on standard output.
int PrintAlertLog(bool json);

// The same for a given log and streams; lines that are not alerts are skipped with a note on
// err.
int PrintAlertLogTo(const std::filesystem::path& log, bool json, std::ostream& out,
                    std::ostream& err);
