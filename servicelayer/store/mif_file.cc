// Reading a MIF from the host's file system.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "servicelayer/store/mif_lexer.h"
#include "servicelayer/store/mif_parser.h"

namespace sl {

Result<std::string> ReadMifText(const std::filesystem::path& host_path, const MifLimits& limits) {
  // Only a regular file: a directory reads as nothing and a FIFO could block the reader.
  std::error_code status_error;
  if (std::filesystem::exists(host_path, status_error) &&
      !std::filesystem::is_regular_file(host_path, status_error)) {
    return Error{ErrorKind::kInvalidInput, host_path.string(), 0,
                 "cannot read the MIF file: it is not a regular file"};
  }
  std::ifstream in(host_path, std::ios::binary);
  if (!in) {
    return Error{ErrorKind::kInvalidInput, host_path.string(), 0,
                 std::string("cannot open the MIF file: ") + std::strerror(errno)};
  }
  std::string text;
  // Read at most one byte past the limit, so a huge file costs no more than that.
  text.resize(limits.max_file_bytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    return Error{ErrorKind::kStorage, host_path.string(), 0, "cannot read the MIF file"};
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > limits.max_file_bytes) {
    return Error{ErrorKind::kLimit, host_path.string(),
                 internal::LineAt(text, limits.max_file_bytes),
                 "the file is larger than the " + std::to_string(limits.max_file_bytes) +
                     " bytes a MIF may have"};
  }
  return text;
}

Result<Component> ParseMifFile(const std::filesystem::path& host_path, const MifLimits& limits) {
  auto text = ReadMifText(host_path, limits);
  if (!text) return text.error();
  return ParseMif(*text, host_path.string(), limits);
}

}  // namespace sl
