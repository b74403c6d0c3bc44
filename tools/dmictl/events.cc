// dmictl events: the history, then (--follow) each new event as it comes; every line names
// the device the event is about.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <variant>

#include "tools/dmictl/arguments.h"
#include "tools/dmictl/commands.h"
#include "tools/dmictl/devices.h"
#include "tools/dmictl/event_fold.h"
#include "tools/dmictl/output.h"

namespace dmictl {

namespace mgr = ntorsa::manager;

namespace {

// What names an event's device and type, read once per component.
class EventNames {
 public:
  explicit EventNames(mgr::Session& session) : session_(session) {}

  const Device* DeviceOf(const mgr::Event& event) {
    if (event.associated_group != kDevicesClass) return nullptr;
    auto found = devices_.find(event.component);
    if (found == devices_.end()) {
      DeviceTable table;
      if (auto model = session_.Component(event.component)) table = ReadDevices(session_, **model);
      found = devices_.emplace(event.component, std::move(table)).first;
    }
    return found->second.Find(static_cast<std::int32_t>(event.row_key));
  }

  // The event group's enumeration text of the event type ("Self Monitor Warning").
  std::string TypeName(const mgr::Event& event) {
    auto model = session_.Component(event.component);
    if (!model) return "";
    for (const mgr::GroupInfo& group : (*model)->groups) {
      if (group.class_name != event.event_class) continue;
      const mgr::AttributeInfo* type = group.FindAttribute(1);
      const std::string* text = type != nullptr ? type->EnumerationText(event.event_type) : nullptr;
      return text != nullptr ? *text : "";
    }
    return "";
  }

 private:
  mgr::Session& session_;
  std::map<std::int32_t, DeviceTable> devices_;
};

std::string Label(const mgr::Event& event, const Device* device) {
  if (device != nullptr) return device->Label();
  return "row " + std::to_string(event.row_key) + " of " + event.associated_group;
}

std::string Line(const mgr::Event& event, const std::string& label, const std::string& type) {
  char text[512];
  std::snprintf(text, sizeof text, "%-19s  %9d  %-28s  %3d %-15s  %d %s",
                LocalTime(event.time_ms).c_str(), event.component, label.c_str(), event.severity,
                event.severity_name.c_str(), event.event_type, type.c_str());
  std::string line = text;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

EventKind KindOf(const mgr::Event& event) {
  return {event.component, event.row_key, event.severity, event.event_type, event.associated_group};
}

// Writes events as JSON lines, or for people with their repeats folded (unless --all).
class EventPrinter {
 public:
  EventPrinter(Context& context, mgr::Session& session)
      : context_(context), names_(session), fold_(!context.options.json && !context.options.all) {}

  void Heading() {
    if (context_.options.json) return;
    char heading[256];
    std::snprintf(heading, sizeof heading, "%-19s  %9s  %-28s  %-19s  %s\n", "TIME", "COMPONENT",
                  "DEVICE", "SEVERITY", "TYPE");
    context_.out << heading << std::flush;
  }

  // Whether the event was shown (false: counted for a later summary).
  bool Show(const mgr::Event& event) {
    const Device* device = names_.DeviceOf(event);
    std::string type = names_.TypeName(event);
    if (context_.options.json) {
      WriteLine(context_.out, EventJson(event, device, type, context_.options.raw));
      return true;
    }
    std::string label = Label(event, device);
    if (fold_ && !folder_.Add(KindOf(event), event.time_ms, label)) return false;
    context_.out << Line(event, label, type) << std::flush;
    return true;
  }

  // Shows the counts of the repeats not yet told of.
  void Summarize() {
    for (const std::string& line : folder_.Summary(LocalClock)) context_.out << line << "\n";
    context_.out << std::flush;
  }

  bool folds() const { return fold_; }
  bool Known(const mgr::Event& event) const { return folder_.Known(KindOf(event)); }

 private:
  Context& context_;
  EventNames names_;
  EventFolder folder_;
  bool fold_;
};

// The history from `from` on in pages, at most `limit` events, and none after `last` (the
// newest stored before the subscription, when following). Answers the sequence after the
// last one listed, or the failure's exit status.
std::variant<std::int64_t, int> ListHistory(Context& context, mgr::Session& session,
                                            EventPrinter& printer, std::int64_t from,
                                            std::int64_t limit, std::optional<std::int64_t> last) {
  std::int64_t next = from;
  std::int64_t listed = 0;
  while (listed < limit && (!last || next <= *last)) {
    auto page = session.Events(
        next, static_cast<std::size_t>(std::min<std::int64_t>(1000, limit - listed)));
    if (!page) return Failed(context, page.error());
    std::int64_t before = next;
    for (const mgr::Event& event : *page) {
      if (last && event.sequence > *last) break;  // it comes pushed as well
      printer.Show(event);
      next = event.sequence + 1;
      ++listed;
    }
    if (next == before) break;
  }
  printer.Summarize();
  return next;
}

volatile std::sig_atomic_t stop_signal = 0;
void OnStop(int signal) { stop_signal = signal; }

// New events as they come, after `shown`. A repeat is counted, and the counts are shown
// before the next event of another kind, or once the oldest count has waited ten minutes.
// Ctrl+C or SIGTERM ends the follow, once what had come is shown and counted.
int FollowNewEvents(Context& context, mgr::Session& session, EventPrinter& printer,
                    std::int64_t shown) {
  constexpr auto kFoldInterval = std::chrono::minutes(10);
  constexpr auto kStopCheck = std::chrono::milliseconds(200);
  struct sigaction stop {};
  // Looked at every kStopCheck; writes that the signal meets go on (SA_RESTART).
  stop.sa_handler = OnStop;
  stop.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  constexpr auto kNone = std::chrono::steady_clock::time_point::max();
  auto summary_due = kNone;  // when the counts are to be shown
  for (;;) {
    const int stopping = stop_signal;
    auto timeout = stopping != 0 ? std::chrono::milliseconds(0) : kStopCheck;
    if (summary_due != kNone && stopping == 0) {
      timeout = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                               summary_due - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(0), kStopCheck);
    }
    auto event = session.NextEvent(timeout);
    if (!event) {
      printer.Summarize();
      return Failed(context, event.error());
    }
    if (!event->has_value() && stopping != 0) {
      printer.Summarize();
      // Ended by the signal, as the shell expects.
      std::signal(stopping, SIG_DFL);
      std::raise(stopping);
      return kExitFailed;
    }
    if (!event->has_value() && std::chrono::steady_clock::now() < summary_due) {
      continue;  // only the look at stop_signal was due
    }
    if (!event->has_value() || (printer.folds() && !printer.Known(**event))) {
      printer.Summarize();
      summary_due = kNone;
    }
    if (!event->has_value() || (*event)->sequence <= shown) continue;
    shown = (*event)->sequence;
    if (!printer.Show(**event) && summary_due == kNone) {
      summary_due = std::chrono::steady_clock::now() + kFoldInterval;
    }
  }
}

}  // namespace

void AddEventsOptions(CLI::App& command, Options& options) {
  command.add_flag("--follow,-f", options.follow, "then print each new event as it arrives");
  command.add_option("--from", options.from,
                     "first sequence number (default: the newest --limit events)");
  command.add_option("--limit", options.limit, "at most this many past events (default 1000)");
  command.add_flag("--all", options.all, "show repeated events each on its own line");
}

int RunEvents(Context& context) {
  context.json_lines = true;
  const Options& options = context.options;
  if (!options.words.empty()) return UsageFailed(context, "events takes no arguments");
  std::optional<std::int64_t> from;
  if (!options.from.empty()) {
    from = ParseInteger(options.from, 1, INT64_MAX);
    if (!from) {
      return UsageFailed(context,
                         "--from is a sequence number from 1, not \"" + options.from + "\"");
    }
  }
  auto limit = ParseInteger(options.limit, 0, 1000000);
  if (!limit) {
    return UsageFailed(context,
                       "--limit is a number from 0 to 1000000, not \"" + options.limit + "\"");
  }
  auto session = Open(context);
  if (!session) return kExitFailed;
  // The subscription also tells the newest event stored, from which the default listing of
  // the newest events starts counting back.
  std::optional<std::int64_t> last_stored;
  if (options.follow || !from) {
    auto subscribed = session->Subscribe();
    if (!subscribed) return Failed(context, subscribed.error());
    if (options.follow) last_stored = *subscribed;
    if (!from) from = std::max<std::int64_t>(1, *subscribed - *limit + 1);
  }
  EventPrinter printer(context, *session);
  printer.Heading();
  auto listed = ListHistory(context, *session, printer, *from, *limit, last_stored);
  if (const int* exit = std::get_if<int>(&listed)) return *exit;
  if (!options.follow) return kExitOk;
  return FollowNewEvents(context, *session, printer,
                         std::max(std::get<std::int64_t>(listed) - 1, *last_stored));
}

}  // namespace dmictl
