/*
 * Turns the models of the installed components into the text of an SMIv2 MIB module. Writer
 * appends the definitions to one stream in order: the component table, the components with a place
 * of their class, those served by id, then events, the notification and conformance. Along the way
 * it collects the names of the accessible objects, which the conformance part lists at the end.
 * The header is made last but put first, because its imports depend on the types the body uses.
 * Table layouts and index forms come from the layout and placement code.
 */
#include "tools/dmisnmp/mib_writer.h"

#include <cctype>
#include <ctime>
#include <set>
#include <sstream>

#include "tools/dmisnmp/device_view.h"
#include "tools/dmisnmp/layout.h"
#include "tools/dmisnmp/oid.h"
#include "tools/dmisnmp/placement.h"

namespace dmisnmp {

namespace mgr = ntorsa::manager;

namespace {

constexpr std::size_t kMaxDescriptor = 64;  // SMIv2's limit
// When the module's layout was last defined: the same components give the same text. A
// change of what this writer writes for them changes the date.
constexpr const char* kRevision = "202701040000Z";

// Text inside a quoted SMI string: no double quotes, printable ASCII only.
std::string Quoted(const std::string& text) {
  // Works byte by byte, so a UTF-8 character of two bytes becomes two question marks. Newlines and
  // tabs stay, as a quoted SMI string may span lines.
  std::string out;
  for (unsigned char c : text) {
    if (c == '"') {
      // A double quote would end the SMI string early, so it becomes a single one.
      out += '\'';
    } else if (c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return "\"" + out + "\"";
}

std::string Lower(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Cuts to the descriptor limit, then drops trailing hyphens, since an SMI name must not end in
// one; the cut itself can expose one.
std::string Limit(std::string text) {
  if (text.size() > kMaxDescriptor) text.resize(kMaxDescriptor);
  while (!text.empty() && text.back() == '-') text.pop_back();
  return text;
}

// SMI requires a DESCRIPTION clause, so an attribute or group without a text falls back to the
// caller's substitute, here its name.
std::string Description(const std::string& text, const std::string& fallback) {
  return Quoted(text.empty() ? fallback : text);
}

// An enumeration as SMI's named numbers; labels unique, starting with a lower-case letter.
std::string EnumerationSyntax(const mgr::AttributeInfo& attribute) {
  // Labels need to be unique only within one enumeration, so this set is separate from the
  // module's names.
  std::set<std::string> used;
  std::string out = "INTEGER {";
  bool first = true;
  for (const mgr::EnumerationItem& item : attribute.enumeration) {
    // SMI's INTEGER has 32 bits; an item outside that range cannot be written and is left out.
    if (item.value < -2147483648LL || item.value > 2147483647LL) continue;
    std::string label = Lower(DescriptorPart(item.text));
    // "Non-Critical" becomes nonCritical, while "2 GB" gives 2GB, which starts with a digit and so
    // becomes v2GB. A text without letters or digits leaves just "v".
    if (label.empty() || !std::isalpha(static_cast<unsigned char>(label[0]))) label = "v" + label;
    label = Limit(label);
    if (!used.insert(label).second) {
      // A repeated label gets its value appended: a second "Other" with value 7 becomes otherV7.
      // Cutting to 52 characters leaves room for the V and up to ten digits, 63 in all. The sign
      // is dropped because a label cannot contain a minus.
      label = Limit(label.substr(0, kMaxDescriptor - 12) + "V" +
                    std::to_string(item.value < 0 ? -item.value : item.value));
      used.insert(label);
    }
    out += (first ? " " : ", ") + label + "(" + std::to_string(item.value) + ")";
    first = false;
  }
  return out + " }";
}

// The full syntax, with sizes and named numbers, as an OBJECT-TYPE shows it. BaseSyntax derives
// the short form from this text, so a change of wording here must keep its two patterns, "INTEGER
// {" and " (", working.
std::string SyntaxText(const ColumnLayout& column) {
  const mgr::AttributeInfo& attribute = *column.attribute;
  switch (column.syntax) {
    case Syntax::kInteger32:
      if (!attribute.enumeration.empty()) return EnumerationSyntax(attribute);
      // Index values become sub-identifiers, which are unsigned, so the range of an index column
      // excludes negative numbers.
      return column.index ? "Integer32 (0..2147483647)" : "Integer32";
    case Syntax::kCounter32:
      return "Counter32";
    case Syntax::kGauge32:
      return "Gauge32";
    case Syntax::kCounter64:
      // A 64-bit integer attribute travels as Counter64 but is not a counter; the textual
      // convention tells a manager so. Header defines that type when it finds the name in the
      // body.
      return attribute.type == mgr::DataType::kInteger64 ? "NtorsaInteger64" : "Counter64";
    case Syntax::kOctetString: {
      // Without a declared maximum, the largest size that SMI allows an octet string is given.
      int size = attribute.max_size > 0 ? attribute.max_size : 65535;
      return "OCTET STRING (SIZE (0.." + std::to_string(size) + "))";
    }
    case Syntax::kDisplayString: {
      int size = attribute.type == mgr::DataType::kDate ? 32 : attribute.max_size;
      if (size <= 0) size = 255;
      // DisplayString is limited to 255 characters by its definition, so longer text needs the
      // module's own type. A maximum of 255 still gives DisplayString; 256 gives NtorsaText.
      if (size <= 255) return "DisplayString (SIZE (0.." + std::to_string(size) + "))";
      return "NtorsaText (SIZE (0.." + std::to_string(size) + "))";
    }
  }
  return "OCTET STRING";
}

// The SEQUENCE entry's type of a column (no sub-typing, as SMI wants it there).
std::string BaseSyntax(const ColumnLayout& column) {
  std::string syntax = SyntaxText(column);
  if (syntax.rfind("INTEGER {", 0) == 0) return "INTEGER";
  // Cuts at the first opening parenthesis, so "OCTET STRING (SIZE (0..16))" becomes OCTET STRING.
  if (auto brace = syntax.find(" ("); brace != std::string::npos) syntax.resize(brace);
  return syntax;
}

// Made for one call of Write: names, member lists and output accumulate in the object, and a
// second call would find them filled. It refers to the caller's vector of components, which must
// outlive it.
class Writer {
 public:
  explicit Writer(const std::vector<std::shared_ptr<const mgr::ComponentInfo>>& components)
      : components_(components) {}

  std::string Write() {
    // Names entered before any are generated keep their spelling; a generated name that collides
    // with one gets a number instead.
    names_.insert("ntorsaDmiMIB");
    names_.insert("varnell");
    ComponentTable();
    std::vector<std::pair<std::int32_t, std::string>> names;
    for (const auto& component : components_) names.emplace_back(component->id, component->name);
    // Placement is decided once from the whole list, so that each component's node, name prefix
    // and index form agree between the passes below.
    auto placements = PlaceComponents(std::move(names));
    // Placed classes first, so that their names never depend on the other components.
    bool classes = false;
    // The outer loop runs over the known classes, so placed components appear in the order of that
    // table and not in the order of installation.
    for (const ComponentClass& known : kComponentClasses) {
      for (const auto& component : components_) {
        const Placement& placement = placements[component->id];
        // Compares addresses, which works because `known` is a reference to the table's own entry;
        // a copy would never match.
        if (placement.component_class != &known) continue;
        // The parent node is written just before the first placed component, and not at all when
        // there is none.
        if (!classes) {
          out_ << "ntorsaClasses OBJECT IDENTIFIER ::= { ntorsaDmiMIB " << kClassesArc << " }\n\n";
          names_.insert("ntorsaClasses");
          classes = true;
        }
        Component(*component, placement);
        if (known.device_table) DeviceTable(*component);
      }
    }
    for (const auto& component : components_) {
      const Placement& placement = placements[component->id];
      if (placement.component_class == nullptr) Component(*component, placement);
    }
    // These three depend on what came before: EventObjects fills the list that Notification
    // prints, and Conformance reads the member lists collected by all the others.
    EventObjects();
    Notification();
    Conformance();
    // The body is taken out and the stream emptied, so that the header, which has to search the
    // finished body, can be written in front of it.
    std::string body = out_.str();
    out_.str("");
    Header(body);
    out_ << body << "END\n";
    return out_.str();
  }

 private:
  // Returns a descriptor not used before and records it. Later holders of the same name get 2, 3
  // and so on, so the order of calls decides who keeps the plain name. The base is shortened to
  // make room for the number, so the result stays within the limit.
  std::string Unique(std::string name) {
    name = Limit(name);
    std::string candidate = name;
    for (int n = 2; !names_.insert(candidate).second; ++n) {
      std::string suffix = std::to_string(n);
      candidate = Limit(name.substr(0, kMaxDescriptor - suffix.size()) + suffix);
    }
    return candidate;
  }

  // Whether `body` uses the type `name` (as a whole word).
  static bool Uses(const std::string& body, const std::string& name) {
    // A hit inside a longer word does not count: Integer32 in MyInteger32 follows a letter. The
    // search then goes on one character further.
    for (auto at = body.find(name); at != std::string::npos; at = body.find(name, at + 1)) {
      auto end = at + name.size();
      bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(body[at - 1]));
      bool ends = end == body.size() || !std::isalnum(static_cast<unsigned char>(body[end]));
      if (starts && ends) return true;
    }
    return false;
  }

  void Header(const std::string& body) {
    std::string types;
    for (const char* type : {"Integer32", "Unsigned32", "Counter32", "Gauge32", "Counter64"}) {
      // The definition of NtorsaInteger64 uses Counter64 but is written by the header itself, so
      // the body alone would not show that the import is needed.
      bool used =
          Uses(body, type) || (std::string(type) == "Counter64" && Uses(body, "NtorsaInteger64"));
      if (used) types += std::string(type) + ", ";
    }
    // SMIv2 wants MODULE-IDENTITY directly after the imports. It refers to its parent node before
    // that is defined, which ASN.1 permits.
    out_ << kModuleName << " DEFINITIONS ::= BEGIN\n\n"
         << "IMPORTS\n"
         << "    MODULE-IDENTITY, OBJECT-TYPE, NOTIFICATION-TYPE,\n"
         << "    " << types << "enterprises\n"
         << "                                                 FROM SNMPv2-SMI\n"
         << "    TEXTUAL-CONVENTION, DisplayString            FROM SNMPv2-TC\n"
         << "    MODULE-COMPLIANCE, OBJECT-GROUP, NOTIFICATION-GROUP\n"
         << "                                                 FROM SNMPv2-CONF;\n\n"
         << "ntorsaDmiMIB MODULE-IDENTITY\n"
         << "    LAST-UPDATED \"" << kRevision << "\"\n"
         << "    ORGANIZATION \"Varnell Inc.\"\n"
         << "    CONTACT-INFO \"Varnell Support, +1-555-0142\"\n"
         << "    DESCRIPTION\n"
         << "        \"The components of the DMI Service Layer and their groups as tables, and\n"
         << "        its events as notifications, as the sub-agent dmisnmp serves them. Written\n"
         << "        by 'dmisnmp mib' from the installed components' MIF files: a table's\n"
         << "        columns are its group's attributes by id, its rows the group's rows,\n"
         << "        indexed by the group's key values. The maker's component has a place\n"
         << "        of its own (ntorsaMassStorage) whatever its id; any other component is\n"
         << "        under ntorsaGroups by its id, its rows indexed by the id first.\n\n"
         << "        The enterprise number 99999 is an example arc, to be replaced by the\n"
         << "        private enterprise number assigned to the site.\"\n"
         << "    REVISION \"" << kRevision << "\"\n"
         << "    DESCRIPTION\n"
         << "        \"The maker's component at a place of its class that never moves, other\n"
         << "        components by their id, a device table, notifications that can be damped.\"\n"
         << "    ::= { varnell 2 }\n\n"
         << "varnell OBJECT IDENTIFIER ::= { enterprises 99999 }\n\n";
    // Written unconditionally, because the component table uses this type in any module.
    out_ << "NtorsaText ::= TEXTUAL-CONVENTION\n"
         << "    DISPLAY-HINT \"65535a\"\n"
         << "    STATUS       current\n"
         << "    DESCRIPTION  \"A display string of a MIF attribute longer than 255 characters.\"\n"
         << "    SYNTAX       OCTET STRING (SIZE (0..65535))\n\n";
    if (!Uses(body, "NtorsaInteger64")) return;
    out_ << "NtorsaInteger64 ::= TEXTUAL-CONVENTION\n"
         << "    DISPLAY-HINT \"d\"\n"
         << "    STATUS       current\n"
         << "    DESCRIPTION\n"
         << "        \"A 64-bit integer attribute of a MIF (a size, a capacity): its value, not a\n"
         << "        counter. A negative value is not served.\"\n"
         << "    SYNTAX       Counter64\n\n";
  }

  // `description` must already be quoted. `extra` holds whole lines, each with its newline, and
  // goes between the description and the OID, which is where an INDEX clause belongs.
  void Object(const std::string& name, const std::string& syntax, const std::string& access,
              const std::string& description, const std::string& parent, std::uint32_t arc,
              const std::string& extra = "") {
    out_ << name << " OBJECT-TYPE\n"
         << "    SYNTAX      " << syntax << "\n"
         << "    MAX-ACCESS  " << access << "\n"
         << "    STATUS      current\n"
         << "    DESCRIPTION " << description << "\n"
         << extra << "    ::= { " << parent << " " << arc << " }\n\n";
  }

  void ComponentTable() {
    Object("ntorsaComponentTable", "SEQUENCE OF NtorsaComponentEntry", "not-accessible",
           "\"The components installed in the DMI Service Layer.\"", "ntorsaDmiMIB",
           kComponentsArc);
    Object("ntorsaComponentEntry", "NtorsaComponentEntry", "not-accessible",
           "\"One installed component.\"", "ntorsaComponentTable", 1,
           "    INDEX       { ntorsaComponentIndex }\n");
    out_ << "NtorsaComponentEntry ::= SEQUENCE {\n"
         << "    ntorsaComponentIndex              Integer32,\n"
         << "    ntorsaComponentName               DisplayString,\n"
         << "    ntorsaComponentDescription        NtorsaText,\n"
         << "    ntorsaComponentSource             NtorsaText,\n"
         << "    ntorsaComponentInstrumentedGroups DisplayString\n"
         << "}\n\n";
    Object("ntorsaComponentIndex", "Integer32 (1..2147483647)", "not-accessible",
           "\"The component's id in the Service Layer.\"", "ntorsaComponentEntry", kComponentIndex);
    Object("ntorsaComponentName", "DisplayString", "read-only", "\"The component's name.\"",
           "ntorsaComponentEntry", kComponentName);
    Object("ntorsaComponentDescription", "NtorsaText", "read-only",
           "\"The component's description.\"", "ntorsaComponentEntry", kComponentDescription);
    Object("ntorsaComponentSource", "NtorsaText", "read-only",
           "\"The MIF file the component was installed from.\"", "ntorsaComponentEntry",
           kComponentSource);
    Object("ntorsaComponentInstrumentedGroups", "DisplayString", "read-only",
           "\"The groups an instrumentation serves now, as '1-15' or '1,3,5-7'; empty when none.\"",
           "ntorsaComponentEntry", kComponentInstrumentedGroups);
    // Entered before any component is written, so that a component's generated names cannot take
    // these.
    for (const char* name : {"ntorsaComponentTable", "ntorsaComponentEntry", "ntorsaComponentIndex",
                             "ntorsaComponentName", "ntorsaComponentDescription",
                             "ntorsaComponentSource", "ntorsaComponentInstrumentedGroups"}) {
      names_.insert(name);
    }
    // ntorsaComponentIndex is left out because SMI does not allow a not-accessible object in an
    // OBJECT-GROUP.
    component_members_ = {"ntorsaComponentName", "ntorsaComponentDescription",
                          "ntorsaComponentSource", "ntorsaComponentInstrumentedGroups"};
    out_ << "ntorsaGroups OBJECT IDENTIFIER ::= { ntorsaDmiMIB " << kGroupsArc << " }\n\n";
    names_.insert("ntorsaGroups");
  }

  // One group as a table (or, for a group without key at a class's place, as scalars) below
  // `parent`.`arc`. Its accessible columns are added to `members`.
  void GroupObjects(const mgr::GroupInfo& group, const std::string& base, const std::string& parent,
                    SubId arc, IndexForm form, const std::string& component_text,
                    std::vector<std::string>* members) {
    // The layout decides which attributes become columns and with what syntax. A group that it
    // cannot serve leaves nothing in the module, so its arc stays empty.
    GroupLayout layout = LayoutOf(group);
    if (!layout.served()) return;
    auto access_of = [](const ColumnLayout& column) {
      return !column.accessible ? "not-accessible" : column.writable ? "read-write" : "read-only";
    };
    // With neither a key nor a component in the index there can be no INDEX clause. The attributes
    // therefore stand directly below one node, with their ids as arcs.
    if (form == IndexForm::kScalar) {
      std::string node = Unique(base);
      out_ << node << " OBJECT IDENTIFIER ::= { " << parent << " " << arc << " }\n\n";
      for (const ColumnLayout& column : layout.columns) {
        if (!column.accessible) continue;
        std::string name = Unique(base + DescriptorPart(column.attribute->name));
        Object(name, SyntaxText(column), access_of(column),
               Description(column.attribute->description, column.attribute->name), node,
               static_cast<std::uint32_t>(column.attribute->id));
        members->push_back(name);
      }
      return;
    }
    // The table, entry and type names are claimed before the columns, so an attribute called
    // "Table" is the one that gets a number.
    std::string table = Unique(base + "Table");
    std::string entry = Unique(base + "Entry");
    std::string type = base;
    // ASN.1 types start with an upper-case letter and values with a lower-case one. For the base
    // ntorsaDevice the entry is ntorsaDeviceEntry and its type NtorsaDeviceEntry; they differ only
    // in that letter.
    type[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(type[0])));
    type = Unique(type + "Entry");
    // Parallel to layout.columns. The names are fixed before any output because the INDEX clause,
    // the SEQUENCE and the column objects must all use the same ones.
    std::vector<std::string> columns;
    for (const ColumnLayout& column : layout.columns) {
      columns.push_back(Unique(base + DescriptorPart(column.attribute->name)));
    }
    std::vector<std::string> index;
    // Below a component's id the rows start with that id, so the index borrows the component
    // table's index column. A group without a key then has this as its only index.
    if (form == IndexForm::kComponentAndKey) index.push_back("ntorsaComponentIndex");
    // Follows the order of the group's key, not that of the columns: with key = 3,1 the INDEX
    // names attribute 3 first. A manager decodes row OIDs by this order, so it has to match the
    // one served.
    for (std::int32_t key : group.key) {
      for (std::size_t i = 0; i < layout.columns.size(); ++i) {
        if (layout.columns[i].attribute->id == key) index.push_back(columns[i]);
      }
    }
    Object(table, "SEQUENCE OF " + type, "not-accessible",
           Description(group.description, group.name), parent, arc);
    std::string what = group.class_name.empty()
                           ? "One row of " + table + "."
                           : "One row of the group '" + group.name + "' (class " +
                                 group.class_name + ") of " + component_text + ".";
    std::string index_text;
    for (const std::string& part : index) index_text += (index_text.empty() ? "" : ", ") + part;
    Object(entry, type, "not-accessible", Quoted(what), table, 1,
           "    INDEX       { " + index_text + " }\n");
    // The SEQUENCE lists all columns, the not-accessible key columns included, and the objects
    // below follow in the same order.
    out_ << type << " ::= SEQUENCE {\n";
    for (std::size_t i = 0; i < layout.columns.size(); ++i) {
      out_ << "    " << columns[i] << " " << BaseSyntax(layout.columns[i])
           << (i + 1 < layout.columns.size() ? ",\n" : "\n");
    }
    out_ << "}\n\n";
    for (std::size_t i = 0; i < layout.columns.size(); ++i) {
      const ColumnLayout& column = layout.columns[i];
      Object(columns[i], SyntaxText(column), access_of(column),
             Description(column.attribute->description, column.attribute->name), entry,
             static_cast<std::uint32_t>(column.attribute->id));
      // Key columns that cannot be read are defined but stay out of the object group.
      if (column.accessible) members->push_back(columns[i]);
    }
  }

  void Component(const mgr::ComponentInfo& component, const Placement& placement) {
    std::string arc;
    std::string component_text;
    // A placed component gets its node name and arc from its class, so they do not change with its
    // id. Any other component is identified by the id, in its arc and in the descriptions.
    if (placement.component_class != nullptr) {
      arc = Unique(placement.component_class->node);
      component_text = "the component '" + component.name + "'";
      out_ << "-- " << component.name << "\n"
           << arc << " OBJECT IDENTIFIER ::= { ntorsaClasses " << placement.component_class->arc
           << " }\n\n";
    } else {
      arc = Unique(placement.prefix);
      component_text = "component " + std::to_string(component.id);
      out_ << "-- Component " << component.id << "\n"
           << arc << " OBJECT IDENTIFIER ::= { ntorsaGroups " << component.id << " }\n\n";
    }
    std::vector<std::string> members;
    for (const mgr::GroupInfo& group : component.groups) {
      // Groups are placed at their id as an arc, so an id of zero or below gets no objects.
      if (group.id <= 0) continue;
      TablePlace place = PlaceTable(placement, component.id, group);
      GroupObjects(group, placement.prefix + DescriptorPart(group.name), arc,
                   static_cast<SubId>(group.id), place.form, component_text, &members);
    }
    // An OBJECT-GROUP must list at least one object, so a component without accessible columns
    // gets none; its node stays defined.
    if (members.empty()) return;
    std::string name = Unique(arc + "Group");
    if (placement.component_class != nullptr) {
      class_groups_.push_back({name, placement.component_class->arc, members});
    } else {
      component_groups_.push_back({name, static_cast<SubId>(component.id), members});
    }
  }

  // Called after the component's own groups. It writes the group picked by DeviceModelOf a second
  // way, at the module's device arc and indexed by its key alone. A component without a device
  // model adds nothing.
  void DeviceTable(const mgr::ComponentInfo& component) {
    auto devices = DeviceModelOf(component);
    if (!devices) return;
    std::vector<std::string> members;
    GroupObjects(*devices->group, "ntorsaDevice", "ntorsaDmiMIB", kDevicesArc, IndexForm::kKey, "",
                 &members);
    device_members_ = members;
  }

  void EventObjects() {
    out_ << "ntorsaEventObjects OBJECT IDENTIFIER ::= { ntorsaDmiMIB " << kEventObjectsArc
         << " }\n\n";
    struct {
      const char* name;
      const char* syntax;
      const char* description;
      SubId arc;
    } const kObjects[] = {
        {"ntorsaEventSequence", "Unsigned32",
         "The event's number in the Service Layer's history, modulo 2^32.", kEventSequence},
        {"ntorsaEventComponent", "Integer32", "The id of the component that indicated the event.",
         kEventComponent},
        {"ntorsaEventClass", "NtorsaText", "The class string of the event group.", kEventClass},
        {"ntorsaEventAssociatedGroup", "NtorsaText",
         "The class string of the group whose row the event is about.", kEventAssociatedGroup},
        {"ntorsaEventRowKey", "Integer32",
         "The event state key: the key of the row the event is about.", kEventRowKey},
        {"ntorsaEventSeverity", "Integer32",
         "The DMI severity: 1 monitor, 2 information, 4 OK, 8 non-critical, 16 critical, 32 "
         "non-recoverable.",
         kEventSeverity},
        {"ntorsaEventType", "Integer32", "The event type of the event group.", kEventType},
        {"ntorsaEventTime", "DisplayString",
         "When the Service Layer stored the event, ISO 8601 UTC.", kEventTime},
        {"ntorsaEventDeviceName", "NtorsaText", "The name of the device the event is about.",
         kEventDeviceName},
        {"ntorsaEventDeviceSerial", "DisplayString",
         "The serial number of the device the event is about; empty when it has none.",
         kEventDeviceSerial},
    };
    for (const auto& object : kObjects) {
      // Objects with this access appear only in notifications and cannot be read by a GET, yet
      // they may belong to an OBJECT-GROUP.
      Object(object.name, object.syntax, "accessible-for-notify", Quoted(object.description),
             "ntorsaEventObjects", object.arc);
      names_.insert(object.name);
      event_objects_.push_back(object.name);
    }
  }

  void Notification() {
    // The zero before the last arc of a notification's OID lets it be converted to an SNMPv1 trap
    // and back without loss.
    out_ << "ntorsaNotifications OBJECT IDENTIFIER ::= { ntorsaDmiMIB " << kNotificationsArc
         << " }\n"
         << "ntorsaNotificationPrefix OBJECT IDENTIFIER ::= { ntorsaNotifications 0 }\n\n"
         << "ntorsaDmiEvent NOTIFICATION-TYPE\n"
         << "    OBJECTS     { ";
    // The order of this list is the order in which the objects come in the notification, so it
    // follows kObjects.
    for (std::size_t i = 0; i < event_objects_.size(); ++i) {
      out_ << (i == 0 ? "" : ",\n                  ") << event_objects_[i];
    }
    out_ << " }\n"
         << "    STATUS      current\n"
         << "    DESCRIPTION\n"
         << "        \"An event indication stored by the DMI Service Layer. After these objects\n"
         << "        come the values of the event's row, as instances of the columns of its\n"
         << "        event group's table (the row's key values are in their index).\"\n"
         << "    ::= { ntorsaNotificationPrefix 1 }\n\n";
  }

  // Kept until Conformance writes it. For a placed component `arc` is the class's arc, without the
  // offset of 10; for others it is the component's id.
  struct ObjectGroup {
    std::string name;
    SubId arc;
    std::vector<std::string> members;
  };

  void WriteGroup(const ObjectGroup& group, const std::string& parent) {
    out_ << group.name << " OBJECT-GROUP\n    OBJECTS     { ";
    for (std::size_t i = 0; i < group.members.size(); ++i) {
      out_ << (i == 0 ? "" : ",\n                  ") << group.members[i];
    }
    out_ << " }\n"
         << "    STATUS      current\n"
         << "    DESCRIPTION \"The objects of " << group.name << ".\"\n"
         << "    ::= { " << parent << " " << group.arc << " }\n\n";
  }

  // Object groups at arcs that do not depend on what else is installed: the fixed ones, then
  // the placed classes at 10 + their arc; the components served by id below their own node.
  void Conformance() {
    out_ << "ntorsaConformance OBJECT IDENTIFIER ::= { ntorsaDmiMIB " << kConformanceArc << " }\n"
         << "ntorsaCompliances OBJECT IDENTIFIER ::= { ntorsaConformance 1 }\n"
         << "ntorsaObjectGroups OBJECT IDENTIFIER ::= { ntorsaConformance 2 }\n\n";
    std::vector<std::string> groups;
    WriteGroup({"ntorsaComponentGroup", 1, component_members_}, "ntorsaObjectGroups");
    WriteGroup({"ntorsaEventGroup", 2, event_objects_}, "ntorsaObjectGroups");
    // Collects the groups for the compliance statement. A name may be added only when its group is
    // really written, or the statement would refer to something undefined.
    groups = {"ntorsaComponentGroup", "ntorsaEventGroup", "ntorsaNotificationGroup"};
    out_ << "ntorsaNotificationGroup NOTIFICATION-GROUP\n"
         << "    NOTIFICATIONS { ntorsaDmiEvent }\n"
         << "    STATUS      current\n"
         << "    DESCRIPTION \"The notifications.\"\n"
         << "    ::= { ntorsaObjectGroups 3 }\n\n";
    // Arc 4 is reserved for the devices even when there are none, so the other groups do not move.
    if (!device_members_.empty()) {
      WriteGroup({"ntorsaDeviceGroup", 4, device_members_}, "ntorsaObjectGroups");
      groups.push_back("ntorsaDeviceGroup");
    }
    // Iterates over copies, so the offset does not touch the stored arcs. A class at arc 1 gets
    // 11, clear of the fixed groups 1 to 4.
    for (ObjectGroup group : class_groups_) {
      group.arc += 10;
      WriteGroup(group, "ntorsaObjectGroups");
      groups.push_back(group.name);
    }
    // Component ids would collide with the fixed arcs: component 2 would fall on the event group.
    // Below their own node they can be used as they are.
    if (!component_groups_.empty()) {
      out_ << "ntorsaComponentObjectGroups OBJECT IDENTIFIER ::= { ntorsaConformance 3 }\n\n";
      for (const ObjectGroup& group : component_groups_) {
        WriteGroup(group, "ntorsaComponentObjectGroups");
        groups.push_back(group.name);
      }
    }
    out_ << "ntorsaCompliance MODULE-COMPLIANCE\n"
         << "    STATUS      current\n"
         << "    DESCRIPTION \"What dmisnmp serves.\"\n"
         << "    MODULE\n"
         << "        MANDATORY-GROUPS { ";
    for (std::size_t i = 0; i < groups.size(); ++i) {
      out_ << (i == 0 ? "" : ",\n                           ") << groups[i];
    }
    out_ << " }\n"
         << "    ::= { ntorsaCompliances 1 }\n\n";
  }

  const std::vector<std::shared_ptr<const mgr::ComponentInfo>>& components_;
  std::ostringstream out_;
  // Descriptors given out or reserved so far, compared with case.
  std::set<std::string> names_;
  std::vector<std::string> component_members_;
  std::vector<std::string> device_members_;
  std::vector<ObjectGroup> class_groups_;
  std::vector<ObjectGroup> component_groups_;
  std::vector<std::string> event_objects_;
};

}  // namespace

// Joins the words of a text with each first letter raised and the rest unchanged: "Serial-number
// 2" gives SerialNumber2. Other characters only separate words. The result may be empty or start
// with a digit, so callers put a prefix before it or check it.
std::string DescriptorPart(const std::string& text) {
  std::string out;
  bool start = true;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(start ? std::toupper(c) : c);
      start = false;
    } else {
      start = true;
    }
  }
  return out;
}

std::string WriteMib(const std::vector<std::shared_ptr<const mgr::ComponentInfo>>& components) {
  // The Writer lives only for this expression, so its reference to `components` stays valid
  // throughout.
  return Writer(components).Write();
}

}  // namespace dmisnmp
