// A component as its MIF describes it: the model the parser builds and the Service Layer serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "servicelayer/wire/data_types.h"

namespace sl {

using ntorsa::dmi::Access;
using ntorsa::dmi::DataType;
enum class Storage { kCommon, kSpecific };

// Lower-case MIF spellings: "integer", "displaystring", "read-write", "common", ...
std::string_view DataTypeName(DataType type);
std::string_view AccessName(Access access);
std::string_view StorageName(Storage storage);

struct EnumItem {
  int32_t value = 0;
  std::string text;
};

struct Enumeration {
  std::string name;  // empty for an enumeration declared inside its attribute
  std::vector<EnumItem> items;

  // The text of `value`, or nullptr when the enumeration does not name it.
  const std::string* TextOf(int32_t value) const;
  // The value whose text equals `text` (case-insensitive, as MIF keywords), if any.
  std::optional<int32_t> ValueOf(std::string_view text) const;
};

enum class ValueKind {
  kNone,          // no `value` statement
  kInteger,       // a literal integer, or an enumeration text resolved to its integer
  kString,        // a literal string (display or octet string, date)
  kInstrumented,  // `value = * "path name"`: the instrumentation answers
  kUnsupported,   // `value = unsupported`
  kUnknown,       // `value = unknown`
};

struct AttributeValue {
  ValueKind kind = ValueKind::kNone;
  int64_t integer = 0;  // kInteger
  std::string text;     // kString: the literal; kInstrumented: the path name (may be empty for
                        // `value = *`); kInteger from an enumeration: the enumeration text
};

struct Attribute {
  int32_t id = 0;
  std::string name;
  std::string description;
  DataType type = DataType::kInteger;
  int32_t max_size = 0;  // characters of a display string, octets of an octet string; else 0
  Access access = Access::kReadOnly;
  Storage storage = Storage::kCommon;
  // The attribute's enumeration when its type is one: a copy of the named enumeration (its
  // name kept) or the unnamed one declared inside the attribute.
  std::optional<Enumeration> enumeration;
  AttributeValue value;

  // The enumeration text of `value`, or nullptr when the attribute has none for it.
  const std::string* EnumText(int64_t value) const;
};

struct Group {
  int32_t id = 0;  // 0 for a template (a group with `key` and no `id`)
  std::string name;
  std::string class_string;
  std::string description;
  std::string pragma;
  std::vector<int32_t> key;  // key attribute ids, in the MIF's order; empty when not a table
  std::vector<Attribute> attributes;  // in the MIF's order

  bool IsTemplate() const { return id == 0; }
  const Attribute* FindAttribute(int32_t attribute_id) const;
};

// One row of a `table` block: values in attribute id order of the template group.
using TableRow = std::vector<AttributeValue>;

struct Table {
  std::string name;
  int32_t id = 0;
  std::string class_string;  // the class of its template group
  std::vector<TableRow> rows;
};

struct PathEntry {
  std::string system;  // lower case: "unix", "win32", "winnt", ...
  bool direct_interface = false;
  std::string program;  // empty for direct-interface
};

struct Path {
  std::string name;
  std::vector<PathEntry> entries;
};

struct Component {
  std::string language;  // the optional `language` line, empty when absent
  std::string name;
  std::string description;
  std::string pragma;
  std::vector<Path> paths;
  std::vector<Enumeration> enumerations;  // the named ones
  std::vector<Group> groups;              // in the MIF's order, templates included
  std::vector<Table> tables;

  // A group with that id (never a template), or nullptr.
  const Group* FindGroup(int32_t group_id) const;
  // The first group with that class string (compared exactly; spaces count), or nullptr.
  const Group* FindGroupByClass(std::string_view class_string) const;
  const Path* FindPath(std::string_view name) const;
  const Enumeration* FindEnumeration(std::string_view name) const;
  const Table* FindTable(int32_t table_id) const;
};

}  // namespace sl
