/*
 * Looks a severity number up in a small constant table by exact match. A number between entries,
 * such as 3, gives an empty string, never a null pointer.
 */
#include "settings/severity.h"

namespace ntorsa::settings {
namespace {

struct SeverityText {
  std::int64_t severity;
  const char* name;
};

constexpr SeverityText kSeverities[] = {
    {1, "Monitor"},      {2, "Information"}, {4, "OK"},
    {8, "Non-Critical"}, {16, "Critical"},   {32, "Non-Recoverable"},
};

}  // namespace

const char* DmiSeverityName(std::int64_t severity) {
  for (const SeverityText& entry : kSeverities) {
    if (entry.severity == severity) return entry.name;
  }
  return "";
}

}  // namespace ntorsa::settings
