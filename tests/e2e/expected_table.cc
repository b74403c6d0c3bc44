/*
 * Reads a text table of expected values and checks a JSON listing against it. ParseExpected splits
 * each line with Words, keeps a current group and row while it walks the lines, and stops at the
 * first malformed one, leaving in *out what it had read so far. CompareShow then pairs groups and
 * attributes by id and rows by position, and collects a Mismatch for each difference instead of
 * stopping at the first. Describe turns one Mismatch into the sentence a failed test prints.
 */
#include "tests/e2e/expected_table.h"

#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace e2e {
namespace {

using nlohmann::json;

// The words of a line, a quoted text kept whole (quotes included); a '#' outside quotes ends
// the line. An unclosed quote gives nothing.
std::optional<std::vector<std::string>> Words(std::string_view line) {
  // Each branch moves i forward, so the loop ends. There are no escapes, so a text cannot hold a
  // double quote itself.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      std::size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      words.emplace_back(line.substr(i, end - i + 1));
      // The next word may follow the closing quote directly: "a""b" gives two words.
      i = end + 1;
    } else {
      // A quote or '#' ends a bare word even without a blank before it, so 5#x gives the word 5
      // and then a comment.
      std::size_t end = line.find_first_of(" \t\r#\"", i);
      if (end == std::string_view::npos) end = line.size();
      words.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

// Decimal, or 0x hex, optionally negative.
std::optional<std::int64_t> Number(std::string_view word) {
  // The sign goes before the prefix is looked at, so -0x10 reads as -16.
  bool negative = !word.empty() && word.front() == '-';
  if (negative) word.remove_prefix(1);
  int base = 10;
  // A bare 0x is too short to count as a prefix. It stays decimal, from_chars stops at the x, and
  // the word is refused.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    word.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  // from_chars takes no 0x prefix, no plus sign and, for an unsigned type, no minus, so the prefix
  // has to be gone by now and --5 is refused. The end check refuses a word with a tail, such as
  // 12a.
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), magnitude, base);
  if (word.empty() || error != std::errc() || end != word.data() + word.size() ||
      magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  auto value = static_cast<std::int64_t>(magnitude);
  // With the magnitude held to INT64_MAX the negation cannot overflow; the price is that INT64_MIN
  // itself cannot be written.
  return negative ? -value : value;
}

// A 32-bit integer written as its bit pattern (0x80000000) or as a signed value, as the
// signed value that DMI's integer type carries.
std::optional<std::int64_t> Integer32(std::string_view word) {
  std::optional<std::int64_t> value = Number(word);
  // The range spans both ways of writing, from -2147483648 to 4294967295.
  if (!value || *value < INT32_MIN || *value > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::nullopt;
  }
  // Going through uint32_t keeps the low 32 bits: 0x80000000 becomes -2147483648, 0xFFFFFFFF
  // becomes -1, and -2 stays -2.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
}

std::string Shown(const ExpectedValue& value) {
  // Both integer types take the default branch, and a date has no number to show because zero is
  // the one date the table can hold.
  switch (value.type) {
    case ValueType::kDisplayString:
      return "\"" + value.text + "\"";
    case ValueType::kDate:
      return "date zero";
    default:
      return std::to_string(value.number);
  }
}

std::string Shown(const json& value) {
  // Quoted by hand in the same form as an expected text, where dump() would escape quotes and
  // backslashes and make equal texts look different.
  if (value.is_string()) return std::string("\"").append(value.get<std::string>()).append("\"");
  return value.dump();
}

// The key stays empty here; CompareShow fills it in once a row is done.
Mismatch Found(int group, int row, int attribute, std::string name, std::string expected,
               std::string actual) {
  Mismatch mismatch;
  mismatch.group = group;
  mismatch.row = row;
  mismatch.attribute = attribute;
  mismatch.name = std::move(name);
  mismatch.expected = std::move(expected);
  mismatch.actual = std::move(actual);
  return mismatch;
}

}  // namespace

namespace {

// The raw bytes of a display string as dmictl --raw shows them.
std::string DisplayStringHex(const std::string& characters) {
  static const char kDigits[] = "0123456789abcdef";
  std::string bytes;
  // The count goes out lowest byte first whatever the host's byte order: 12 characters start with
  // 0c000000.
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<char>((characters.size() >> shift) & 0xFF));
  }
  bytes += characters;
  std::string hex;
  // An unsigned char keeps the shift from giving a negative index for bytes from 0x80 up.
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

// The characters of a display string's raw bytes, quoted, as a mismatch names them.
std::string CharactersOfRaw(const std::string& hex) {
  std::string characters;
  // Starts after the count, whose four bytes take eight hex digits. Anything without a full pair
  // after it, the empty string included, gives just the two quotes.
  for (std::size_t i = 8; i + 1 < hex.size(); i += 2) {
    characters.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return "\"" + characters + "\"";
}

}  // namespace

bool ParseExpected(std::string_view text, ExpectedComponent* out, std::string* error) {
  *out = {};
  // Both pointers reach into vectors that grow, so each must be set anew after a push_back to its
  // vector. A group line also clears row, which would otherwise still point into the group before.
  ExpectedGroup* group = nullptr;
  ExpectedRow* row = nullptr;
  int columns = 0;  // 0: one attribute per line
  int number = 0;
  auto fail = [&](const std::string& what) {
    *error = std::to_string(number) + ": " + what;
    return false;
  };
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    ++number;
    std::optional<std::vector<std::string>> words = Words(line);
    if (!words) return fail("unclosed quote");
    // Blank and comment lines are skipped only after they were counted, so the numbers in errors
    // match the file.
    if (words->empty()) continue;
    const std::vector<std::string>& w = *words;
    if (w[0] == "group") {
      std::optional<std::int64_t> id = w.size() >= 2 ? Number(w[1]) : std::nullopt;
      // Just two shapes pass: two words, or four with "columns" as the third. The size test in
      // front keeps w[1] from being read when the line is the word group alone.
      if (!id || (w.size() != 2 && (w.size() != 4 || w[2] != "columns"))) {
        return fail("expected: group N [columns K]");
      }
      // Reset for each group, so a table's column count does not carry over to the next group.
      columns = 0;
      if (w.size() == 4) {
        std::optional<std::int64_t> count = Number(w[3]);
        if (!count || *count < 1) return fail("bad column count");
        columns = static_cast<int>(*count);
      }
      out->groups.push_back({static_cast<int>(*id), {}, number});
      group = &out->groups.back();
      row = nullptr;
      continue;
    }
    if (group == nullptr) return fail("a row before the first group");
    // In a group with columns each line is a whole row, and the word row has no special meaning.
    // Attribute ids come from the position: 12 80 16 gives attributes 1, 2 and 3 with those
    // values.
    if (columns > 0) {
      if (static_cast<int>(w.size()) != columns) {
        return fail("expected " + std::to_string(columns) + " integers");
      }
      ExpectedRow table_row{{}, number};
      for (int i = 0; i < columns; ++i) {
        std::optional<std::int64_t> value = Integer32(w[static_cast<std::size_t>(i)]);
        if (!value) return fail("not a 32-bit integer: " + w[static_cast<std::size_t>(i)]);
        table_row.values.push_back({i + 1, ValueType::kInteger, *value, {}, number});
      }
      // The row is added only when all its columns have parsed, and row stays null since no
      // attribute lines follow in this form.
      group->rows.push_back(std::move(table_row));
      continue;
    }
    if (w[0] == "row") {
      if (w.size() != 1) return fail("expected: row");
      group->rows.push_back({{}, number});
      row = &group->rows.back();
      continue;
    }
    if (row == nullptr) return fail("an attribute before the first row");
    std::optional<std::int64_t> id = Number(w[0]);
    // Ids start at 1 because a Mismatch uses attribute 0 for the row or group as a whole. A quoted
    // text counts as one word, so blanks in it do not upset the count of three.
    if (!id || *id < 1 || w.size() != 3) return fail("expected: ID TYPE VALUE");
    ExpectedValue value;
    value.attribute = static_cast<int>(*id);
    value.line = number;
    const std::string& type = w[1];
    const std::string& word = w[2];
    // The type is left alone here, as kInteger is the default of ExpectedValue.
    if (type == "int") {
      std::optional<std::int64_t> parsed = Integer32(word);
      if (!parsed) return fail("not a 32-bit integer: " + word);
      value.number = *parsed;
    } else if (type == "int64") {
      std::optional<std::int64_t> parsed = Number(word);
      if (!parsed) return fail("not a 64-bit integer: " + word);
      value.type = ValueType::kInteger64;
      value.number = *parsed;
    } else if (type == "text") {
      // Looking at the first character is enough: Words hands out a word that starts with a quote
      // only when it found the closing one. An empty text "" passes and gives no characters.
      if (word.size() < 2 || word.front() != '"') return fail("a text goes in double quotes");
      value.type = ValueType::kDisplayString;
      value.text = word.substr(1, word.size() - 2);
    } else if (type == "date") {
      if (word != "zero") return fail("the only date is: date zero");
      value.type = ValueType::kDate;
    } else {
      return fail("unknown type " + type + " (int, int64, text, date)");
    }
    // CompareShow looks attributes up by id, so a second line for the same id would demand two
    // values of one attribute.
    for (const ExpectedValue& earlier : row->values) {
      if (earlier.attribute == value.attribute) return fail("attribute given twice");
    }
    row->values.push_back(std::move(value));
  }
  return true;
}

// Leaves out the parts that are zero, so a group's mismatch names only the group. A full one
// reads: group 13 row 2 (key 12) attribute 2 (Rate): expected 80, got 40.
std::string Mismatch::Describe() const {
  std::string where = "group " + std::to_string(group);
  if (row > 0) where += " row " + std::to_string(row);
  if (row > 0 && !key.empty()) where += " (key " + key + ")";
  if (attribute > 0) where += " attribute " + std::to_string(attribute) + " (" + name + ")";
  return where + ": expected " + expected + ", got " + actual;
}

std::vector<Mismatch> CompareShow(const ExpectedComponent& expected, const json& document) {
  std::vector<Mismatch> found;
  // value() throws on anything but an object, hence the test first. A document without groups
  // becomes null here and ends in the single mismatch below.
  const json show = document.is_object() ? document.value("groups", json()) : json();
  if (!show.is_array()) {
    found.push_back(Found(0, 0, 0, {}, "a list of groups", document.dump()));
    return found;
  }
  std::map<int, const json*> groups;
  // The map points into show, which therefore has to stay unchanged until the end. If an id came
  // twice, the later group would win.
  for (const json& group : show) groups[group.value("group", 0)] = &group;
  std::set<int> known;
  for (const ExpectedGroup& want : expected.groups) {
    known.insert(want.group);
    auto at = groups.find(want.group);
    if (at == groups.end()) {
      found.push_back(Found(want.group, 0, 0, {}, "the group", "no such group"));
      continue;
    }
    const json& group = *at->second;
    // The rows of a failed group are not compared, so one failure gives one mismatch and not one
    // for each row.
    if (group.value("status", 0u) != 0) {
      found.push_back(Found(want.group, 0, 0, {}, "status 0",
                            "status " + std::to_string(group.value("status", 0u))));
      continue;
    }
    const json rows = group.value("rows", json::array());
    if (rows.size() != want.rows.size()) {
      found.push_back(Found(want.group, 0, 0, {}, std::to_string(want.rows.size()) + " rows",
                            std::to_string(rows.size()) + " rows"));
    }
    // After a wrong count the rows both sides have are still compared. They pair by position, so a
    // row lost in the middle makes the later ones differ too.
    for (std::size_t r = 0; r < want.rows.size() && r < rows.size(); ++r) {
      const int row_number = static_cast<int>(r) + 1;
      const json row_values = rows[r].value("values", json::array());
      std::string key;
      // A key of several parts is joined with commas, as in 4,2; strings go in without quotes.
      for (const json& part : rows[r].value("key", json::array())) {
        if (!key.empty()) key += ',';
        key += part.is_string() ? part.get<std::string>() : part.dump();
      }
      // Remembers where this row's mismatches begin, so that the key can be put on them at the end
      // of the row.
      const std::size_t first = found.size();
      // Names come with each value, or once in the group's attribute list.
      std::map<int, std::string> names;
      for (const json& attribute : group.value("attributes", json::array())) {
        names[attribute.value("id", 0)] = attribute.value("name", std::string("?"));
      }
      // The value's own name comes first, then the group's list, then a question mark.
      auto name_of = [&names](const json& value) {
        auto named = names.find(value.value("id", 0));
        return value.value("name", named != names.end() ? named->second : std::string("?"));
      };
      std::map<int, const json*> values;
      for (const json& value : row_values) {
        values[value.value("id", 0)] = &value;
      }
      std::set<int> wanted;
      for (const ExpectedValue& value : want.rows[r].values) {
        wanted.insert(value.attribute);
        auto got = values.find(value.attribute);
        if (got == values.end()) {
          found.push_back(
              Found(want.group, row_number, value.attribute, "?", Shown(value), "nothing"));
          continue;
        }
        const json& actual = *got->second;
        // Built before the checks with an empty actual, which stands for no difference. Each
        // branch that finds one must therefore set a text that is not empty; the quotes of an
        // empty string and the word raw see to that.
        Mismatch mismatch =
            Found(want.group, row_number, value.attribute, name_of(actual), Shown(value), "");
        // Status, type and value are checked in this order and the first difference is the one
        // reported, since the value of a failed or differently typed attribute says little.
        if (actual.value("status", 0u) != 0) {
          mismatch.actual = "status " + std::to_string(actual.value("status", 0u));
        } else if (actual.value("type", 0) != static_cast<int>(value.type)) {
          mismatch.expected = "type " + std::to_string(static_cast<int>(value.type));
          mismatch.actual = "type " + std::to_string(actual.value("type", 0));
        } else {
          // operator[] on a const object needs the key to be there, so a missing value is made
          // null by hand.
          const json& v = actual.contains("value") ? actual["value"] : json();
          bool same = false;
          switch (value.type) {
            case ValueType::kInteger:
              // DMI's unknown integer comes as null, its bytes as they were.
              same = (v.is_number_integer() && v.get<std::int64_t>() == value.number) ||
                     (v.is_null() && static_cast<std::int32_t>(value.number) == INT32_MIN &&
                      actual.value("raw", std::string()) == "00000080");
              break;
            case ValueType::kInteger64:
              same = v.is_number_integer() && v.get<std::int64_t>() == value.number;
              break;
            case ValueType::kDisplayString:
              // Managers show the text with its padding trimmed; the characters the service
              // answered are the raw bytes: the 32-bit count, then the characters.
              same = actual.value("raw", std::string()) == DisplayStringHex(value.text);
              break;
            case ValueType::kDate:
              // 64 hex digits are 32 bytes, all of them zero.
              same = actual.value("raw", std::string()) == std::string(64, '0');
              break;
          }
          if (!same) {
            const std::string raw = actual.value("raw", std::string());
            mismatch.actual = value.type == ValueType::kDate            ? "raw " + raw
                              : value.type == ValueType::kDisplayString ? CharactersOfRaw(raw)
                                                                        : Shown(v);
          }
        }
        if (!mismatch.actual.empty()) found.push_back(std::move(mismatch));
      }
      // What is left in values was not asked for; the map gives it in order of id. A missing value
      // shows as null.
      for (const auto& [id, actual] : values) {
        if (wanted.count(id) == 0) {
          found.push_back(Found(want.group, row_number, id, name_of(*actual), "no such attribute",
                                Shown(actual->value("value", json()))));
        }
      }
      for (std::size_t i = first; i < found.size(); ++i) found[i].key = key;
    }
  }
  // Extra groups come last, also by id, whatever their status or rows.
  for (const auto& [id, group] : groups) {
    if (known.count(id) == 0) found.push_back(Found(id, 0, 0, {}, "no such group", "the group"));
  }
  return found;
}

}  // namespace e2e
