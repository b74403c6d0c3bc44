#include "tools/dmictl/event_fold.h"

namespace dmictl {

bool EventFolder::Add(const EventKind& kind, std::int64_t time_ms, const std::string& label) {
  for (Run& run : runs_) {
    if (!(run.kind < kind) && !(kind < run.kind)) {
      ++run.more;
      run.last_ms = time_ms;
      return false;
    }
  }
  runs_.push_back({kind, label, time_ms, time_ms, 0});
  return true;
}

std::vector<std::string> EventFolder::Summary(std::string (*clock)(std::int64_t time_ms)) {
  std::vector<std::string> lines;
  for (const Run& run : runs_) {
    if (run.more == 0) continue;
    lines.push_back("... " + std::to_string(run.more) + " more since " + clock(run.first_ms) +
                    " for " + run.label + ", the last at " + clock(run.last_ms));
  }
  runs_.clear();
  return lines;
}

}  // namespace dmictl
