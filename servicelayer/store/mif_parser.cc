#include "servicelayer/store/mif_parser.h"

namespace sl {

Result<Component> ParseMif(std::string_view, std::string_view file_name, const MifLimits&) {
  return Error{ErrorKind::kInvalidInput, std::string(file_name), 1, "parser not yet available"};
}

Result<std::string> ReadMifText(const std::filesystem::path& host_path, const MifLimits&) {
  return Error{ErrorKind::kStorage, host_path.string(), 0, "parser not yet available"};
}

Result<Component> ParseMifFile(const std::filesystem::path& host_path, const MifLimits& limits) {
  auto text = ReadMifText(host_path, limits);
  if (!text) return text.error();
  return ParseMif(*text, host_path.string(), limits);
}

}  // namespace sl
