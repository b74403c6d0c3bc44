// dmictl events: the history, then (--follow) each new event as it comes; every line names
// the device the event is about.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>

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

}  // namespace

void AddEventsOptions(CLI::App& command, Options& options) {
  command.add_flag("--follow,-f", options.follow, "then print each new event as it arrives");
  command.add_option("--from", options.from, "first sequence number (default 1)");
  command.add_option("--limit", options.limit, "at most this many past events (default 1000)");
  command.add_flag("--all", options.all, "show repeated events each on its own line");
}

int RunEvents(Context& context) {
  const Options& options = context.options;
  if (!options.words.empty()) return UsageFailed(context, "events takes no arguments");
  auto from = ParseInteger(options.from, 1, INT64_MAX);
  if (!from)
    return UsageFailed(context, "--from is a sequence number from 1, not \"" + options.from + "\"");
  auto limit = ParseInteger(options.limit, 0, 1000000);
  if (!limit) {
    return UsageFailed(context,
                       "--limit is a number from 0 to 1000000, not \"" + options.limit + "\"");
  }
  auto session = Open(context);
  if (!session) return kExitFailed;
  EventNames names(*session);
  EventFolder folder;
  bool fold = !options.json && !options.all;
  bool live = false;  // past the history: each event is news and shown
  std::int64_t listed = 0;
  std::int64_t last_stored = 0;
  if (options.follow) {
    auto subscribed = session->Subscribe();
    if (!subscribed) return Failed(context, subscribed.error());
    last_stored = *subscribed;
  }
  if (!options.json) {
    char heading[256];
    std::snprintf(heading, sizeof heading, "%-19s  %9s  %-28s  %-19s  %s\n", "TIME", "COMPONENT",
                  "DEVICE", "SEVERITY", "TYPE");
    context.out << heading << std::flush;
  }
  auto show = [&](const mgr::Event& event) {
    const Device* device = names.DeviceOf(event);
    std::string type = names.TypeName(event);
    if (options.json) {
      WriteLine(context.out, EventJson(event, device, type, options.raw));
      return;
    }
    std::string label = Label(event, device);
    EventKind kind{event.component, event.row_key, event.severity, event.event_type,
                   event.associated_group};
    if (live || !fold || folder.Add(kind, event.time_ms, label)) {
      context.out << Line(event, label, type) << std::flush;
    }
  };
  auto end_of_history = [&] {
    for (const std::string& line : folder.Summary(LocalClock)) context.out << line << "\n";
    context.out << std::flush;
    live = true;
  };
  // The history in pages, at most --limit events; when following, up to the subscription.
  std::int64_t next = *from;
  while (listed < *limit && (!options.follow || next <= last_stored)) {
    auto page = session->Events(
        next, static_cast<std::size_t>(std::min<std::int64_t>(1000, *limit - listed)));
    if (!page) return Failed(context, page.error());
    std::int64_t before = next;
    for (const mgr::Event& event : *page) {
      if (options.follow && event.sequence > last_stored) break;  // comes pushed as well
      show(event);
      next = event.sequence + 1;
      ++listed;
    }
    if (next == before) break;
  }
  end_of_history();
  if (!options.follow) return kExitOk;
  std::int64_t shown = std::max(next - 1, last_stored);
  for (;;) {
    auto event = session->NextEvent(std::chrono::milliseconds(-1));
    if (!event) return Failed(context, event.error());
    if (!event->has_value() || (*event)->sequence <= shown) continue;
    shown = (*event)->sequence;
    show(**event);
  }
}

}  // namespace dmictl
