// For tests and benchmarks: the parameter buffer the service hands the library, made through
// the library's own append.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "amslib/alert_library.h"

namespace amslib {

// The service's parameters ("--Component Name", "--Event Type", "--Index"), as many as
// `values` (flagged texts) has. `appended` is false when an append was refused.
inline std::vector<std::uint8_t> ServiceParameters(AlertLibrary& library,
                                                   const std::vector<std::string>& values,
                                                   bool* appended = nullptr) {
  const char* const kNames[] = {"--Component Name", "--Event Type", "--Index"};
  std::vector<std::uint8_t> buffer(1024, 0);
  int previous = 0;
  if (appended != nullptr) *appended = true;
  for (std::size_t i = 0; i < values.size() && i < 3; ++i) {
    previous = library.AppendParam(buffer.data(), previous, 8, kNames[i],
                                   static_cast<std::uint16_t>(values[i].size() + 1),
                                   values[i].c_str(), 1024);
    if (previous == 0 && appended != nullptr) *appended = false;
  }
  return buffer;
}

}  // namespace amslib
