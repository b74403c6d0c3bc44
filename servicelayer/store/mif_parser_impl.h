// The MIF parser's class, shared by the files that hold its members: statements of the
// component, its paths, groups and attributes (mif_parser.cc), types, enumerations and values
// (mif_parser_values.cc), and tables (mif_parser_tables.cc).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servicelayer/store/mif_checks.h"
#include "servicelayer/store/mif_lexer.h"
#include "servicelayer/store/mif_parser.h"

namespace sl::internal {

class MifParser {
 public:
  MifParser(std::string_view text, std::string_view file, const MifLimits& limits)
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

  // --- file, component, path, groups and attributes (mif_parser.cc) --------------------
  bool ParseFile(Component& component);
  bool ParseComponent(Component& component, int start_line);
  bool ParsePath(Component& component, int start_line);
  bool ParseGroup(Component& component, int start_line);
  bool FinishGroup(Component& component, Group group, bool has_id, int start_line, int key_line);
  static bool IdTaken(const Component& component, int32_t id);
  bool ParseAttribute(const Component& component, Attribute& attribute, int start_line);

  // --- types, enumerations and values (mif_parser_values.cc) ---------------------------
  bool ParseNamedEnum(Component& component, int start_line);
  bool ParseEnumBody(Enumeration& enumeration, bool named);
  // One value as written: a number, a string, `*` with an optional path name, `unsupported`
  // or `unknown`. With `allow_empty`, a missing value (next token `,` or `}`) is kNone.
  bool ReadWrittenValue(WrittenValue& value, bool allow_empty);
  // Checks a written value against its attribute and gives the value the model keeps.
  bool Resolve(const Attribute& attribute, const WrittenValue& written, AttributeValue& out);
  bool ParseType(const Component& component, Attribute& attribute);
  bool UseNamedEnum(const Component& component, Attribute& attribute, const Token& name);
  // Every `value = * "name"` must name a declared path, wherever the path block stands.
  bool CheckPathReferences(const Component& component);

  // --- tables (mif_parser_tables.cc) ----------------------------------------------------
  bool ParseTable(Component& component, int start_line);
  // A template (key, no id) of that class, else any group of it: groups of one class share
  // their shape, so either describes the rows.
  static const Group* FindTemplate(const Component& component, std::string_view class_string);
  // `{v1, v2, ...}`: values in attribute id order; a value left out takes the template's.
  bool ParseRow(const Group& template_group, const std::vector<const Attribute*>& columns,
                TableRow& row);

  MifLexer lexer_;
  Token current_;
  std::string file_;
  const MifLimits& limits_;
  std::optional<Error> error_;
  std::vector<std::pair<std::string, int>> path_references_;
};

}  // namespace sl::internal
