// The times "svcctl eventlog --since" takes.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "commands.h"

namespace svcctl {

// Turns a --since text into milliseconds since the Unix epoch, or nullopt when it fits no accepted
// form. It tries "@SECONDS" first, then an age subtracted from now_ms, then a UTC date; "90s"
// gives now_ms - 90000. A number with an unknown unit falls through to the date form and fails
// there.
std::optional<std::int64_t> ParseSince(const std::string& text, std::int64_t now_ms) {
  if (text.empty()) return std::nullopt;
  auto all_digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 15 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (text[0] == '@') {
    std::string digits = text.substr(1);
    if (!all_digits(digits)) return std::nullopt;
    // At most fifteen digits get here, so the product stays below 10^18 and fits 64 bits.
    return std::stoll(digits) * 1000;
  }
  char unit = text.back();
  std::string count = text.substr(0, text.size() - 1);
  if (all_digits(count)) {
    std::int64_t factor = unit == 's'   ? 1000
                          : unit == 'm' ? 60000
                          : unit == 'h' ? 3600000
                          : unit == 'd' ? 86400000
                                        : 0;
    if (factor != 0) return now_ms - std::stoll(count) * factor;
  }
  int year, month, day, hour = 0, minute = 0, second = 0;
  char tail[8] = "";
  int fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%7s", &year, &month, &day, &hour,
                           &minute, &second, tail);
  // sscanf also takes unpadded numbers, so the length is checked too: "2026-1-2" fills three
  // fields but has eight characters, not ten.
  bool date_only = fields == 3 && text.size() == 10;
  bool minutes = fields == 5 && (text.size() == 16 || (text.size() == 17 && text.back() == 'Z'));
  bool full = (fields == 6 && text.size() == 19) ||
              (fields == 7 && std::string(tail) == "Z" && text.size() == 20);
  if (!date_only && !minutes && !full) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&utc)) * 1000;
}

}  // namespace svcctl
