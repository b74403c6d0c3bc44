/*
 * Lays out a table in one of two shapes after measuring its cells: aligned columns if the widest
 * line fits, otherwise a block of labelled lines per row. TerminalWidth supplies a width that a
 * caller can pass in.
 */
#include "tools/dmictl/table_format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace dmictl {

std::string FormatTable(const TextTable& table, std::size_t width) {
  std::vector<std::size_t> widths(table.headings.size(), 0);
  for (std::size_t c = 0; c < table.headings.size(); ++c) widths[c] = table.headings[c].size();
  for (const auto& row : table.rows) {
    // Cells beyond the last heading are not measured, and neither layout prints them.
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c) {
      widths[c] = std::max(widths[c], row[c].size());
    }
  }
  std::size_t total = 0;
  for (std::size_t w : widths) total += w + 2;
  std::string out;
  // The total counts a two-space gap after the last column too, which is never printed, hence the
  // + 2. Columns of 3 and 5 total 12 and fit a width of 10. A single column stays a plain list
  // however wide it is.
  if (total <= width + 2 || table.headings.size() <= 1) {
    auto line = [&](const std::vector<std::string>& cells) {
      std::string text;
      for (std::size_t c = 0; c < widths.size(); ++c) {
        std::string cell = c < cells.size() ? cells[c] : "";
        text += cell;
        // The subtraction cannot wrap below zero, since each width is the maximum over the heading
        // and all cells of its column.
        if (c + 1 < widths.size()) text += std::string(widths[c] - cell.size() + 2, ' ');
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text + "\n";
    };
    line(table.headings);
    for (const auto& row : table.rows) line(row);
    return out;
  }
  std::size_t label = 0;
  for (const std::string& heading : table.headings) label = std::max(label, heading.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) out += "\n";
    for (std::size_t c = 0; c < table.headings.size(); ++c) {
      const std::string& heading = table.headings[c];
      std::string cell = c < table.rows[r].size() ? table.rows[r][c] : "";
      // Pads after the colon so that values start in one column: with labels "Id" and "Name",
      // "Id:" gets three spaces and "Name:" one.
      out += heading + ":" + std::string(label - heading.size() + 1, ' ') + cell + "\n";
    }
  }
  return out;
}

std::size_t TerminalWidth() {
  if (const char* columns = std::getenv("COLUMNS")) {
    long value = std::strtol(columns, nullptr, 10);
    // Text that is not a number parses as 0 and, like widths of 20 or less, falls through to the
    // terminal.
    if (value > 20) return static_cast<std::size_t>(value);
  }
  winsize size{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col > 20) {
    return size.ws_col;
  }
  return 100;
}

}  // namespace dmictl
