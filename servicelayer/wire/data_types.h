// An attribute's data type, by its DMI number, and its access: what the Service Layer's model
// of a MIF and the manager library's both describe, and the numbers the protocol carries.
// Header-only, so that the manager's public header takes nothing else of the Service Layer.
#pragma once

#include <cstdint>

namespace ntorsa::dmi {

enum class DataType : std::int32_t {
  kCounter = 1,
  kCounter64 = 2,
  kGauge = 3,
  kInteger = 5,
  kInteger64 = 6,
  kOctetString = 7,
  kDisplayString = 8,
  kDate = 11,
};

enum class Access { kReadOnly, kReadWrite, kWriteOnly };

}  // namespace ntorsa::dmi
