// An event indication block as dmisl receives it from an instrumentation: decoded with every
// offset checked, or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "servicelayer/dmisl/indication.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string why;
  auto record = sl::dmisl::DecodeIndication(std::span<const std::uint8_t>(data, size), &why);
  if (record) (void)sl::dmisl::SeverityName(record->severity);
  return 0;
}
