// The parser's types, enumerations and values.
#include <limits>
#include <set>

#include "servicelayer/store/mif_parser_impl.h"

namespace sl::internal {

namespace {

// Largest declared size of a string type; longer values could never be sent anyway.
constexpr int64_t kMaxStringSize = 65535;

// One row of the table that turns a type word into a DataType. The sized flag means the word must
// be followed by a maximum size in parentheses, which ParseType then requires.
struct TypeSpelling {
  std::string_view word;
  DataType type;
  bool sized;
};

// Two words may share a type, as integer and int do. ParseType compares whole words, so the order
// of rows does not matter.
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

}  // namespace

// Adds nothing to the component unless the whole block parses and its name is new, so a failure
// leaves the list as it was. The count is tested first, which keeps the list at max_enumerations
// or fewer.
bool MifParser::ParseNamedEnum(Component& component, int start_line) {
  if (component.enumerations.size() >= limits_.max_enumerations) {
    return OverLimit(start_line, "enumerations", limits_.max_enumerations);
  }
  Enumeration enumeration;
  if (!ParseEnumBody(enumeration, true)) return false;
  // This has to wait for the whole body, because the name statement may stand after the items. The
  // text itself is tested, so an empty name string is refused like a missing one.
  if (enumeration.name.empty()) {
    return Fail(start_line, "an enumeration outside an attribute needs a \"name\" statement");
  }
  if (component.FindEnumeration(enumeration.name) != nullptr) {
    return Fail(start_line, "a second enumeration named \"" + enumeration.name + "\"");
  }
  component.enumerations.push_back(std::move(enumeration));
  return true;
}

// Shared by named blocks and by those written inside an attribute, with name accepted only when
// named is true. Statements and items may come in any order. The loop only peeks at "end", leaving
// it for ParseEnd to consume.
bool MifParser::ParseEnumBody(Enumeration& enumeration, bool named) {
  std::set<std::string> seen;
  std::set<int32_t> values;
  while (!PeekWord("end")) {
    const Token& token = Peek();
    if (token.kind == TokenKind::kInteger) {
      // Kept now because ReadInteger moves past this token, and the errors below should point to
      // the line where the item starts.
      int line = token.line;
      int64_t value = 0;
      // The int32_t bounds make the narrowing cast below lossless: 2147483647 is accepted,
      // 2147483648 is not.
      if (!ReadInteger(value, "an enumeration value", std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max())) {
        return false;
      }
      EnumItem item{static_cast<int32_t>(value), {}};
      if (!ExpectEquals() || !ReadString(item.text, "the text of the enumeration value")) {
        return false;
      }
      // Only numbers must be unique: 1 = "a" followed by 1 = "b" fails on the second item, while
      // two numbers may share one text.
      if (!values.insert(item.value).second) {
        return Fail(line, "the enumeration value " + std::to_string(value) + " appears twice");
      }
      // Tested before the append, so with a limit of 3 the fourth item fails and items never holds
      // more than 3.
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
      // The type is checked but not stored, since both callers in ParseType's path set kInteger
      // themselves. Words such as integer64 are refused.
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

// One value as written: a number, a string, `*` with an optional path name, `unsupported`
// or `unknown`. With `allow_empty`, a missing value (next token `,` or `}`) is kNone.
bool MifParser::ReadWrittenValue(WrittenValue& value, bool allow_empty) {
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
      // A string straight after the star is always taken as its path name. Without one, text stays
      // as it was and no path is named.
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
      // The comma or brace is left for the caller to consume. The form is not set here, so kNone
      // depends on the caller passing a fresh WrittenValue.
      if (allow_empty) return true;
      break;
    default:
      break;
  }
  return Expected(token, "a value (a number, a string, \"*\", \"unsupported\" or \"unknown\")");
}

// Checks a written value against its attribute and gives the value the model keeps.
bool MifParser::Resolve(const Attribute& attribute, const WrittenValue& written,
                        AttributeValue& out) {
  if (auto problem = ResolveValue(attribute, written, out)) return Fail(written.line, *problem);
  // The path may be declared later in the text, so the name is only noted here, with its line, and
  // CheckPathReferences looks it up afterwards. A star without a name leaves nothing to look up.
  if (out.kind == ValueKind::kInstrumented && !out.text.empty()) {
    path_references_.emplace_back(out.text, written.line);
  }
  return true;
}

// Tries a quoted enumeration name, an inline "start enum" block, a built-in word and last a bare
// enumeration name. Built-in words therefore win: an enumeration named gauge can be reached only
// as "gauge" in quotes.
bool MifParser::ParseType(const Component& component, Attribute& attribute) {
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
    // Passing false refuses a name statement. The block goes to this attribute alone and is not
    // added to the component's enumerations, so no other attribute can refer to it.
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
    // For displaystring(64) this stores 64 as max_size. Sizes 0 and 65536 are out of range, so the
    // cast to int32_t below cannot lose anything.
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

// Looks only among enumerations already added to the component, so a block must stand before the
// attribute that uses it.
bool MifParser::UseNamedEnum(const Component& component, Attribute& attribute, const Token& name) {
  const Enumeration* enumeration = component.FindEnumeration(name.text);
  if (enumeration == nullptr) {
    return Fail(name.line, "expected a type; \"" + name.text +
                               "\" is neither a type nor an enumeration declared before it");
  }
  attribute.type = DataType::kInteger;
  // Copied, so the attribute keeps its own items however the component's list changes later.
  attribute.enumeration = *enumeration;
  return true;
}

// Every `value = * "name"` must name a declared path, wherever the path block stands.
bool MifParser::CheckPathReferences(const Component& component) {
  // Needs the component's paths to be complete, so it must run after they have all been parsed. It
  // stops at the first undeclared name and reports the line where the value was written.
  for (const auto& [name, line] : path_references_) {
    if (component.FindPath(name) == nullptr) {
      return Fail(line, "the value names the path \"" + name + "\", which is not declared");
    }
  }
  return true;
}

}  // namespace sl::internal
