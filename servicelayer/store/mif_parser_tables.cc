// The parser's tables: a table block and its rows.
#include <algorithm>
#include <set>

#include "servicelayer/store/mif_parser_impl.h"

namespace sl::internal {

// Statements come in whatever order they are written, so the required ones are checked after the
// loop, and the finished table is added to the component only at the end. The component's groups
// stay untouched throughout, which keeps `template_group` and the pointers in `columns` valid.
bool MifParser::ParseTable(Component& component, int start_line) {
  if (component.groups.size() + component.tables.size() >= limits_.max_groups) {
    return OverLimit(start_line, "groups and tables", limits_.max_groups);
  }
  Table table;
  std::set<std::string> seen;
  const Group* template_group = nullptr;
  std::vector<const Attribute*> columns;  // the template's attributes in id order
  while (!PeekWord("end")) {
    // This reference follows the parser's current token, so after a `Take()` it would show the
    // next one. Errors about a consumed keyword therefore use the copy in `keyword`.
    const Token& token = Peek();
    if (token.kind == TokenKind::kOpenBrace) {
      // Rows are resolved as they are read, so the class has to be known before the first brace.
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
      // Row values are matched by position to ascending attribute ids, whatever order the group
      // holds its attributes in.
      std::sort(columns.begin(), columns.end(),
                [](const Attribute* a, const Attribute* b) { return a->id < b->id; });
    } else {
      return Expected(keyword, "\"name\", \"id\", \"class\", a row \"{...}\" or \"end table\"");
    }
  }
  if (!ParseEnd("table")) return false;
  if (!seen.contains("id")) return Fail(start_line, "the table has no \"id\" statement");
  if (!seen.contains("class")) return Fail(start_line, "the table has no \"class\" statement");
  // The id may stand anywhere in the block, so it can be compared only once the block is closed.
  if (IdTaken(component, table.id)) {
    return Fail(start_line, "a second group or table with id " + std::to_string(table.id));
  }
  component.tables.push_back(std::move(table));
  return true;
}

// A template (key, no id) of that class, else any group of it: groups of one class share
// their shape, so either describes the rows.
const Group* MifParser::FindTemplate(const Component& component, std::string_view class_string) {
  // All groups are searched for a template first, so a template declared after an ordinary group
  // of the same class still wins.
  for (const Group& group : component.groups) {
    if (group.class_string == class_string && group.IsTemplate()) return &group;
  }
  return component.FindGroupByClass(class_string);
}

// `{v1, v2, ...}`: values in attribute id order; a value left out takes the template's.
bool MifParser::ParseRow(const Group& template_group, const std::vector<const Attribute*>& columns,
                         TableRow& row) {
  int line = Take().line;  // the brace
  while (true) {
    WrittenValue written;
    if (!ReadWrittenValue(written, true)) return false;
    // The check follows the read, so a trailing comma counts as one more value: with one column,
    // `{1,}` is refused. A left-out value may carry no line, and the brace's line then stands in.
    if (row.size() >= columns.size()) {
      return Fail(written.line == 0 ? line : written.line,
                  "a row with more values than the " + std::to_string(columns.size()) +
                      " attributes of its template group \"" + template_group.name + "\"");
    }
    const Attribute& attribute = *columns[row.size()];
    // Starting from the template's value means that an empty place needs no further work;
    // `Resolve` replaces it for a written one.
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
  // A short row is filled up, so each stored row has one value per column: `{3}` under three
  // columns gains the template's second and third values.
  for (std::size_t i = row.size(); i < columns.size(); ++i) row.push_back(columns[i]->value);
  return true;
}

}  // namespace sl::internal
