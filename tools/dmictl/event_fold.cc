/*
 * Keeps one run per kind of event, in the order the kinds first came: Add opens a run or counts
 * into it, and Summary reports the counts and clears them without removing a run.
 */
#include "tools/dmictl/event_fold.h"

namespace dmictl {

// A linear search; EventKind defines only operator<, so two kinds are equal when neither is less
// than the other.
std::size_t EventFolder::IndexOf(const EventKind& kind) const {
  std::size_t index = 0;
  while (index < runs_.size() && (runs_[index].kind < kind || kind < runs_[index].kind)) ++index;
  return index;
}

bool EventFolder::Add(const EventKind& kind, std::int64_t time_ms, const std::string& label) {
  std::size_t index = IndexOf(kind);
  if (index == runs_.size()) {
    runs_.push_back({kind, label, time_ms, time_ms, 0});
    return true;
  }
  ++runs_[index].more;
  runs_[index].last_ms = time_ms;
  return false;
}

bool EventFolder::Known(const EventKind& kind) const { return IndexOf(kind) < runs_.size(); }

std::vector<std::string> EventFolder::Summary(std::string (*clock)(std::int64_t time_ms)) {
  std::vector<std::string> lines;
  for (Run& run : runs_) {
    if (run.more == 0) continue;
    lines.push_back("... " + std::to_string(run.more) + " more since " + clock(run.told_ms) +
                    " for " + run.label + ", the last at " + clock(run.last_ms));
    run.more = 0;
    run.told_ms = run.last_ms;
  }
  return lines;
}

}  // namespace dmictl
