// The MIF parser on arbitrary text: it must answer a Component or an error, within its limits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "servicelayer/store/mif_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Small limits let the fuzzer reach every limit's check with short inputs.
  sl::MifLimits limits;
  limits.max_string_bytes = 256;
  limits.max_groups = 16;
  limits.max_attributes = 16;
  limits.max_enumerations = 8;
  limits.max_enum_items = 16;
  limits.max_paths = 8;
  limits.max_table_rows = 16;
  auto parsed = sl::ParseMif(text, "fuzz.mif", limits);
  if (!parsed) (void)parsed.error().ToString();
  return 0;
}
