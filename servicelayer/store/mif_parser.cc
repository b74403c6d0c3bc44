#include "servicelayer/store/mif_parser.h"

#include <algorithm>
#include <limits>
#include <set>

#include "servicelayer/store/mif_checks.h"
#include "servicelayer/store/mif_lexer.h"

namespace sl {

namespace {

using internal::CompareShape;
using internal::Describe;
using internal::MifLexer;
using internal::ResolveValue;
using internal::Token;
using internal::TokenKind;
using internal::WrittenValue;

// Largest declared size of a string type; longer values could never be sent anyway.
constexpr int64_t kMaxStringSize = 65535;

struct TypeSpelling {
  std::string_view word;
  DataType type;
  bool sized;
};

constexpr TypeSpelling kTypeSpellings[] = {
    {"counter", DataType::kCounter, false},
    {"counter64", DataType::kCounter64, false},
    {"gauge", DataType::kGauge, false},
    {"integer", DataType::kInteger, false},
    {"int", DataType::kInteger, false},
    {"integer64", DataType::kInteger64, false},
    {"int64", DataType::kInteger64, false},
    {"date", DataType::kDate, false},
    {"octetstring", DataType::kOctetString, true},
    {"displaystring", DataType::kDisplayString, true},
    {"string", DataType::kDisplayString, true},
};

class Parser {
 public:
  Parser(std::string_view text, std::string_view file, const MifLimits& limits)
      : lexer_(text, limits.max_string_bytes), file_(file), limits_(limits) {
    current_ = lexer_.Next();
  }

  Result<Component> Run() {
    Component component;
    if (ParseFile(component) && CheckPathReferences(component)) return component;
    return *error_;
  }

 private:
  // --- tokens ---------------------------------------------------------------------------
  const Token& Peek() const { return current_; }
  Token Take() {
    Token token = std::move(current_);
    current_ = lexer_.Next();
    return token;
  }
  bool PeekWord(std::string_view word) const {
    return current_.kind == TokenKind::kWord && current_.text == word;
  }

  // --- errors: the first one wins; every parse function returns false after it ----------
  bool Fail(int line, std::string message, ErrorKind kind = ErrorKind::kInvalidInput) {
    if (!error_) error_ = Error{kind, file_, line, std::move(message)};
    return false;
  }
  bool Expected(const Token& found, std::string_view what) {
    if (found.kind == TokenKind::kError) {
      return Fail(found.line, found.text,
                  found.over_limit ? ErrorKind::kLimit : ErrorKind::kInvalidInput);
    }
    return Fail(found.line, "expected " + std::string(what) + ", found " + Describe(found));
  }
  bool OverLimit(int line, std::string_view what, std::size_t limit) {
    return Fail(line, "more than " + std::to_string(limit) + " " + std::string(what),
                ErrorKind::kLimit);
  }

  bool ExpectWord(std::string_view word) {
    if (PeekWord(word)) {
      Take();
      return true;
    }
    return Expected(Peek(), std::string("\"").append(word).append("\""));
  }
  bool ExpectKind(TokenKind kind, std::string_view what) {
    if (Peek().kind == kind) {
      Take();
      return true;
    }
    return Expected(Peek(), what);
  }
  bool ExpectEquals() { return ExpectKind(TokenKind::kEquals, "\"=\""); }
  bool ReadString(std::string& out, std::string_view what) {
    if (Peek().kind != TokenKind::kString) return Expected(Peek(), what);
    out = Take().text;
    return true;
  }
  bool ReadInteger(int64_t& out, std::string_view what, int64_t low, int64_t high) {
    if (Peek().kind != TokenKind::kInteger) return Expected(Peek(), what);
    Token token = Take();
    if (token.integer < low || token.integer > high) {
      return Fail(token.line, std::string(what) + " must be from " + std::to_string(low) + " to " +
                                  std::to_string(high) + ", found " + token.text);
    }
    out = token.integer;
    return true;
  }
  bool ReadInt32(int32_t& out, std::string_view what, int32_t low) {
    int64_t value = 0;
    if (!ReadInteger(value, what, low, std::numeric_limits<int32_t>::max())) return false;
    out = static_cast<int32_t>(value);
    return true;
  }

  // A statement keyword may appear once in its block.
  bool Once(std::set<std::string>& seen, const Token& keyword, std::string_view block) {
    if (seen.insert(keyword.text).second) return true;
    return Fail(keyword.line,
                "a second \"" + keyword.text + "\" statement in this " + std::string(block));
  }

  // `end <block>`, with `end` already seen.
  bool ParseEnd(std::string_view block) {
    Take();
    return ExpectWord(block);
  }

  // --- file and component ---------------------------------------------------------------
  bool ParseFile(Component& component) {
    if (PeekWord("language")) {
      Take();
      if (!ExpectEquals() || !ReadString(component.language, "a language string")) return false;
    }
    if (!PeekWord("start")) return Expected(Peek(), "\"start component\"");
    int start_line = Take().line;
    if (!ExpectWord("component")) return false;
    if (!ParseComponent(component, start_line)) return false;
    if (Peek().kind != TokenKind::kEnd) {
      return Expected(Peek(), "end of file after \"end component\"");
    }
    return true;
  }

  bool ParseComponent(Component& component, int start_line) {
    std::set<std::string> seen;
    while (true) {
      const Token& token = Peek();
      if (token.kind == TokenKind::kWord && token.text == "end") {
        if (!ParseEnd("component")) return false;
        break;
      }
      if (token.kind == TokenKind::kWord && token.text == "start") {
        Take();
        Token block = Take();
        bool ok = false;
        if (block.kind == TokenKind::kWord && block.text == "path") {
          ok = ParsePath(component, block.line);
        } else if (block.kind == TokenKind::kWord && block.text == "enum") {
          ok = ParseNamedEnum(component, block.line);
        } else if (block.kind == TokenKind::kWord && block.text == "group") {
          ok = ParseGroup(component, block.line);
        } else if (block.kind == TokenKind::kWord && block.text == "table") {
          ok = ParseTable(component, block.line);
        } else {
          return Expected(block, "\"path\", \"enum\", \"group\" or \"table\" after \"start\"");
        }
        if (!ok) return false;
        continue;
      }
      if (token.kind == TokenKind::kWord &&
          (token.text == "name" || token.text == "description" || token.text == "pragma")) {
        Token keyword = Take();
        if (!Once(seen, keyword, "component") || !ExpectEquals()) return false;
        std::string& target = keyword.text == "name"          ? component.name
                              : keyword.text == "description" ? component.description
                                                              : component.pragma;
        if (!ReadString(target, "a string after \"" + keyword.text + " =\"")) return false;
        continue;
      }
      return Expected(token,
                      "\"name\", \"description\", \"pragma\", \"start\" or \"end component\"");
    }
    if (!seen.contains("name")) {
      return Fail(start_line, "the component has no \"name\" statement");
    }
    return true;
  }

  // --- path -----------------------------------------------------------------------------
  bool ParsePath(Component& component, int start_line) {
    if (component.paths.size() >= limits_.max_paths) {
      return OverLimit(start_line, "paths", limits_.max_paths);
    }
    Path path;
    std::set<std::string> seen;
    while (!PeekWord("end")) {
      if (Peek().kind != TokenKind::kWord) {
        return Expected(Peek(), "\"name\", a system name (unix, win32, ...) or \"end path\"");
      }
      Token keyword = Take();
      if (!Once(seen, keyword, "path") || !ExpectEquals()) return false;
      if (keyword.text == "name") {
        if (!ReadString(path.name, "a path name string")) return false;
        continue;
      }
      PathEntry entry{keyword.text, false, {}};
      if (PeekWord("direct-interface")) {
        Take();
        entry.direct_interface = true;
      } else if (!ReadString(entry.program, "\"direct-interface\" or a program path string")) {
        return false;
      }
      path.entries.push_back(std::move(entry));
    }
    if (!ParseEnd("path")) return false;
    if (path.name.empty()) return Fail(start_line, "the path has no \"name\" statement");
    if (component.FindPath(path.name) != nullptr) {
      return Fail(start_line, "a second path named \"" + path.name + "\"");
    }
    component.paths.push_back(std::move(path));
    return true;
  }

  // --- enumerations ---------------------------------------------------------------------
  bool ParseNamedEnum(Component& component, int start_line) {
    if (component.enumerations.size() >= limits_.max_enumerations) {
      return OverLimit(start_line, "enumerations", limits_.max_enumerations);
    }
    Enumeration enumeration;
    if (!ParseEnumBody(enumeration, true)) return false;
    if (enumeration.name.empty()) {
      return Fail(start_line, "an enumeration outside an attribute needs a \"name\" statement");
    }
    if (component.FindEnumeration(enumeration.name) != nullptr) {
      return Fail(start_line, "a second enumeration named \"" + enumeration.name + "\"");
    }
    component.enumerations.push_back(std::move(enumeration));
    return true;
  }

  bool ParseEnumBody(Enumeration& enumeration, bool named) {
    std::set<std::string> seen;
    std::set<int32_t> values;
    while (!PeekWord("end")) {
      const Token& token = Peek();
      if (token.kind == TokenKind::kInteger) {
        int line = token.line;
        int64_t value = 0;
        if (!ReadInteger(value, "an enumeration value", std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max())) {
          return false;
        }
        EnumItem item{static_cast<int32_t>(value), {}};
        if (!ExpectEquals() || !ReadString(item.text, "the text of the enumeration value")) {
          return false;
        }
        if (!values.insert(item.value).second) {
          return Fail(line, "the enumeration value " + std::to_string(value) + " appears twice");
        }
        if (enumeration.items.size() >= limits_.max_enum_items) {
          return OverLimit(line, "items in one enumeration", limits_.max_enum_items);
        }
        enumeration.items.push_back(std::move(item));
        continue;
      }
      if (token.kind == TokenKind::kWord && token.text == "name" && named) {
        Token keyword = Take();
        if (!Once(seen, keyword, "enumeration") || !ExpectEquals() ||
            !ReadString(enumeration.name, "an enumeration name string")) {
          return false;
        }
        continue;
      }
      if (token.kind == TokenKind::kWord && token.text == "type") {
        Token keyword = Take();
        if (!Once(seen, keyword, "enumeration") || !ExpectEquals()) return false;
        if (!PeekWord("integer") && !PeekWord("int")) {
          return Expected(Peek(), "\"integer\" (enumerations carry integers)");
        }
        Take();
        continue;
      }
      return Expected(token, named ? "\"name\", \"type\", \"<number> = <text>\" or \"end enum\""
                                   : "\"type\", \"<number> = <text>\" or \"end enum\"");
    }
    return ParseEnd("enum");
  }

  // --- values ---------------------------------------------------------------------------
  // One value as written: a number, a string, `*` with an optional path name, `unsupported`
  // or `unknown`. With `allow_empty`, a missing value (next token `,` or `}`) is kNone.
  bool ReadWrittenValue(WrittenValue& value, bool allow_empty) {
    const Token& token = Peek();
    value.line = token.line;
    switch (token.kind) {
      case TokenKind::kInteger:
        value.form = WrittenValue::Form::kInteger;
        value.integer = Take().integer;
        return true;
      case TokenKind::kString:
        value.form = WrittenValue::Form::kString;
        value.text = Take().text;
        return true;
      case TokenKind::kStar:
        Take();
        value.form = WrittenValue::Form::kStar;
        if (Peek().kind == TokenKind::kString) value.text = Take().text;
        return true;
      case TokenKind::kWord:
        if (token.text == "unsupported" || token.text == "unknown") {
          value.form = token.text == "unsupported" ? WrittenValue::Form::kUnsupported
                                                   : WrittenValue::Form::kUnknown;
          Take();
          return true;
        }
        break;
      case TokenKind::kComma:
      case TokenKind::kCloseBrace:
        if (allow_empty) return true;
        break;
      default:
        break;
    }
    return Expected(token, "a value (a number, a string, \"*\", \"unsupported\" or \"unknown\")");
  }

  // Checks a written value against its attribute and gives the value the model keeps.
  bool Resolve(const Attribute& attribute, const WrittenValue& written, AttributeValue& out) {
    if (auto problem = ResolveValue(attribute, written, out)) return Fail(written.line, *problem);
    if (out.kind == ValueKind::kInstrumented && !out.text.empty()) {
      path_references_.emplace_back(out.text, written.line);
    }
    return true;
  }

  // --- groups and attributes ------------------------------------------------------------
  bool ParseGroup(Component& component, int start_line) {
    if (component.groups.size() + component.tables.size() >= limits_.max_groups) {
      return OverLimit(start_line, "groups and tables", limits_.max_groups);
    }
    Group group;
    bool has_id = false;
    int key_line = 0;
    std::set<std::string> seen;
    while (!PeekWord("end")) {
      const Token& token = Peek();
      if (token.kind == TokenKind::kWord && token.text == "start") {
        Take();
        Token block = Take();
        if (block.kind != TokenKind::kWord || block.text != "attribute") {
          return Expected(block, "\"attribute\" after \"start\" in a group");
        }
        if (group.attributes.size() >= limits_.max_attributes) {
          return OverLimit(block.line, "attributes in one group", limits_.max_attributes);
        }
        Attribute attribute;
        if (!ParseAttribute(component, attribute, block.line)) return false;
        if (group.FindAttribute(attribute.id) != nullptr) {
          return Fail(block.line, "a second attribute with id " + std::to_string(attribute.id) +
                                      " in this group");
        }
        group.attributes.push_back(std::move(attribute));
        continue;
      }
      if (token.kind != TokenKind::kWord) {
        return Expected(token,
                        "a group statement (name, class, id, description, key, pragma), "
                        "\"start attribute\" or \"end group\"");
      }
      Token keyword = Take();
      if (keyword.text == "name" || keyword.text == "class" || keyword.text == "description" ||
          keyword.text == "pragma") {
        if (!Once(seen, keyword, "group") || !ExpectEquals()) return false;
        std::string& target = keyword.text == "name"          ? group.name
                              : keyword.text == "class"       ? group.class_string
                              : keyword.text == "description" ? group.description
                                                              : group.pragma;
        if (!ReadString(target, "a string after \"" + keyword.text + " =\"")) return false;
      } else if (keyword.text == "id") {
        if (!Once(seen, keyword, "group") || !ExpectEquals() ||
            !ReadInt32(group.id, "a group id", 1)) {
          return false;
        }
        has_id = true;
      } else if (keyword.text == "key") {
        if (!Once(seen, keyword, "group") || !ExpectEquals()) return false;
        key_line = keyword.line;
        while (true) {
          int32_t key = 0;
          if (!ReadInt32(key, "a key attribute id", 1)) return false;
          if (std::find(group.key.begin(), group.key.end(), key) != group.key.end()) {
            return Fail(keyword.line,
                        "attribute " + std::to_string(key) + " is named twice in the key");
          }
          if (group.key.size() >= limits_.max_attributes) {
            return OverLimit(keyword.line, "key attributes", limits_.max_attributes);
          }
          group.key.push_back(key);
          if (Peek().kind != TokenKind::kComma) break;
          Take();
        }
      } else {
        return Expected(keyword,
                        "a group statement (name, class, id, description, key, pragma), "
                        "\"start attribute\" or \"end group\"");
      }
    }
    if (!ParseEnd("group")) return false;
    return FinishGroup(component, std::move(group), has_id, start_line, key_line);
  }

  bool FinishGroup(Component& component, Group group, bool has_id, int start_line, int key_line) {
    std::string who = has_id ? "group " + std::to_string(group.id) : "the group";
    if (group.class_string.empty()) {
      return Fail(start_line, who + " has no \"class\" statement (every group needs one)");
    }
    if (!has_id && group.key.empty()) {
      return Fail(start_line, who + " has neither an \"id\" nor a \"key\" statement");
    }
    for (int32_t key : group.key) {
      if (group.FindAttribute(key) == nullptr) {
        return Fail(key_line,
                    "key attribute " + std::to_string(key) + " is not an attribute of " + who);
      }
    }
    if (has_id && IdTaken(component, group.id)) {
      return Fail(start_line, "a second group or table with id " + std::to_string(group.id));
    }
    if (const Group* earlier = component.FindGroupByClass(group.class_string)) {
      if (auto problem = CompareShape(*earlier, group)) {
        return Fail(start_line, who + " has the class \"" + group.class_string +
                                    "\" of an earlier group but " + *problem);
      }
    }
    component.groups.push_back(std::move(group));
    return true;
  }

  static bool IdTaken(const Component& component, int32_t id) {
    return component.FindGroup(id) != nullptr || component.FindTable(id) != nullptr;
  }

  bool ParseType(const Component& component, Attribute& attribute) {
    const Token& token = Peek();
    if (token.kind == TokenKind::kString) {
      Token name = Take();
      return UseNamedEnum(component, attribute, name);
    }
    if (token.kind != TokenKind::kWord) {
      return Expected(token,
                      "a type (counter, counter64, gauge, integer, integer64, "
                      "octetstring(n), displaystring(n), date, or an enumeration)");
    }
    if (token.text == "start") {
      Take();
      if (!ExpectWord("enum")) return false;
      Enumeration inline_enum;
      if (!ParseEnumBody(inline_enum, false)) return false;
      attribute.type = DataType::kInteger;
      attribute.enumeration = std::move(inline_enum);
      return true;
    }
    for (const TypeSpelling& spelling : kTypeSpellings) {
      if (token.text != spelling.word) continue;
      Take();
      attribute.type = spelling.type;
      if (!spelling.sized) return true;
      if (!ExpectKind(TokenKind::kOpenParen,
                      "\"(\" and the maximum size after \"" + std::string(spelling.word) + "\"")) {
        return false;
      }
      int64_t size = 0;
      if (!ReadInteger(size, "the maximum size", 1, kMaxStringSize) ||
          !ExpectKind(TokenKind::kCloseParen, "\")\"")) {
        return false;
      }
      attribute.max_size = static_cast<int32_t>(size);
      return true;
    }
    Token name = Take();
    return UseNamedEnum(component, attribute, name);
  }

  bool UseNamedEnum(const Component& component, Attribute& attribute, const Token& name) {
    const Enumeration* enumeration = component.FindEnumeration(name.text);
    if (enumeration == nullptr) {
      return Fail(name.line, "expected a type; \"" + name.text +
                                 "\" is neither a type nor an enumeration declared before it");
    }
    attribute.type = DataType::kInteger;
    attribute.enumeration = *enumeration;
    return true;
  }

  bool ParseAttribute(const Component& component, Attribute& attribute, int start_line) {
    std::set<std::string> seen;
    WrittenValue written;
    while (!PeekWord("end")) {
      const Token& token = Peek();
      if (token.kind != TokenKind::kWord) {
        return Expected(token,
                        "an attribute statement (name, id, description, type, access, storage, "
                        "value) or \"end attribute\"");
      }
      Token keyword = Take();
      if (keyword.text == "name" || keyword.text == "description") {
        if (!Once(seen, keyword, "attribute") || !ExpectEquals()) return false;
        std::string& target = keyword.text == "name" ? attribute.name : attribute.description;
        if (!ReadString(target, "a string after \"" + keyword.text + " =\"")) return false;
      } else if (keyword.text == "id") {
        if (!Once(seen, keyword, "attribute") || !ExpectEquals() ||
            !ReadInt32(attribute.id, "an attribute id", 1)) {
          return false;
        }
      } else if (keyword.text == "type") {
        if (!Once(seen, keyword, "attribute") || !ExpectEquals() ||
            !ParseType(component, attribute)) {
          return false;
        }
      } else if (keyword.text == "access") {
        if (!Once(seen, keyword, "attribute") || !ExpectEquals()) return false;
        if (PeekWord("read-only")) {
          attribute.access = Access::kReadOnly;
        } else if (PeekWord("read-write")) {
          attribute.access = Access::kReadWrite;
        } else if (PeekWord("write-only")) {
          attribute.access = Access::kWriteOnly;
        } else {
          return Expected(Peek(), "\"read-only\", \"read-write\" or \"write-only\"");
        }
        Take();
      } else if (keyword.text == "storage") {
        if (!Once(seen, keyword, "attribute") || !ExpectEquals()) return false;
        if (PeekWord("common")) {
          attribute.storage = Storage::kCommon;
        } else if (PeekWord("specific")) {
          attribute.storage = Storage::kSpecific;
        } else {
          return Expected(Peek(), "\"common\" or \"specific\"");
        }
        Take();
      } else if (keyword.text == "value") {
        if (!Once(seen, keyword, "attribute") || !ExpectEquals() ||
            !ReadWrittenValue(written, false)) {
          return false;
        }
      } else {
        return Expected(keyword,
                        "an attribute statement (name, id, description, type, access, storage, "
                        "value) or \"end attribute\"");
      }
    }
    if (!ParseEnd("attribute")) return false;
    for (std::string_view required : {"name", "id", "type"}) {
      if (!seen.contains(std::string(required))) {
        return Fail(start_line, "the attribute has no \"" + std::string(required) + "\" statement");
      }
    }
    return Resolve(attribute, written, attribute.value);
  }

  // --- tables ---------------------------------------------------------------------------
  bool ParseTable(Component& component, int start_line) {
    if (component.groups.size() + component.tables.size() >= limits_.max_groups) {
      return OverLimit(start_line, "groups and tables", limits_.max_groups);
    }
    Table table;
    std::set<std::string> seen;
    const Group* template_group = nullptr;
    std::vector<const Attribute*> columns;  // the template's attributes in id order
    while (!PeekWord("end")) {
      const Token& token = Peek();
      if (token.kind == TokenKind::kOpenBrace) {
        if (template_group == nullptr) {
          return Fail(token.line, "a table row before the table's \"class\" statement");
        }
        if (table.rows.size() >= limits_.max_table_rows) {
          return OverLimit(token.line, "rows in one table", limits_.max_table_rows);
        }
        TableRow row;
        if (!ParseRow(*template_group, columns, row)) return false;
        table.rows.push_back(std::move(row));
        continue;
      }
      if (token.kind != TokenKind::kWord) {
        return Expected(token, "\"name\", \"id\", \"class\", a row \"{...}\" or \"end table\"");
      }
      Token keyword = Take();
      if (keyword.text == "name") {
        if (!Once(seen, keyword, "table") || !ExpectEquals() ||
            !ReadString(table.name, "a table name string")) {
          return false;
        }
      } else if (keyword.text == "id") {
        if (!Once(seen, keyword, "table") || !ExpectEquals() ||
            !ReadInt32(table.id, "a table id", 1)) {
          return false;
        }
      } else if (keyword.text == "class") {
        if (!Once(seen, keyword, "table") || !ExpectEquals() ||
            !ReadString(table.class_string, "a class string")) {
          return false;
        }
        template_group = FindTemplate(component, table.class_string);
        if (template_group == nullptr) {
          return Fail(keyword.line, "no group of class \"" + table.class_string +
                                        "\" is declared before this table");
        }
        for (const Attribute& attribute : template_group->attributes) {
          columns.push_back(&attribute);
        }
        std::sort(columns.begin(), columns.end(),
                  [](const Attribute* a, const Attribute* b) { return a->id < b->id; });
      } else {
        return Expected(keyword, "\"name\", \"id\", \"class\", a row \"{...}\" or \"end table\"");
      }
    }
    if (!ParseEnd("table")) return false;
    if (!seen.contains("id")) return Fail(start_line, "the table has no \"id\" statement");
    if (!seen.contains("class")) return Fail(start_line, "the table has no \"class\" statement");
    if (IdTaken(component, table.id)) {
      return Fail(start_line, "a second group or table with id " + std::to_string(table.id));
    }
    component.tables.push_back(std::move(table));
    return true;
  }

  // A template (key, no id) of that class, else any group of it: groups of one class share
  // their shape, so either describes the rows.
  static const Group* FindTemplate(const Component& component, std::string_view class_string) {
    for (const Group& group : component.groups) {
      if (group.class_string == class_string && group.IsTemplate()) return &group;
    }
    return component.FindGroupByClass(class_string);
  }

  // `{v1, v2, ...}`: values in attribute id order; a value left out takes the template's.
  bool ParseRow(const Group& template_group, const std::vector<const Attribute*>& columns,
                TableRow& row) {
    int line = Take().line;  // the brace
    while (true) {
      WrittenValue written;
      if (!ReadWrittenValue(written, true)) return false;
      if (row.size() >= columns.size()) {
        return Fail(written.line == 0 ? line : written.line,
                    "a row with more values than the " + std::to_string(columns.size()) +
                        " attributes of its template group \"" + template_group.name + "\"");
      }
      const Attribute& attribute = *columns[row.size()];
      AttributeValue value = attribute.value;
      if (written.form != WrittenValue::Form::kNone && !Resolve(attribute, written, value)) {
        return false;
      }
      row.push_back(std::move(value));
      if (Peek().kind == TokenKind::kComma) {
        Take();
        continue;
      }
      if (Peek().kind == TokenKind::kCloseBrace) {
        Take();
        break;
      }
      return Expected(Peek(), "\",\" or \"}\" in a table row");
    }
    for (std::size_t i = row.size(); i < columns.size(); ++i) row.push_back(columns[i]->value);
    return true;
  }

  // Every `value = * "name"` must name a declared path, wherever the path block stands.
  bool CheckPathReferences(const Component& component) {
    for (const auto& [name, line] : path_references_) {
      if (component.FindPath(name) == nullptr) {
        return Fail(line, "the value names the path \"" + name + "\", which is not declared");
      }
    }
    return true;
  }

  MifLexer lexer_;
  Token current_;
  std::string file_;
  const MifLimits& limits_;
  std::optional<Error> error_;
  std::vector<std::pair<std::string, int>> path_references_;
};

}  // namespace

Result<Component> ParseMif(std::string_view text, std::string_view file_name,
                           const MifLimits& limits) {
  std::string file(file_name);
  if (text.size() > limits.max_file_bytes) {
    return Error{ErrorKind::kLimit, file, internal::LineAt(text, limits.max_file_bytes),
                 "the file is larger than the " + std::to_string(limits.max_file_bytes) +
                     " bytes a MIF may have"};
  }
  if (text.size() >= 2 &&
      ((text[0] == '\xFE' && text[1] == '\xFF') || (text[0] == '\xFF' && text[1] == '\xFE'))) {
    return Error{ErrorKind::kInvalidInput, file, 1,
                 "the file is UCS-2 (it starts with a byte-order mark); expected ISO 8859-1 text"};
  }
  return Parser(text, file, limits).Run();
}

}  // namespace sl
