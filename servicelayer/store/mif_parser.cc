/*
 * Parses the MIF grammar by recursive descent and fills a Component. ParseMif checks the text as a
 * whole and starts the parser; from ParseFile down, the Parse methods each read one block, looking
 * ahead with Peek or PeekWord and consuming with Take. A path or group is built in a local object
 * and added to the component only after its end has been read and its checks pass. Statements may
 * come in any order, so checks that need several of them wait for the end of the block. A false
 * return passes straight up, so the first error ends the parse.
 */
#include "servicelayer/store/mif_parser.h"

#include <algorithm>
#include <set>

#include "servicelayer/store/mif_parser_impl.h"

namespace sl {

namespace internal {

bool MifParser::ParseFile(Component& component) {
  if (PeekWord("language")) {
    Take();
    if (!ExpectEquals() || !ReadString(component.language, "a language string")) return false;
  }
  if (!PeekWord("start")) return Expected(Peek(), "\"start component\"");
  int start_line = Take().line;
  if (!ExpectWord("component")) return false;
  if (!ParseComponent(component, start_line)) return false;
  // A lexical error after the component is also not kEnd, so it is reported here rather than
  // passing for the end of the file.
  if (Peek().kind != TokenKind::kEnd) {
    return Expected(Peek(), "end of file after \"end component\"");
  }
  return true;
}

bool MifParser::ParseComponent(Component& component, int start_line) {
  std::set<std::string> seen;
  while (true) {
    const Token& token = Peek();
    if (token.kind == TokenKind::kWord && token.text == "end") {
      if (!ParseEnd("component")) return false;
      break;
    }
    if (token.kind == TokenKind::kWord && token.text == "start") {
      Take();
      // The token after "start" is consumed before it is judged, so its line serves both as the
      // block's start line and as the place of an error.
      Token block = Take();
      bool ok = false;
      if (block.kind == TokenKind::kWord && block.text == "path") {
        // Blocks are added as they are met, so a block can be checked only against those written
        // before it.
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
    return Expected(token, "\"name\", \"description\", \"pragma\", \"start\" or \"end component\"");
  }
  // seen holds the keywords that Once has let through, so this asks whether the statement was
  // present, not whether the name has any text.
  if (!seen.contains("name")) {
    return Fail(start_line, "the component has no \"name\" statement");
  }
  return true;
}

bool MifParser::ParsePath(Component& component, int start_line) {
  // Tested before the block is read, so a path over the limit costs no parsing. With max_paths at
  // 2, the third path fails here.
  if (component.paths.size() >= limits_.max_paths) {
    return OverLimit(start_line, "paths", limits_.max_paths);
  }
  Path path;
  std::set<std::string> seen;
  while (!PeekWord("end")) {
    // Also ends the loop when the file stops inside the block, since kEnd is not a word.
    if (Peek().kind != TokenKind::kWord) {
      return Expected(Peek(), "\"name\", a system name (unix, win32, ...) or \"end path\"");
    }
    Token keyword = Take();
    // System names go through the same set as "name", so one path can list a given system once.
    if (!Once(seen, keyword, "path") || !ExpectEquals()) return false;
    if (keyword.text == "name") {
      if (!ReadString(path.name, "a path name string")) return false;
      continue;
    }
    // A keyword other than "name" is taken as a system name without consulting a list, so an
    // unfamiliar system becomes an ordinary entry.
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

bool MifParser::ParseGroup(Component& component, int start_line) {
  // Groups and tables share one limit: with max_groups at 4, three groups and one table leave no
  // room for another group.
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
      // Keeps ids unique within the group, which FindAttribute and CompareShape count on.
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
      // The key may be written before the attributes it names, so whether they exist is checked in
      // FinishGroup, which needs this line for its message.
      key_line = keyword.line;
      // Reads "key = 2, 1" as {2, 1}, keeping the order. A comma demands another id, so a trailing
      // one is an error.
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

// Runs the checks that need the complete group, then stores it. The group is taken by value and
// moved into the component last, so a failed check leaves the component's groups unchanged.
bool MifParser::FinishGroup(Component& component, Group group, bool has_id, int start_line,
                            int key_line) {
  std::string who = has_id ? "group " + std::to_string(group.id) : "the group";
  if (group.class_string.empty()) {
    return Fail(start_line, who + " has no \"class\" statement (every group needs one)");
  }
  // An id, a key or both will do. A group with only a key is a template and keeps id 0.
  if (!has_id && group.key.empty()) {
    return Fail(start_line, who + " has neither an \"id\" nor a \"key\" statement");
  }
  for (int32_t key : group.key) {
    if (group.FindAttribute(key) == nullptr) {
      return Fail(key_line,
                  "key attribute " + std::to_string(key) + " is not an attribute of " + who);
    }
  }
  // Groups and tables draw on one set of ids, so a group 5 and a table 5 cannot both exist. A
  // template has no id to compare.
  if (has_id && IdTaken(component, group.id)) {
    return Fail(start_line, "a second group or table with id " + std::to_string(group.id));
  }
  // Comparing with the first group of the class is enough, because those in between had to match
  // it too.
  if (const Group* earlier = component.FindGroupByClass(group.class_string)) {
    if (auto problem = CompareShape(*earlier, group)) {
      return Fail(start_line, who + " has the class \"" + group.class_string +
                                  "\" of an earlier group but " + *problem);
    }
  }
  component.groups.push_back(std::move(group));
  return true;
}

bool MifParser::IdTaken(const Component& component, int32_t id) {
  return component.FindGroup(id) != nullptr || component.FindTable(id) != nullptr;
}

// Collects the statements in any order and keeps the value as written until the end. "value" may
// come before "type", and the type, size and enumeration that decide whether it fits are not
// settled until then.
bool MifParser::ParseAttribute(const Component& component, Attribute& attribute, int start_line) {
  std::set<std::string> seen;
  // Stays kNone when there is no "value" statement, which ResolveValue accepts as an attribute
  // without a value.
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
  // Only these three are required. Without the others an attribute is read-only and common, with
  // an empty description and no value.
  for (std::string_view required : {"name", "id", "type"}) {
    if (!seen.contains(std::string(required))) {
      return Fail(start_line, "the attribute has no \"" + std::string(required) + "\" statement");
    }
  }
  return Resolve(attribute, written, attribute.value);
}

}  // namespace internal

Result<Component> ParseMif(std::string_view text, std::string_view file_name,
                           const MifLimits& limits) {
  std::string file(file_name);
  // Repeats the test of ReadMifText because the text can also come from a caller that did not read
  // a file. A text of exactly max_file_bytes passes.
  if (text.size() > limits.max_file_bytes) {
    return Error{ErrorKind::kLimit, file, internal::LineAt(text, limits.max_file_bytes),
                 "the file is larger than the " + std::to_string(limits.max_file_bytes) +
                     " bytes a MIF may have"};
  }
  // Caught here because the lexer would otherwise stop at the first byte and report only an
  // unexpected character.
  if (text.size() >= 2 &&
      ((text[0] == '\xFE' && text[1] == '\xFF') || (text[0] == '\xFF' && text[1] == '\xFE'))) {
    return Error{ErrorKind::kInvalidInput, file, 1,
                 "the file is UCS-2 (it starts with a byte-order mark); expected ISO 8859-1 text"};
  }
  return internal::MifParser(text, file, limits).Run();
}

}  // namespace sl
