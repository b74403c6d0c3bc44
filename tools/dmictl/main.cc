// dmictl: a manager's command line for the DMI Service Layer.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/client.h"
#include "servicelayer/wire/status.h"
#include "tools/dmictl/table_format.h"
#include "settings/state_directory.h"

namespace {

using nlohmann::json;

constexpr const char* kDescription =
    "dmictl: browse and manage the components of the DMI Service Layer (dmisl).\n"
    "Arguments come in the order component id, group, key, attribute, value.\n\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR   state directory whose dmisl.sock is used (default\n"
    "                     $XDG_STATE_HOME/ntorsa, else ~/.local/state/ntorsa)";

bool json_output = false;

// Listings stay aligned however wide: one line per entry reads best even when it wraps.
constexpr std::size_t kListWidth = 1000;

[[noreturn]] void Fail(const std::string& reason) {
  std::fprintf(stderr, "dmictl: %s\n", reason.c_str());
  std::exit(1);
}

std::unique_ptr<sl::wire::Client> Connect() {
  std::string why;
  auto client = sl::wire::Client::Connect(ntorsa::settings::StateDirectory(), {}, &why);
  if (!client) Fail(why);
  return client;
}

// One request; a failure to talk, or a status other than 0, ends the program.
json Call(sl::wire::Client& client, json request) {
  json reply;
  std::string why;
  if (!client.Call(std::move(request), &reply, &why)) Fail(why);
  reply.erase("id");
  std::uint32_t status = reply.value("status", 0u);
  if (status != 0) {
    if (json_output) std::cout << reply.dump(2) << "\n";
    std::string reason = sl::FormatStatus(status);
    if (reply.contains("error")) reason += ": " + reply.value("error", std::string());
    Fail(reason);
  }
  return reply;
}

std::string Text(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// A value as a person reads it: the enumeration text beside its number.
std::string Shown(const json& value) {
  if (value.value("status", 0u) != 0) {
    return "(" + value.value("error", std::string(sl::StatusName(value.value("status", 0u)))) + ")";
  }
  std::string text = Text(value.value("value", json()));
  if (value.contains("text")) text += " (" + value.value("text", std::string()) + ")";
  return text;
}

void PrintJson(const json& value) { std::cout << value.dump(2) << "\n"; }

json KeyJson(const std::vector<std::string>& keys) {
  json list = json::array();
  for (const std::string& key : keys) list.push_back(key);
  return list;
}

std::string GroupRange(const json& groups) {
  std::vector<int> ids;
  for (const json& group : groups) ids.push_back(group.get<int>());
  if (ids.empty()) return "none";
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(ids[i]);
    if (j > i) text += "-" + std::to_string(ids[j]);
    i = j + 1;
  }
  return "groups " + text;
}

void PrintRows(const json& group, const json& rows) {
  dmictl::TextTable table;
  for (const json& attribute : group["attributes"]) {
    table.headings.push_back(attribute.value("name", std::string()));
  }
  for (const json& row : rows) {
    std::vector<std::string> cells;
    for (const json& value : row["values"]) cells.push_back(Shown(value));
    table.rows.push_back(cells);
  }
  std::cout << dmictl::FormatTable(table, dmictl::TerminalWidth());
}

void PrintRow(const json& row) {
  dmictl::TextTable table{{"ID", "ATTRIBUTE", "TYPE", "VALUE"}, {}};
  for (const json& value : row["values"]) {
    table.rows.push_back({std::to_string(value.value("id", 0)), value.value("name", std::string()),
                          value.value("type_name", std::to_string(value.value("type", 0))),
                          Shown(value)});
  }
  std::cout << dmictl::FormatTable(table, kListWidth);
}

json ComponentModel(sl::wire::Client& client, int component) {
  return Call(client, {{"op", "component"}, {"component", component}});
}

const json* FindGroup(const json& model, int group) {
  for (const json& entry : model["component"]["groups"]) {
    if (entry.value("id", 0) == group) return &entry;
  }
  return nullptr;
}

std::string TimeText(std::int64_t time_ms) {
  std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void PrintEvent(const json& event) {
  if (json_output) {
    std::cout << event.dump() << "\n" << std::flush;
    return;
  }
  std::printf("%-19s  %9d  %7d  %3d %-15s  %4d  %s\n",
              TimeText(event.value("time_ms", std::int64_t{0})).c_str(),
              event.value("component", 0), event.value("row_key", 0), event.value("severity", 0),
              event.value("severity_name", std::string()).c_str(), event.value("event_type", 0),
              event.value("associated_group", std::string()).c_str());
  std::fflush(stdout);
}

// get: component group [key...] attribute; set: component group [key...] attribute value.
struct Address {
  int component = 0;
  int group = 0;
  std::vector<std::string> keys;
  std::string attribute;
};

Address SplitAddress(const std::vector<std::string>& arguments, std::size_t trailing) {
  if (arguments.size() < 3 + trailing) Fail("give the component id, group, [key,] attribute");
  Address address;
  try {
    address.component = std::stoi(arguments[0]);
    address.group = std::stoi(arguments[1]);
  } catch (const std::exception&) {
    Fail("the component id and the group are numbers");
  }
  std::size_t attribute = arguments.size() - 1 - trailing;
  address.keys.assign(arguments.begin() + 2, arguments.begin() + static_cast<long>(attribute));
  address.attribute = arguments[attribute];
  return address;
}

int AttributeNumber(const std::string& text) {
  try {
    std::size_t used = 0;
    int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  Fail("the attribute is a number: " + text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kDescription, "dmictl");
  app.add_flag("--json", json_output, "print machine-readable JSON");
  app.require_subcommand(1);
  app.fallthrough();

  auto* components = app.add_subcommand("components", "list the installed components");
  int groups_component = 0;
  auto* groups = app.add_subcommand("groups", "list the groups of a component (or of all)");
  groups->add_option("component", groups_component, "component id");
  int attributes_component = 0, attributes_group = 0;
  auto* attributes = app.add_subcommand("attributes", "list the attributes of a group");
  attributes->add_option("component", attributes_component, "component id")->required();
  attributes->add_option("group", attributes_group, "group id")->required();

  std::vector<std::string> get_arguments;
  auto* get = app.add_subcommand("get", "get one attribute: component group [key] attribute");
  get->add_option("arguments", get_arguments, "component group [key...] attribute")->required();

  std::vector<std::string> row_arguments;
  bool row_first = false;
  std::string row_next;
  auto* row = app.add_subcommand("row", "get a row: component group key | --first | --next KEY");
  row->add_option("arguments", row_arguments, "component group [key...]")->required();
  row->add_flag("--first", row_first, "the group's first row");
  row->add_option("--next", row_next, "the row after the row with this key");

  int table_component = 0, table_group = 0;
  auto* table = app.add_subcommand("table", "print every row of a group");
  table->add_option("component", table_component, "component id")->required();
  table->add_option("group", table_group, "group id")->required();

  int show_component = 0;
  auto* show = app.add_subcommand("show", "print every group of a component");
  show->add_option("component", show_component, "component id")->required();

  std::vector<std::string> set_arguments;
  auto* set = app.add_subcommand("set", "set an attribute: component group [key] attribute value");
  set->add_option("arguments", set_arguments, "component group [key...] attribute value")
      ->required();
  auto* reserve = app.add_subcommand("reserve", "ask whether a set would be accepted");
  reserve->add_option("arguments", set_arguments, "component group [key...] attribute value")
      ->required();
  auto* release = app.add_subcommand("release", "release a reservation");
  release->add_option("arguments", set_arguments, "component group [key...] attribute value")
      ->required();

  bool follow = false;
  std::int64_t events_from = 1;
  std::size_t events_limit = 1000;
  auto* events = app.add_subcommand("events", "show the event history");
  events->add_flag("--follow,-f", follow, "then print each new event as it arrives");
  events->add_option("--from", events_from, "first sequence number");
  events->add_option("--limit", events_limit, "at most this many past events");

  std::string install_path;
  auto* install = app.add_subcommand("install", "install a component from a MIF file");
  install->add_option("mif", install_path, "host path, or a Windows path such as c:\\x.mif")
      ->required();
  int uninstall_component = 0;
  auto* uninstall = app.add_subcommand("uninstall", "uninstall a component");
  uninstall->add_option("component", uninstall_component, "component id")->required();

  CLI11_PARSE(app, argc, argv);
  auto client = Connect();

  if (*components) {
    json reply = Call(*client, {{"op", "components"}});
    if (json_output) return PrintJson(reply["components"]), 0;
    dmictl::TextTable out{{"ID", "NAME", "INSTRUMENTATION", "SOURCE"}, {}};
    for (const json& entry : reply["components"]) {
      out.rows.push_back({std::to_string(entry.value("id", 0)), entry.value("name", std::string()),
                          GroupRange(entry["instrumented_groups"]),
                          entry.value("source", std::string())});
    }
    std::cout << dmictl::FormatTable(out, kListWidth);
  } else if (*groups) {
    std::vector<int> ids;
    if (groups_component != 0) {
      ids.push_back(groups_component);
    } else {
      json list = Call(*client, {{"op", "components"}});
      for (const json& entry : list["components"]) {
        ids.push_back(entry.value("id", 0));
      }
    }
    json all = json::array();
    dmictl::TextTable out{{"COMPONENT", "GROUP", "NAME", "CLASS", "KEY", "INSTRUMENTATION"}, {}};
    for (int id : ids) {
      json model = ComponentModel(*client, id);
      std::set<int> registered;
      for (const json& group : model["instrumented_groups"]) registered.insert(group.get<int>());
      for (json group : model["component"]["groups"]) {
        int group_id = group.value("id", 0);
        std::string key;
        for (const json& attribute : group["key"])
          key += (key.empty() ? "" : ",") + attribute.dump();
        bool has = registered.count(group_id) > 0;
        out.rows.push_back({std::to_string(id), std::to_string(group_id),
                            group.value("name", std::string()), group.value("class", std::string()),
                            key, has ? "registered" : "not registered"});
        group.erase("attributes");
        group["component"] = id;
        group["registered"] = has;
        all.push_back(group);
      }
    }
    if (json_output) return PrintJson(all), 0;
    std::cout << dmictl::FormatTable(out, kListWidth);
  } else if (*attributes) {
    json model = ComponentModel(*client, attributes_component);
    const json* group = FindGroup(model, attributes_group);
    if (group == nullptr) Fail(sl::FormatStatus(sl::kStatusGroupNotFound));
    if (json_output) return PrintJson((*group)["attributes"]), 0;
    dmictl::TextTable out{{"ID", "NAME", "TYPE", "ACCESS", "VALUE", "KEY"}, {}};
    for (const json& attribute : (*group)["attributes"]) {
      std::string type = attribute.value("type_name", std::string());
      if (attribute.value("max_size", 0) > 0) {
        type += "(" + std::to_string(attribute.value("max_size", 0)) + ")";
      }
      out.rows.push_back({std::to_string(attribute.value("id", 0)),
                          attribute.value("name", std::string()), type,
                          attribute.value("access", std::string()),
                          attribute.value("instrumented", false) ? "instrumented" : "literal",
                          attribute.value("key", false) ? "key" : ""});
    }
    std::cout << dmictl::FormatTable(out, kListWidth);
  } else if (*get) {
    Address address = SplitAddress(get_arguments, 0);
    json reply = Call(*client, {{"op", "get"},
                                {"component", address.component},
                                {"group", address.group},
                                {"key", KeyJson(address.keys)},
                                {"attribute", AttributeNumber(address.attribute)}});
    if (json_output) return PrintJson(reply["value"]), 0;
    const json& value = reply["value"];
    std::printf("%d %s (%s) = %s\n", value.value("id", 0),
                value.value("name", std::string()).c_str(),
                value.value("type_name", std::string()).c_str(), Shown(value).c_str());
  } else if (*row) {
    if (row_arguments.size() < 2) Fail("give the component id and the group");
    json request = {{"op", "row"},
                    {"component", std::stoi(row_arguments[0])},
                    {"group", std::stoi(row_arguments[1])}};
    std::vector<std::string> keys(row_arguments.begin() + 2, row_arguments.end());
    if (row_first + !row_next.empty() + !keys.empty() != 1) {
      Fail("give one of: a key, --first, --next KEY");
    }
    if (row_first) {
      request["mode"] = "first";
    } else if (!row_next.empty()) {
      request["mode"] = "next";
      keys = {row_next};
    } else {
      request["mode"] = "key";
    }
    request["key"] = KeyJson(keys);
    json reply = Call(*client, request);
    if (json_output) return PrintJson(reply["row"]), 0;
    PrintRow(reply["row"]);
  } else if (*table || *show) {
    int component = *table ? table_component : show_component;
    json model = ComponentModel(*client, component);
    std::vector<int> wanted;
    if (*table) {
      if (FindGroup(model, table_group) == nullptr) {
        Fail(sl::FormatStatus(sl::kStatusGroupNotFound) + ": component " +
             std::to_string(component) + " has no group " + std::to_string(table_group));
      }
      wanted.push_back(table_group);
    } else {
      for (const json& group : model["component"]["groups"]) wanted.push_back(group.value("id", 0));
    }
    json all = json::array();
    // show prints every group it can; a group that failed still makes the exit status non-zero.
    int failed_groups = 0;
    for (int group_id : wanted) {
      const json& group = *FindGroup(model, group_id);
      json reply;
      std::string why;
      if (!client->Call({{"op", "table"}, {"component", component}, {"group", group_id}}, &reply,
                        &why)) {
        Fail(why);
      }
      std::uint32_t status = reply.value("status", 0u);
      if (status != 0) ++failed_groups;
      reply.erase("id");
      if (*table && status != 0) {
        if (json_output) PrintJson(reply);
        std::string reason = sl::FormatStatus(status);
        if (reply.contains("error")) reason += ": " + reply.value("error", std::string());
        Fail(reason);
      }
      if (json_output) {
        all.push_back({{"group", group_id},
                       {"name", group.value("name", std::string())},
                       {"status", status},
                       {"rows", reply.value("rows", json::array())}});
        continue;
      }
      if (*show) {
        std::printf("%sGroup %d: %s\n", group_id == wanted.front() ? "" : "\n", group_id,
                    group.value("name", std::string()).c_str());
      }
      if (status != 0) {
        std::printf("  %s\n", sl::FormatStatus(status).c_str());
      } else if (reply["rows"].empty()) {
        std::printf("  (no rows)\n");
      } else {
        PrintRows(group, reply["rows"]);
      }
    }
    if (json_output) PrintJson(*table ? all[0] : all);
    if (failed_groups != 0) {
      std::fprintf(stderr, "dmictl: %d of %zu groups of component %d did not answer\n",
                   failed_groups, wanted.size(), component);
      return 1;
    }
  } else if (*set || *reserve || *release) {
    Address address = SplitAddress(set_arguments, 1);
    const char* op = *set ? "set" : *reserve ? "reserve" : "release";
    json reply = Call(*client, {{"op", op},
                                {"component", address.component},
                                {"group", address.group},
                                {"key", KeyJson(address.keys)},
                                {"attribute", AttributeNumber(address.attribute)},
                                {"value", set_arguments.back()}});
    if (json_output) return PrintJson(reply), 0;
    std::printf("%s: %s\n", op, sl::FormatStatus(0).c_str());
  } else if (*events) {
    std::int64_t last = 0;
    if (follow) last = Call(*client, {{"op", "subscribe"}}).value("last_sequence", std::int64_t{0});
    json reply = Call(*client, {{"op", "events"}, {"from", events_from}, {"limit", events_limit}});
    if (!json_output) {
      std::printf("%-19s  %9s  %7s  %-19s  %4s  %s\n", "TIME", "COMPONENT", "ROW", "SEVERITY",
                  "TYPE", "ASSOCIATED GROUP");
    }
    std::int64_t shown = 0;
    for (const json& event : reply["events"]) {
      PrintEvent(event);
      shown = std::max(shown, event.value("sequence", std::int64_t{0}));
    }
    if (follow) {
      shown = std::max(shown, last);
      for (;;) {
        json message;
        std::string why;
        auto wait = client->Next(&message, std::chrono::milliseconds(-1), &why);
        if (wait != sl::wire::Client::Wait::kMessage) Fail(why);
        if (!message.contains("event")) continue;
        if (message["event"].value("sequence", std::int64_t{0}) <= shown) continue;
        PrintEvent(message["event"]);
      }
    }
  } else if (*install) {
    json request = {{"op", "install"}};
    bool windows = install_path.size() > 2 && install_path[1] == ':';
    if (windows) {
      request["windows_path"] = install_path;
    } else {
      std::ifstream file(install_path, std::ios::binary);
      if (!file) Fail("cannot read " + install_path);
      std::ostringstream text;
      text << file.rdbuf();
      // As bytes: a MIF is ISO 8859-1, which a JSON string would not carry unchanged.
      std::string bytes = text.str();
      request["mif_hex"] =
          sl::wire::ToHex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      request["source"] = install_path;
    }
    json reply = Call(*client, request);
    if (json_output) return PrintJson(reply), 0;
    std::printf("installed component %d\n", reply.value("component", 0));
  } else if (*uninstall) {
    json reply = Call(*client, {{"op", "uninstall"}, {"component", uninstall_component}});
    if (json_output) return PrintJson(reply), 0;
    std::printf("uninstalled component %d\n", uninstall_component);
  }
  return 0;
}
