// The TOML field readers of machine descriptions, shared by the files that read its parts.
// Every refusal names the file, the line and the field, and ends the parse by an exception
// that ParseMachine turns into its error.
#pragma once

#include <toml++/toml.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/description.h"

namespace machine::description_reader {

// Turns the nodes of a parsed TOML table into checked C++ values. Callers pass a Reader the table,
// that table's dotted path as field, and a key. An absent key gives an empty optional, a null
// pointer, an empty vector or an untouched output, so defaults stay with the caller; a present
// value of the wrong type or size goes to Fail, which throws DescriptionError. Unknown keys are
// caught only when the caller also runs OnlyKeys on that table. ReadPort and ReadHostSource take
// the same Reader, so their refusals share one form.
struct DescriptionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Holds nothing but the file name for messages. The table pointers it hands out point into the
// caller's parsed tree, which must outlive them.
class Reader {
 public:
  explicit Reader(std::string file) : file_(std::move(file)) {}

  // Must not return: the readers dereference a value right after the check that calls this, with
  // no else branch. A message reads like "bad.toml:3: linux.host: unknown key".
  [[noreturn]] void Fail(const toml::source_region& where, const std::string& field,
                         const std::string& what) const {
    std::ostringstream text;
    text << file_ << ":" << where.begin.line << ": " << field << ": " << what;
    throw DescriptionError(text.str());
  }

  // Refuses keys the format does not know, so a misspelt fault is never silently ignored.
  void OnlyKeys(const toml::table& table, const std::string& field,
                std::initializer_list<std::string_view> known) const {
    // Looks at this one level only; a nested table needs a call of its own with its own list.
    for (auto&& [key, node] : table) {
      bool found = false;
      for (auto k : known) found = found || k == key.str();
      if (!found) {
        Fail(key.source().begin.line ? key.source() : node.source(), Join(field, key.str()),
             "unknown key");
      }
    }
  }

  // The root table has an empty path: "" and "source" give "source", while "linux" and "hosts"
  // give "linux.hosts".
  static std::string Join(const std::string& field, std::string_view key) {
    return field.empty() ? std::string(key) : field + "." + std::string(key);
  }

  // Both bounds are inclusive.
  std::optional<std::int64_t> Integer(const toml::table& table, const std::string& field,
                                      std::string_view key, std::int64_t low,
                                      std::int64_t high) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    // The exact form converts nothing, so 3.0 or true is refused here instead of becoming 3 or 1.
    auto value = node->value_exact<std::int64_t>();
    if (!value) Fail(node->source(), Join(field, key), "expected an integer");
    if (*value < low || *value > high) {
      Fail(node->source(), Join(field, key),
           "out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
    }
    return value;
  }

  // Leaves out as it was when the key is absent. The cast does not check, so low and high must fit
  // T: with an 8-bit T and a high of 300, the value 300 would be stored as 44.
  template <class T>
  void Integer(const toml::table& table, const std::string& field, std::string_view key,
               std::int64_t low, std::int64_t high, T& out) const {
    if (auto value = Integer(table, field, key, low, high)) out = static_cast<T>(*value);
  }

  std::optional<std::string> String(const toml::table& table, const std::string& field,
                                    std::string_view key, std::size_t max_length = 255) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    auto value = node->value_exact<std::string>();
    if (!value) Fail(node->source(), Join(field, key), "expected a string");
    // The size is in bytes, not characters, for text outside ASCII. An empty string passes, so a
    // caller that needs text must check for it.
    if (value->size() > max_length) {
      Fail(node->source(), Join(field, key),
           "longer than " + std::to_string(max_length) + " characters");
    }
    // A TOML escape can put a NUL inside a string, and code that takes the text as a C string
    // would stop there.
    if (value->find('\0') != std::string::npos) {
      Fail(node->source(), Join(field, key), "contains a NUL character");
    }
    return value;
  }

  std::optional<bool> Boolean(const toml::table& table, const std::string& field,
                              std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return std::nullopt;
    auto value = node->value_exact<bool>();
    if (!value) Fail(node->source(), Join(field, key), "expected true or false");
    return value;
  }

  // Reads pairs of digits, so "12 0A" gives the bytes 0x12 and 0x0A. Separators are skipped
  // wherever they stand, even inside a pair, and count towards the 4096 characters of text but not
  // towards max_bytes. An empty text gives an empty vector, not an empty optional.
  std::optional<std::vector<std::uint8_t>> Hex(const toml::table& table, const std::string& field,
                                               std::string_view key, std::size_t max_bytes) const {
    auto text = String(table, field, key, 4096);
    if (!text) return std::nullopt;
    std::vector<std::uint8_t> out;
    // The high digit waiting for its partner, or -1 between bytes: '3' then 'F' gives 3 * 16 + 15
    // = 63.
    int pending = -1;
    for (char c : *text) {
      if (c == ' ' || c == ':' || c == '\n' || c == '\t') continue;
      // The character functions are undefined for negative values, hence the casts; tolower is
      // reached only for a hexadecimal digit.
      int digit = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                  : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                 : -1;
      if (digit < 0) Fail(table.get(key)->source(), Join(field, key), "not hexadecimal bytes");
      if (pending < 0) {
        pending = digit;
      } else {
        out.push_back(static_cast<std::uint8_t>(pending * 16 + digit));
        pending = -1;
      }
    }
    if (pending >= 0) Fail(table.get(key)->source(), Join(field, key), "odd number of digits");
    if (out.size() > max_bytes) {
      Fail(table.get(key)->source(), Join(field, key),
           "more than " + std::to_string(max_bytes) + " bytes");
    }
    return out;
  }

  // Null means the key is absent; a table that is present but empty still gives a pointer.
  const toml::table* Table(const toml::table& table, const std::string& field,
                           std::string_view key) const {
    const toml::node* node = table.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) Fail(node->source(), Join(field, key), "expected a table");
    return node->as_table();
  }

  // An array of tables ([[key]]); each element must be a table.
  std::vector<const toml::table*> Tables(const toml::table& table, const std::string& field,
                                         std::string_view key) const {
    // An absent key and an empty array look the same to the caller.
    std::vector<const toml::table*> out;
    const toml::node* node = table.get(key);
    if (node == nullptr) return out;
    const toml::array* array = node->as_array();
    if (array == nullptr) Fail(node->source(), Join(field, key), "expected an array of tables");
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = *array->get(i);
      if (!element.is_table()) {
        Fail(element.source(), Join(field, key) + "[" + std::to_string(i) + "]",
             "expected a table");
      }
      out.push_back(element.as_table());
    }
    return out;
  }

  // Unlike String, refuses an empty element, and names the bad one by its index from 0.
  std::vector<std::string> Strings(const toml::table& table, const std::string& field,
                                   std::string_view key, std::size_t max_length) const {
    std::vector<std::string> out;
    const toml::node* node = table.get(key);
    if (node == nullptr) return out;
    const toml::array* array = node->as_array();
    if (array == nullptr) Fail(node->source(), Join(field, key), "expected an array of strings");
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& element = *array->get(i);
      auto value = element.value_exact<std::string>();
      std::string name = Join(field, key) + "[" + std::to_string(i) + "]";
      if (!value) Fail(element.source(), name, "expected a string");
      if (value->empty() || value->size() > max_length) {
        Fail(element.source(), name, "empty or longer than " + std::to_string(max_length));
      }
      out.push_back(*value);
    }
    return out;
  }

  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

constexpr std::uint32_t kMaxWindowsError = 0xFFFF;

// One [[port]] table, with its adapter and units.
PortDescription ReadPort(const Reader& r, const toml::table& t, const std::string& field);

// source = "linux" and its [linux] table; none for a machine of its own ports.
std::optional<HostSourceOptions> ReadHostSource(const Reader& r, const toml::table& root);

}  // namespace machine::description_reader
