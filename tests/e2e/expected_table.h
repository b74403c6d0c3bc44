// The expected values of a whole component, read from a reviewable text file, and their
// comparison with what `dmictl show --json` printed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// DMI data types as the file names them.
enum class ValueType { kInteger = 5, kInteger64 = 6, kDisplayString = 8, kDate = 11 };

struct ExpectedValue {
  int attribute = 0;
  ValueType type = ValueType::kInteger;
  std::int64_t number = 0;  // integers; a 32-bit one as the signed value the bits make
  std::string text;         // display strings
  int line = 0;
};

struct ExpectedRow {
  std::vector<ExpectedValue> values;
  int line = 0;
};

struct ExpectedGroup {
  int group = 0;
  std::vector<ExpectedRow> rows;
  int line = 0;
};

struct ExpectedComponent {
  std::vector<ExpectedGroup> groups;
};

// Parses the file's text; on a malformed line, false with "LINE: what" in error.
bool ParseExpected(std::string_view text, ExpectedComponent* out, std::string* error);

struct Mismatch {
  int group = 0;
  int row = 0;        // position in walk order, from 1; 0 for the group as a whole
  int attribute = 0;  // 0 for the row or the group as a whole
  std::string name;   // the attribute's name as the MIF gives it
  std::string expected;
  std::string actual;
  std::string key;  // the row's key values as dmictl gave them, when the group is keyed

  std::string Describe() const;
};

// Every difference between the expected component and a `dmictl show --json` array: groups
// missing or extra, group statuses, row counts, attributes missing or extra, value types,
// statuses and values.
std::vector<Mismatch> CompareShow(const ExpectedComponent& expected, const nlohmann::json& show);

}  // namespace e2e
