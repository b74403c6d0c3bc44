// Text tables for a terminal: aligned columns when they fit, one block per row when not.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dmictl {

struct TextTable {
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
};

// The table as lines ending in '\n'. Columns are aligned when the widest line fits in
// `width`; otherwise each row becomes a block of "heading: value" lines.
std::string FormatTable(const TextTable& table, std::size_t width);

// The terminal's width (COLUMNS, then the terminal itself), 100 when unknown.
std::size_t TerminalWidth();

}  // namespace dmictl
