// Folding repeated events for people: the first event of a device (with its severity and
// type) is shown, later ones of the same kind are counted, and the count is shown now and then
// as "... 12 more since 10:56:10" (since the last one the reader was told of).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace dmictl {

struct EventKind {
  std::int32_t component = 0;
  std::int64_t row_key = 0;
  std::int32_t severity = 0;
  std::int32_t event_type = 0;
  std::string associated_group;
  bool operator<(const EventKind& other) const {
    return std::tie(component, row_key, severity, event_type, associated_group) <
           std::tie(other.component, other.row_key, other.severity, other.event_type,
                    other.associated_group);
  }
};

class EventFolder {
 public:
  // Whether the event's line is to be shown: true for the first of its kind.
  bool Add(const EventKind& kind, std::int64_t time_ms, const std::string& label);
  // Whether an event of this kind was added before.
  bool Known(const EventKind& kind) const;
  // One line per kind that repeated since its last line, in the order the kinds first came,
  // with times from `clock` ("10:56:10"). The counts start again from 0; the kinds stay known,
  // so their later repeats are counted too.
  std::vector<std::string> Summary(std::string (*clock)(std::int64_t time_ms));

 private:
  struct Run {
    EventKind kind;
    std::string label;
    std::int64_t told_ms = 0;  // the newest event of the kind the reader was told of
    std::int64_t last_ms = 0;
    std::int64_t more = 0;
  };
  std::size_t IndexOf(const EventKind& kind) const;  // runs_.size() when unknown
  std::vector<Run> runs_;
};

}  // namespace dmictl
