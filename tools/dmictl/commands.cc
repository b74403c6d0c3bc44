/*
 * Parses dmictl's command line, picks an entry of the command table and runs its function, which
 * asks the service through one session and writes text or JSON. Run builds the Context that
 * carries streams, options and connector; the function then checks its words, calls Open, makes
 * its requests and writes the answer. Failed and UsageFailed write the error and return the exit
 * status, so functions end with them. The table and show commands differ: they stream rows through
 * GroupWriter, and a failure in mid-walk is recorded inside the group's own JSON object, because
 * output has already begun.
 */
#include "tools/dmictl/commands.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "cli/cli.h"
#include "settings/json_text.h"
#include "settings/state_directory.h"
#include "tools/dmictl/arguments.h"
#include "tools/dmictl/output.h"
#include "tools/dmictl/row_writer.h"
#include "tools/dmictl/table_format.h"
#include "tools/prediction_control.h"

namespace dmictl {

namespace mgr = ntorsa::manager;
using nlohmann::json;

namespace {

constexpr const char* kDescription =
    "dmictl: browse and manage the components of the DMI Service Layer (dmisl).\n"
    "Arguments come in the order component id, group, key, attribute, value.\n\n"
    "With --json every command writes JSON on standard output (format_version 1): one\n"
    "document, or JSON lines for events; a failure writes an error object there too.\n\n"
    "Exit status: 0 success; 1 a request failed or dmisl could not be reached; 2 a bad\n"
    "command line. health adds 4 when a device predicts its failure (so 5: some of it\n"
    "could not be asked, and a device predicts failure).\n\n"
    "Environment:\n"
    "  NTORSA_STATE_DIR   state directory whose dmisl.sock is used (default: for root the\n"
    "                     system instance /var/lib/ntorsa when it is there, else\n"
    "                     $XDG_STATE_HOME/ntorsa, else ~/.local/state/ntorsa)";

// Listings stay aligned however wide: one line per entry reads best even when it wraps.
constexpr std::size_t kListWidth = 1000;

// Sorts a copy and folds neighbours into ranges: {5, 1, 2, 3} becomes "groups 1-3,5". An empty
// list gives "none" without the word "groups".
std::string GroupRange(const std::vector<std::int32_t>& groups) {
  std::vector<std::int32_t> ids = groups;
  if (ids.empty()) return "none";
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    // j ends on the last id of the run that starts at i. An equal id does not continue a run, so
    // {1, 2, 2, 3} would give "1-2,2-3".
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(ids[i]);
    if (j > i) text += "-" + std::to_string(ids[j]);
    i = j + 1;
  }
  return "groups " + text;
}

json AttributeJson(const mgr::AttributeInfo& attribute) {
  json entry = {{"id", attribute.id},
                {"name", attribute.name},
                {"description", attribute.description},
                {"type", static_cast<std::int32_t>(attribute.type)},
                {"type_name", attribute.type_name},
                {"max_size", attribute.max_size},
                {"access", attribute.access_name},
                {"instrumented", attribute.instrumented},
                {"key", attribute.key}};
  // The field is left out, not written as an empty array, so a reader has to allow for its
  // absence.
  if (!attribute.enumeration.empty()) {
    json items = json::array();
    for (const auto& item : attribute.enumeration) {
      items.push_back({{"value", item.value}, {"text", item.text}});
    }
    entry["enumeration"] = std::move(items);
  }
  return entry;
}

// Whether the group is registered comes from the component's model, not from the group, so the
// caller looks it up and passes it in.
json GroupJson(const mgr::GroupInfo& group, std::int32_t component, bool registered) {
  return {{"component", component},
          {"id", group.id},
          {"name", group.name},
          {"class", group.class_name},
          {"description", group.description},
          {"key", group.key},
          {"registered", registered}};
}

// The model of the command's component, or the failure already reported.
std::shared_ptr<const mgr::ComponentInfo> Model(Context& context, mgr::Session& session,
                                                std::int32_t component, int* exit) {
  auto model = session.Component(component);
  // On failure the error is written and *exit set before null is returned; on success *exit is
  // left alone.
  if (!model) {
    *exit = Failed(context, model.error());
    return nullptr;
  }
  return *model;
}

// ------------------------------------------------------------------ listings

int RunComponents(Context& context) {
  if (!context.options.words.empty()) return UsageFailed(context, "components takes no arguments");
  auto session = Open(context);
  if (!session) return kExitFailed;
  auto list = session->Components();
  if (!list) return Failed(context, list.error());
  if (context.options.json) {
    json components = json::array();
    for (const mgr::ComponentInfo& entry : *list) {
      components.push_back({{"id", entry.id},
                            {"name", entry.name},
                            {"description", entry.description},
                            {"source", entry.source},
                            {"installed_at", IsoTime(entry.installed_at_ms)},
                            {"installed_at_ms", entry.installed_at_ms},
                            {"instrumented_groups", entry.instrumented_groups}});
    }
    WriteDocument(context.out, {{"components", std::move(components)}});
    return kExitOk;
  }
  TextTable out{{"ID", "NAME", "INSTRUMENTATION", "SOURCE"}, {}};
  for (const mgr::ComponentInfo& entry : *list) {
    out.rows.push_back({std::to_string(entry.id), entry.name, GroupRange(entry.instrumented_groups),
                        entry.source});
  }
  context.out << FormatTable(out, kListWidth);
  return kExitOk;
}

// Without a word it first asks for the component ids, then for each model in turn. Table and JSON
// are both gathered before anything is written, so a failure halfway leaves just the error on the
// output and no partial listing.
int RunGroups(Context& context) {
  const auto& words = context.options.words;
  if (words.size() > 1) return UsageFailed(context, "groups takes at most a component id");
  std::vector<std::int32_t> ids;
  if (!words.empty()) {
    std::string why;
    auto id = ParseId(words[0], "component id", &why);
    if (!id) return UsageFailed(context, why);
    ids.push_back(*id);
  }
  auto session = Open(context);
  if (!session) return kExitFailed;
  if (ids.empty()) {
    auto list = session->Components();
    if (!list) return Failed(context, list.error());
    for (const mgr::ComponentInfo& entry : *list) ids.push_back(entry.id);
  }
  json all = json::array();
  TextTable out{{"COMPONENT", "GROUP", "NAME", "CLASS", "KEY", "INSTRUMENTATION"}, {}};
  for (std::int32_t id : ids) {
    int exit = 0;
    auto model = Model(context, *session, id, &exit);
    if (!model) return exit;
    for (const mgr::GroupInfo& group : model->groups) {
      // The key attributes' ids joined by commas, such as "1,2"; a group without a key leaves the
      // cell empty.
      std::string key;
      for (std::int32_t attribute : group.key) {
        if (!key.empty()) key += ',';
        key += std::to_string(attribute);
      }
      bool registered = model->Instrumented(group.id);
      out.rows.push_back({std::to_string(id), std::to_string(group.id), group.name,
                          group.class_name, key, registered ? "registered" : "not registered"});
      all.push_back(GroupJson(group, id, registered));
    }
  }
  if (context.options.json) {
    WriteDocument(context.out, {{"groups", std::move(all)}});
  } else {
    context.out << FormatTable(out, kListWidth);
  }
  return kExitOk;
}

// The component and group of a command that takes exactly these two words.
bool ComponentAndGroup(Context& context, const char* command, std::int32_t* component,
                       std::int32_t* group, int* exit) {
  const auto& words = context.options.words;
  // ParseRowAddress takes further words as parts of a key, so the count has to be checked here
  // first.
  if (words.size() != 2) {
    *exit = UsageFailed(context, std::string(command) + " takes the component id and the group");
    return false;
  }
  std::string why;
  auto address = ParseRowAddress(words, &why);
  if (!address) {
    *exit = UsageFailed(context, why);
    return false;
  }
  *component = address->component;
  *group = address->group;
  return true;
}

// A command about one group: its words parsed, the session opened, the group found.
struct GroupTarget {
  // Kept here so that the session is still open after OpenGroup returns; RunTable walks the group
  // with it.
  std::unique_ptr<mgr::Session> session;
  std::int32_t component = 0;
  std::shared_ptr<const mgr::GroupInfo> group;
};

// False means that the failure is already reported and *exit holds the status. The target may then
// be half filled, with a session but no group.
bool OpenGroup(Context& context, const char* command, GroupTarget* target, int* exit) {
  std::int32_t component = 0, group_id = 0;
  if (!ComponentAndGroup(context, command, &component, &group_id, exit)) return false;
  target->session = Open(context);
  // Open has already said why, so just the status is left to set.
  if (!target->session) {
    *exit = kExitFailed;
    return false;
  }
  target->component = component;
  auto group = target->session->Group(component, group_id);
  if (!group) {
    *exit = Failed(context, group.error());
    return false;
  }
  target->group = *group;
  return true;
}

int RunAttributes(Context& context) {
  GroupTarget target;
  int exit = 0;
  if (!OpenGroup(context, "attributes", &target, &exit)) return exit;
  const mgr::GroupInfo* group = target.group.get();
  std::int32_t component = target.component, group_id = group->id;
  if (context.options.json) {
    json attributes = json::array();
    for (const auto& attribute : group->attributes) attributes.push_back(AttributeJson(attribute));
    WriteDocument(
        context.out,
        {{"component", component}, {"group", group_id}, {"attributes", std::move(attributes)}});
    return kExitOk;
  }
  TextTable out{{"ID", "NAME", "TYPE", "ACCESS", "VALUE", "KEY"}, {}};
  for (const auto& attribute : group->attributes) {
    std::string type = attribute.type_name;
    // A positive size is appended, so a type of size 64 ends in "(64)"; otherwise the type's name
    // stands alone.
    if (attribute.max_size > 0) type += "(" + std::to_string(attribute.max_size) + ")";
    out.rows.push_back({std::to_string(attribute.id), attribute.name, type, attribute.access_name,
                        attribute.instrumented ? "instrumented" : "literal",
                        attribute.key ? "key" : ""});
  }
  context.out << FormatTable(out, kListWidth);
  return kExitOk;
}

// ------------------------------------------------------------------ values

int RunGet(Context& context) {
  std::string why;
  // No trailing words here, so the last word is the attribute and those between group and
  // attribute are the key: "1 15 1 4" reads attribute 4 of component 1, group 15, in the row with
  // key 1.
  auto address = ParseAddress(context.options.words, 0, &why);
  if (!address) return UsageFailed(context, why);
  auto session = Open(context);
  if (!session) return kExitFailed;
  auto value = session->Get(address->component, address->group, address->key, address->attribute);
  if (!value) return Failed(context, value.error());
  // Names and enumeration texts are part of the answer: without them it is a failure, not a
  // bare value.
  auto described = session->Group(address->component, address->group);
  if (!described) return Failed(context, described.error());
  const mgr::GroupInfo* group = described->get();
  // A group or attribute that is not found leaves this null. The value is still written, in text
  // with an empty name and type.
  const mgr::AttributeInfo* attribute =
      group != nullptr ? group->FindAttribute(address->attribute) : nullptr;
  if (context.options.json) {
    WriteDocument(context.out, ValueJson(*value, attribute, true, context.options.raw));
    return kExitOk;
  }
  context.out << value->attribute << " " << (attribute != nullptr ? attribute->name : "") << " ("
              << (attribute != nullptr ? attribute->type_name : "")
              << ") = " << Shown(*value, attribute) << "\n";
  return kExitOk;
}

int RunRow(Context& context) {
  std::string why;
  auto address = ParseRowAddress(context.options.words, &why);
  if (!address) return UsageFailed(context, why);
  const Options& options = context.options;
  // The three conditions add up as 0 or 1 each, so exactly one must hold: no selector gives 0,
  // --first together with a key gives 2, and both are refused.
  if (options.first + !options.next.empty() + !address->key.empty() != 1) {
    return UsageFailed(context, "give one of: a key, --first, --next KEY");
  }
  mgr::RowMode mode = mgr::RowMode::kKey;
  if (options.first) {
    mode = mgr::RowMode::kFirst;
  } else if (!options.next.empty()) {
    mode = mgr::RowMode::kNext;
    // The check above made sure that no key was given among the words, so nothing is lost when the
    // --next key takes its place.
    address->key = {options.next};
  }
  auto session = Open(context);
  if (!session) return kExitFailed;
  auto row = session->GetRow(address->component, address->group, mode, address->key);
  if (!row) return Failed(context, row.error());
  auto described = session->Group(address->component, address->group);
  if (!described) return Failed(context, described.error());
  const mgr::GroupInfo* group = described->get();
  if (context.options.json) {
    WriteDocument(context.out, RowJson(*row, group, context.options.raw));
    return kExitOk;
  }
  TextTable out{{"ID", "ATTRIBUTE", "TYPE", "VALUE"}, {}};
  // A value whose attribute the group does not describe is still listed, with an empty name and
  // the number of its type in place of the type's name.
  for (const mgr::Value& value : row->values) {
    const mgr::AttributeInfo* attribute =
        group != nullptr ? group->FindAttribute(value.attribute) : nullptr;
    out.rows.push_back(
        {std::to_string(value.attribute), attribute ? attribute->name : "",
         attribute ? attribute->type_name : std::to_string(static_cast<int>(value.type)),
         Shown(value, attribute)});
  }
  context.out << FormatTable(out, kListWidth);
  return kExitOk;
}

// One group's rows, written as they arrive: for programs each row as soon as it comes; for
// people the group's rows are aligned, so its table is written once the group is complete.
class GroupWriter {
 public:
  // The constructor writes the opening of the JSON object and End its closing, so each writer
  // needs one End after its last row. json_prefix is put unescaped right after the brace and must
  // therefore be finished JSON members with a trailing comma; RunTable passes the document's
  // fields this way, RunShow nothing.
  GroupWriter(Context& context, const mgr::GroupInfo& group, bool with_heading, bool first_group,
              const std::string& json_prefix = "")
      : context_(context), out_(context.out), group_(group) {
    if (context.options.json) {
      json attributes = json::array();
      for (const auto& attribute : group.attributes) {
        attributes.push_back(
            {{"id", attribute.id}, {"name", attribute.name}, {"type_name", attribute.type_name}});
      }
      // Written by hand instead of as one json value, so that the rows can follow one by one
      // without the whole group being held in memory.
      out_ << "{" << json_prefix << "\"group\": " << group.id
           << ", \"name\": " << ntorsa::settings::JsonText(group.name)
           << ", \"attributes\": " << ntorsa::settings::JsonText(attributes) << ", \"rows\": [";
    } else {
      // Cells meet their headings by position, so a row's values are expected in the order of the
      // group's attributes.
      for (const auto& attribute : group.attributes) table_.headings.push_back(attribute.name);
      if (with_heading) {
        out_ << (first_group ? "" : "\n") << "Group " << group.id << ": " << group.name << "\n";
      }
    }
  }

  void Row(const mgr::Row& row) {
    if (context_.options.json) {
      // The separator goes before the row, since it is not known yet whether another follows: the
      // first row gets a line break alone, later ones a comma too.
      line_.assign(rows_ == 0 ? "\n" : ",\n");
      AppendRowJson(row, &group_, context_.options.raw, &line_);
      out_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
    } else {
      std::vector<std::string> cells;
      for (const mgr::Value& value : row.values) {
        cells.push_back(Shown(value, group_.FindAttribute(value.attribute)));
      }
      // Held until End, because the column widths depend on all rows of the group.
      table_.rows.push_back(std::move(cells));
    }
    ++rows_;
  }

  // Answers the walk's failure, if any.
  std::optional<mgr::Error> End(const mgr::Result<mgr::Done>& walked) {
    std::optional<mgr::Error> failure;
    if (!walked) failure = walked.error();
    if (context_.options.json) {
      // The status comes after the rows because it is known only then. A program has to read it
      // before it takes the rows as complete: a walk that broke off leaves the earlier rows in
      // place with a status other than 0.
      out_ << "], \"status\": " << (failure ? failure->status : 0);
      if (failure) {
        // The fields of the error object that a failure of another command writes.
        out_ << ", \"status_name\": "
             << ntorsa::settings::JsonText(std::string(mgr::StatusName(failure->status)))
             << ", \"error\": " << ntorsa::settings::JsonText(failure->Text());
      }
      out_ << "}";
    } else if (failure && rows_ == 0) {
      out_ << "  " << mgr::FormatStatus(failure->status) << "\n";
    } else if (rows_ == 0) {
      out_ << "  (no rows)\n";
    } else {
      out_ << FormatTable(table_, TerminalWidth());
      if (failure) out_ << "  " << mgr::FormatStatus(failure->status) << "\n";
    }
    return failure;
  }

 private:
  Context& context_;
  std::ostream& out_;
  // Not owned: RunTable's target or RunShow's model keeps the group alive while the writer is in
  // use.
  const mgr::GroupInfo& group_;
  TextTable table_;
  // Decides the separator before a row and, in End, whether there is a table to show at all.
  std::size_t rows_ = 0;
  // Reused from row to row, so that its storage need not be allocated again each time.
  std::string line_;
};

int RunTable(Context& context) {
  GroupTarget target;
  int exit = 0;
  if (!OpenGroup(context, "table", &target, &exit)) return exit;
  std::int32_t component = target.component;
  auto& session = target.session;
  const mgr::GroupInfo* group = target.group.get();
  // Makes the group's object the whole document: the version and component stand in front of the
  // fields that GroupWriter writes itself.
  std::string prefix = "\"format_version\": " + std::to_string(kFormatVersion) +
                       ", \"component\": " + std::to_string(component) + ", ";
  GroupWriter writer(context, *group, false, true, prefix);
  // The walk is End's argument, so it has finished, and its rows have gone through Row, before End
  // writes anything.
  auto failure = writer.End(session->Walk(component, group->id, [&](const mgr::Row& row) {
    writer.Row(row);
    return true;
  }));
  if (context.options.json) context.out << "\n";
  // Failed is not used here: with --json it would write a second object after a document that
  // already holds the error.
  if (failure) {
    context.err << "dmictl: " << failure->Text() << WhatToDo(*failure) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int RunShow(Context& context) {
  const auto& words = context.options.words;
  if (words.size() != 1) return UsageFailed(context, "show takes the component id");
  std::string why;
  auto component = ParseId(words[0], "component id", &why);
  if (!component) return UsageFailed(context, why);
  auto session = Open(context);
  if (!session) return kExitFailed;
  int exit = 0;
  auto model = Model(context, *session, *component, &exit);
  if (!model) return exit;
  if (context.options.json) {
    // Opened by hand and closed after the walk. From here on a failure has to be recorded within
    // the groups, since a separate error document would break this one.
    context.out << "{\"format_version\": " << kFormatVersion << ", \"component\": " << *component
                << ", \"groups\": [\n";
  }
  // Every group is shown that can be; one that failed still makes the exit status 1. The
  // groups are walked in one pipeline, each written as its rows come.
  int failed = 0;
  std::vector<std::int32_t> ids;
  for (const mgr::GroupInfo& group : model->groups) ids.push_back(group.id);
  // Index of the group being written, in both ids and model->groups. The callbacks ignore the id
  // they are given, so this relies on the walk finishing the groups in the order of ids.
  std::size_t current = 0;
  // Holds one writer at a time. The constructor already writes the group's opening, so the next
  // writer may be made only after End has closed the one before.
  std::optional<GroupWriter> writer;
  auto begin = [&] {
    if (context.options.json && current != 0) context.out << ",\n";
    writer.emplace(context, model->groups[current], true, current == 0);
  };
  // A component without groups gets no writer, and its JSON document has an empty groups array.
  if (!ids.empty()) begin();
  (void)session->WalkGroups(
      model->id, ids,
      [&](std::int32_t, const mgr::Row& row) {
        writer->Row(row);
        return true;
      },
      [&](std::int32_t, const mgr::Result<mgr::Done>& walked) {
        if (writer->End(walked)) ++failed;
        // Begins the next group as soon as this one ends, whether it failed or not. Without the
        // test, begin would index past the last group.
        if (++current < ids.size()) begin();
      });
  if (context.options.json) context.out << "\n]}\n";
  // Each failed group has shown its own status in the output, so standard error gets just the
  // count.
  if (failed != 0) {
    context.err << "dmictl: " << failed << " of " << model->groups.size() << " groups of component "
                << *component << " did not answer\n";
    return kExitFailed;
  }
  return kExitOk;
}

// set, reserve and release share their words and differ in the request alone.
int Change(Context& context, const char* name,
           mgr::Result<mgr::Done> (mgr::Session::*request)(std::int32_t, std::int32_t,
                                                           const mgr::Key&, std::int32_t,
                                                           const mgr::Datum&)) {
  std::string why;
  // One trailing word, the value: "1 15 1 4 2" sets attribute 4 to 2 in the row with key 1 of
  // component 1, group 15.
  auto address = ParseAddress(context.options.words, 1, &why);
  if (!address) return UsageFailed(context, why);
  auto session = Open(context);
  if (!session) return kExitFailed;
  // A value left out shifts every word by one ("set 1 15 1 4" reads 4 as the value of
  // attribute 1 with no key), which the group's key tells apart.
  auto group = session->Group(address->component, address->group);
  if (!group) return Failed(context, group.error());
  // With a group whose key has one part, the words "1 15 1 4" parse to an empty key, and 1 != 0
  // refuses them before any request is made. This counts as a bad command line, status 2, although
  // it took the service to find out.
  if (std::size_t parts = (*group)->key.size(); parts != address->key.size()) {
    return UsageFailed(
        context, "group " + std::to_string(address->group) + " (" + (*group)->name + ") has " +
                     (parts == 0 ? std::string("no key")
                                 : "a key of " + std::to_string(parts) +
                                       (parts == 1 ? " value" : " values")) +
                     ": give the component id, the group, " + (parts == 0 ? "" : "the key, ") +
                     "the attribute and the value");
  }
  const std::string& value = context.options.words.back();
  std::int64_t number = 0;
  // Just text that is a number to its last character goes to the check below. "12x" stops early
  // and a number beyond 64 bits sets an error; such values, like plain text, are passed on
  // unchecked.
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  const mgr::AttributeInfo* attribute = (*group)->FindAttribute(address->attribute);
  if (error == std::errc() && end == value.data() + value.size() && attribute != nullptr) {
    // An empty refusal means no objection. The check applies to reserve and release as much as to
    // set, and a refused value is never sent.
    std::string refusal =
        ntorsa::tools::ControlValueRefusal((*group)->class_name, attribute->name, number);
    if (!refusal.empty()) return UsageFailed(context, refusal);
  }
  // Calls whichever of Set, Reserve or Release was passed in. The value goes as the text that was
  // typed, even when it was parsed as a number above.
  auto done = ((*session).*request)(address->component, address->group, address->key,
                                    address->attribute, value);
  if (!done) return Failed(context, done.error());
  if (context.options.json) {
    WriteDocument(context.out, {{"status", 0}, {"operation", name}});
  } else {
    context.out << name << ": " << mgr::FormatStatus(0) << "\n";
  }
  return kExitOk;
}

int RunSet(Context& context) { return Change(context, "set", &mgr::Session::Set); }
int RunReserve(Context& context) { return Change(context, "reserve", &mgr::Session::Reserve); }
int RunRelease(Context& context) { return Change(context, "release", &mgr::Session::Release); }

// ------------------------------------------------------------------ components

// The whole of a MIF file given by its host path; false and why when it cannot be read (a
// folder, a device, a file that is not there).
bool ReadMifFile(const std::string& path, std::string* text, std::string* why) {
  std::error_code error;
  // The overload with an error code does not throw. False covers both a path that cannot be
  // examined and one of the wrong kind; the message takes the system's reason when there is one.
  if (!std::filesystem::is_regular_file(path, error)) {
    *why = "cannot read " + path + ": " +
           (error ? error.message() : std::string("it is not a regular file")) +
           "; give the MIF file's path";
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  // Inserting a stream buffer that yields no characters sets the fail bit, so an empty file would
  // look like a failed read. That is why the condition below peeks for the end of the file first.
  std::ostringstream read;
  // An empty file is read as such: the Service Layer says what a MIF lacks.
  if (!file || (file.peek() != std::ifstream::traits_type::eof() && !(read << file.rdbuf()))) {
    *why = "cannot read " + path;
    return false;
  }
  *text = read.str();
  return true;
}

int RunInstall(Context& context) {
  const auto& words = context.options.words;
  if (words.size() != 1) return UsageFailed(context, "install takes one MIF file");
  const std::string& path = words[0];
  auto session = Open(context);
  if (!session) return kExitFailed;
  // Only a starting value: both branches below replace it or return.
  mgr::Result<std::int32_t> installed = mgr::Error{};
  // A colon as second character marks a Windows path such as c:\x.mif, which is handed on as a
  // path. Anything else is read here and sent as text, so a host file named "a:b" needs "./" in
  // front.
  bool windows = path.size() > 2 && path[1] == ':';
  if (windows) {
    installed = session->InstallWindowsPath(path);
  } else {
    std::string text, why;
    // An unreadable file is reported as a failed request, status 1, and not as a bad command line.
    if (!ReadMifFile(path, &text, &why)) return Failed(context, {mgr::kMifUnreadable, why});
    installed = session->InstallText(text, path);
  }
  if (!installed) return Failed(context, installed.error());
  if (context.options.json) {
    WriteDocument(context.out, {{"status", 0}, {"component", *installed}});
  } else {
    context.out << "installed component " << *installed << "\n";
  }
  return kExitOk;
}

int RunUninstall(Context& context) {
  const auto& words = context.options.words;
  if (words.size() != 1) return UsageFailed(context, "uninstall takes the component id");
  std::string why;
  auto component = ParseId(words[0], "component id", &why);
  if (!component) return UsageFailed(context, why);
  auto session = Open(context);
  if (!session) return kExitFailed;
  auto done = session->Uninstall(*component);
  if (!done) return Failed(context, done.error());
  if (context.options.json) {
    WriteDocument(context.out, {{"status", 0}, {"component", *component}});
  } else {
    context.out << "uninstalled component " << *component << "\n";
  }
  return kExitOk;
}

// The options are bound by reference, so CLI11 writes into the Context's options during the parse,
// before RunRow looks at them.
void AddRowOptions(CLI::App& command, Options& options) {
  command.add_flag("--first", options.first, "the group's first row");
  command.add_option("--next", options.next, "the row after the row with this key");
}

// Run adds the subcommands in this order. Empty words mean that no positional argument is
// declared, and a null add_options that the command has no options of its own. Run keeps pointers
// to these entries while it works.
const std::vector<Command> kCommands = {
    {"components", "list the installed components", "", nullptr, RunComponents},
    {"groups", "list the groups of a component (or of all)", "[component]", nullptr, RunGroups},
    {"attributes", "list the attributes of a group", "component group", nullptr, RunAttributes},
    {"get", "get one attribute", "component group [key...] attribute", nullptr, RunGet},
    {"row", "get a row: by key, --first, or --next KEY", "component group [key...]", AddRowOptions,
     RunRow},
    {"table", "print every row of a group", "component group", nullptr, RunTable},
    {"show", "print every group of a component", "component", nullptr, RunShow},
    {"set", "set an attribute", "component group [key...] attribute value", nullptr, RunSet},
    {"reserve", "ask whether a set would be accepted", "component group [key...] attribute value",
     nullptr, RunReserve},
    {"release", "release a reservation", "component group [key...] attribute value", nullptr,
     RunRelease},
    {"events", "show the event history (repeats folded unless --all)", "", AddEventsOptions,
     RunEvents},
    {"health", "one line per storage device: identity, monitoring, predicted failure", "",
     AddHealthOptions, RunHealth},
    {"install", "install a component from a MIF file",
     "mif (a host path, or a Windows path such as c:\\x.mif)", nullptr, RunInstall},
    {"uninstall", "uninstall a component", "component", nullptr, RunUninstall},
};

}  // namespace

const std::vector<Command>& Commands() { return kCommands; }

namespace {

// The error object, as the command's other output is written: a document, or one more line.
void WriteError(Context& context, json error) {
  if (context.json_lines) {
    WriteLine(context.out, std::move(error));
  } else {
    WriteDocument(context.out, std::move(error));
  }
}

}  // namespace

// The text begins with "; " because callers append it straight to the error's message; without
// advice it is empty and the message stays as it is.
std::string WhatToDo(const mgr::Error& error) {
  if (error.status == mgr::kNotRegistered) {
    return "; its instrumentation is not running: start it (it registers as it starts)";
  }
  return "";
}

// With --json the error goes to both streams, an object on standard output and a line on standard
// error. Call it only while no JSON document has been started on the output.
int Failed(Context& context, const mgr::Error& error) {
  if (context.options.json) WriteError(context, ErrorJson(error));
  context.err << "dmictl: " << error.Text() << WhatToDo(error) << "\n";
  return kExitFailed;
}

// Like Failed, but with status 2 and a pointer to the help, for requests that are wrong as typed.
int UsageFailed(Context& context, const std::string& message) {
  if (context.options.json) WriteError(context, UsageErrorJson(message));
  context.err << "dmictl: " << message << "\nRun with --help for more information.\n";
  return kExitUsage;
}

// Null means that the failure is already reported: callers return kExitFailed and must not report
// it again.
std::unique_ptr<mgr::Session> Open(Context& context) {
  mgr::Session::Options options;
  // Given to the session as it is opened, so --raw has to be parsed before the connection is made.
  options.raw = context.options.raw;
  auto session = context.connect(options);
  if (!session) {
    Failed(context, session.error());
    return nullptr;
  }
  if (context.options.verbose) {
    context.err << "dmictl: using "
                << ntorsa::settings::DescribeInstance((*session)->state_directory()) << "\n";
  }
  return std::move(*session);
}

int Run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
        Connector connect) {
  // An empty connect falls back to the real service; a caller may pass its own to supply the
  // sessions. The Context has to exist before the app, whose options are bound to its fields.
  Context context{out, err, {}, connect ? std::move(connect) : [](const auto& options) {
                    return mgr::Session::Connect(options);
                  }};
  CLI::App app(kDescription, "dmictl");
  ntorsa::cli::AddVersion(app, "dmictl");
  app.add_flag("--json", context.options.json, "print machine-readable JSON");
  app.add_flag("--raw", context.options.raw, "with --json: each value's bytes in hexadecimal");
  app.add_flag("-v,--verbose", context.options.verbose,
               "say which instance (state directory) is used, on standard error");
  app.require_subcommand(1);
  // Lets --json and the other general options stand after the command's name too. Set before the
  // subcommands are added, since they inherit it when they are created.
  app.fallthrough();
  // Leads from the parsed subcommand back to its table entry. The order by pointer does not
  // matter, since just one subcommand can be chosen.
  std::map<const CLI::App*, const Command*> chosen;
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    if (command.words[0] != '\0') {
      // The commands share one vector for their words, which works because a single command is
      // parsed per run.
      sub->add_option("arguments", context.options.words, command.words);
    }
    if (command.add_options != nullptr) command.add_options(*sub, context.options);
    chosen[sub] = &command;
  }
  std::string wrong;
  if (auto exit = ntorsa::cli::Parse(app, arguments, out, err, &wrong)) {
    // After a failed parse the flag in options may not be set yet, so the raw arguments are
    // searched for --json. Status 0 here is an early end such as --help, which is no error and
    // gets no object.
    if (*exit != 0 && std::find(arguments.begin(), arguments.end(), "--json") != arguments.end()) {
      for (const auto& [sub, command] : chosen) {
        // The events command writes JSON lines, so its error has to be one more line and not a
        // document; this must be settled before WriteError is called.
        if (sub->parsed()) context.json_lines = command->run == RunEvents;
      }
      WriteError(context, UsageErrorJson(wrong + "; see dmictl --help"));
    }
    return *exit;
  }
  if (context.options.raw && !context.options.json) {
    return UsageFailed(context, "--raw shows the bytes of values only in JSON: add --json");
  }
  for (const auto& [sub, command] : chosen) {
    if (sub->parsed()) return command->run(context);
  }
  // A fallback: require_subcommand(1) has already refused a command line without a command.
  return UsageFailed(context, "give a command");
}

}  // namespace dmictl
