// The MIF parser: text in, a Component or a line-numbered error out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "servicelayer/store/mif_model.h"
#include "servicelayer/store/result.h"

namespace sl {

// Bounds that keep any file, however hostile, from exhausting memory. Each is checked while
// parsing, and its error names the file and the line where it was passed.
struct MifLimits {
  std::size_t max_file_bytes = 4 * 1024 * 1024;
  std::size_t max_string_bytes = 64 * 1024;  // one string literal, adjacent parts joined
  std::size_t max_groups = 1024;             // groups and tables together
  std::size_t max_attributes = 1024;         // in one group
  std::size_t max_enumerations = 1024;       // named enumerations
  std::size_t max_enum_items = 4096;         // in one enumeration
  std::size_t max_paths = 256;
  std::size_t max_table_rows = 65536;  // in one table
};

// Parses MIF text. `file_name` only names the source in errors. Errors have kind
// kInvalidInput (or kLimit) and carry file, line and a message naming what was expected.
Result<Component> ParseMif(std::string_view text, std::string_view file_name,
                           const MifLimits& limits = {});

// Reads a host file (refusing one above limits.max_file_bytes) and parses it.
Result<Component> ParseMifFile(const std::filesystem::path& host_path,
                               const MifLimits& limits = {});

// Reads a host file whole, with the same size limit, for callers that keep the text.
Result<std::string> ReadMifText(const std::filesystem::path& host_path,
                                const MifLimits& limits = {});

}  // namespace sl
