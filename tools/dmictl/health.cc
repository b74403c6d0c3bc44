// dmictl health: is a disk failing? One line per storage device, and an exit status a cron
// job or a monitoring check can test.
#include <CLI/CLI.hpp>
#include <map>

#include "settings/state_directory.h"
#include "tools/dmictl/arguments.h"
#include "tools/dmictl/commands.h"
#include "tools/dmictl/devices.h"
#include "tools/dmictl/output.h"
#include "tools/dmictl/table_format.h"

namespace dmictl {

namespace mgr = ntorsa::manager;
using nlohmann::json;

namespace {

// The time of each device's newest event, from the whole history.
std::optional<mgr::Error> LastEvents(
    mgr::Session& session, std::map<std::pair<std::int32_t, std::int64_t>, std::int64_t>* last) {
  // Events are read from sequence 1 on, and an empty page is the only normal end: a short page
  // just leads to one more request. If a request fails midway, the times gathered from earlier
  // pages stay in `last`, and RunHealth still uses them.
  std::int64_t next = 1;
  for (;;) {
    auto page = session.Events(next, 1000);
    if (!page) return page.error();
    if (page->empty()) return std::nullopt;
    for (const mgr::Event& event : *page) {
      if (event.associated_group == kDevicesClass) {
        // The operator creates a missing entry with time 0, so the first event of a device wins
        // the comparison below. Taking the maximum keeps the latest time even when a later
        // sequence number carries an earlier clock time.
        auto& time = (*last)[{event.component, event.row_key}];
        time = std::max(time, event.time_ms);
      }
      // Moved on for events of other classes too, or a page without any device event would be
      // requested again forever. After a page ending at sequence 1000 the next request starts at
      // 1001.
      next = event.sequence + 1;
    }
  }
}

// An absent value stays apart from "no", so a device that gave no prediction does not read as a
// healthy one.
std::string YesNo(const std::optional<bool>& value) {
  return value ? (*value ? "yes" : "no") : "unknown";
}

std::string OrUnknown(const std::string& text) { return text.empty() ? "unknown" : text; }

// One line per device, however wide: a line a script can grep for.
void PrintDevices(std::ostream& stream, const std::vector<Device>& devices, bool several) {
  // Headings and cells are matched by position alone: a new column needs its heading and its cell
  // at the same place in both lists, and COMPONENT goes first in both under the same condition.
  TextTable out;
  if (several) out.headings.push_back("COMPONENT");
  for (const char* heading : {"DEVICE", "ADDRESS", "TYPE", "VENDOR", "PRODUCT", "SERIAL",
                              "CAPACITY", "MONITORING", "FAILURE PREDICTED", "LAST EVENT"}) {
    out.headings.push_back(heading);
  }
  for (const Device& device : devices) {
    std::vector<std::string> cells;
    if (several) cells.push_back(std::to_string(device.component));
    cells.insert(cells.end(), {std::to_string(device.id), OrUnknown(device.address),
                               OrUnknown(device.type), device.vendor.empty() ? "-" : device.vendor,
                               device.product.empty() ? "-" : device.product,
                               device.serial.empty() ? "-" : device.serial,
                               device.capacity ? Capacity(*device.capacity) : "unknown",
                               OrUnknown(device.monitoring), YesNo(device.failure_predicted),
                               device.last_event_ms ? LocalTime(*device.last_event_ms) : "-"});
    out.rows.push_back(std::move(cells));
  }
  if (devices.empty()) {
    stream << "no storage devices\n";
  } else {
    // The width is far beyond a terminal's, because FormatTable turns each row into a block of
    // lines as soon as the widest line does not fit. Only a line over 1000 wide would still bring
    // that about.
    stream << FormatTable(out, 1000);
  }
}

// The storage devices of the components `ids`, and what could not be asked of them.
std::vector<Device> DevicesOf(mgr::Session& session, const std::vector<std::int32_t>& ids,
                              std::optional<std::int32_t> only,
                              std::vector<std::string>* could_not_ask) {
  std::vector<Device> devices;
  bool any_devices_group = false;
  for (std::int32_t id : ids) {
    auto model = session.Component(id);
    if (!model) {
      // One component that fails does not end the listing: the reason is kept and the remaining
      // components are still read.
      could_not_ask->push_back("component " + std::to_string(id) + ": " + model.error().Text());
      continue;
    }
    DeviceTable table = ReadDevices(session, **model);
    if (!table.has_devices_group) continue;  // a component with no storage devices
    // Set by the group's presence and not by its rows, so a component whose group is empty gives
    // "no storage devices" without counting as a failure.
    any_devices_group = true;
    for (const std::string& why : table.unanswered) {
      could_not_ask->push_back("component " + std::to_string(id) + " " + why);
    }
    devices.insert(devices.end(), table.devices.begin(), table.devices.end());
  }
  // Nothing to ask is no all-clear: the service may never have installed its component.
  if (!any_devices_group && could_not_ask->empty()) {
    // This entry alone makes RunHealth's exit status non-zero, although no call failed.
    could_not_ask->push_back(only ? "component " + std::to_string(*only) +
                                        ": it has no storage devices group"
                                  : "any storage devices: no component has a storage devices "
                                    "group (is the service installed and started?)");
  }
  return devices;
}

}  // namespace

void AddHealthOptions(CLI::App& command, Options& options) {
  command.add_option("arguments", options.words, "[component] (default: every component)");
}

// A bad command line, a session that does not open or a component list that fails ends the command
// at once. From then on failures are collected in `could_not_ask`, so that the devices that did
// answer are still reported, and the exit status tells that the report is incomplete.
int RunHealth(Context& context) {
  const auto& words = context.options.words;
  if (words.size() > 1) return UsageFailed(context, "health takes at most a component id");
  std::optional<std::int32_t> only;
  if (!words.empty()) {
    std::string why;
    only = ParseId(words[0], "component id", &why);
    if (!only) return UsageFailed(context, why);
  }
  auto session = Open(context);
  if (!session) return kExitFailed;

  std::vector<std::string> could_not_ask;
  std::vector<std::int32_t> ids;
  auto list = session->Components();
  if (!list) return Failed(context, list.error());
  // What dmisl knows was lost of the components asked about: events that never reached
  // the history, so that the devices' last events below may miss some.
  std::map<std::int32_t, std::pair<std::uint64_t, std::uint64_t>> lost;  // indications, alerts
  std::uint64_t lost_total = 0, alerts_lost_total = 0;
  for (const mgr::ComponentInfo& entry : *list) {
    // The whole list is walked even when one component is named, because its lost counts are found
    // only here. The totals then cover that component alone.
    if (only && entry.id != *only) continue;
    if (!only) ids.push_back(entry.id);
    // Only components that lost something get an entry, so the text output has no line for the
    // others. The map keeps those lines in order of component id.
    if (entry.indications_lost > 0 || entry.alerts_lost > 0) {
      lost[entry.id] = {entry.indications_lost, entry.alerts_lost};
    }
    lost_total += entry.indications_lost;
    alerts_lost_total += entry.alerts_lost;
  }
  // Added whether or not the list held it: DevicesOf then asks for the component itself, and an
  // error from that call is reported with its own text.
  if (only) ids.push_back(*only);
  std::vector<Device> devices = DevicesOf(*session, ids, only, &could_not_ask);
  std::map<std::pair<std::int32_t, std::int64_t>, std::int64_t> last;
  // A failed history read costs only the LAST EVENT values, some of which may come from the pages
  // read before it. The devices are still printed, and the exit status carries the failure.
  if (auto failure = LastEvents(*session, &last)) {
    could_not_ask.push_back("the event history: " + failure->Text());
  }
  bool predicted = false;
  for (Device& device : devices) {
    // Looked up by component and device id together, since two components may each have a device
    // 1. A device without events in the history is left as it was read.
    if (auto found = last.find({device.component, device.id}); found != last.end()) {
      device.last_event_ms = found->second;
    }
    // One predicted failure is enough, and an unknown prediction counts as none here; the table
    // still shows it as "unknown".
    predicted = predicted || device.failure_predicted.value_or(false);
  }
  // The two results are combined with a bitwise or, so a component that could not be asked and a
  // disk about to fail can both show in one status. Lost indications and alerts do not change it.
  // It is worked out before any output because the JSON document carries it too.
  int exit = (could_not_ask.empty() ? 0 : kExitFailed) | (predicted ? kExitFailurePredicted : 0);

  if (context.options.json) {
    json list = json::array();
    for (const Device& device : devices) list.push_back(DeviceJson(device));
    const std::filesystem::path& state = session->state_directory();
    WriteDocument(
        context.out,
        {{"instance",
          {{"kind", ntorsa::settings::InstanceKind(state)}, {"state_directory", state.string()}}},
         {"devices", std::move(list)},
         {"failure_predicted", predicted},
         {"indications_lost", lost_total},
         {"alerts_lost", alerts_lost_total},
         {"could_not_ask", could_not_ask},
         {"exit_status", exit}});
  } else {
    // The COMPONENT column depends on how many components were asked, not on how many have
    // devices: with three components and disks in just one, the column is still there.
    PrintDevices(context.out, devices, ids.size() > 1);
    for (const auto& [component, counts] : lost) {
      if (counts.first > 0) {
        context.out << "component " << component << ": " << counts.first
                    << " indications lost, never stored as events\n";
      }
      if (counts.second > 0) {
        context.out << "component " << component << ": " << counts.second
                    << " alerts lost, not kept by the alert library\n";
      }
    }
  }
  // Written to the error stream in both modes, so standard output holds nothing but the document
  // with --json, where the same reasons also appear under "could_not_ask".
  for (const std::string& why : could_not_ask)
    context.err << "dmictl: could not ask " << why << "\n";
  return exit;
}

}  // namespace dmictl
