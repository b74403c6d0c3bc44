#include "servicelayer/wire/blocks.h"

#include "servicelayer/wire/bytes.h"

namespace sl::blocks {

std::size_t ValueLength(std::uint32_t data_type, const std::uint8_t* value, std::size_t available) {
  switch (data_type) {
    case 1:  // counter
    case 3:  // gauge
    case 5:  // integer
      return 4;
    case 2:  // counter64
    case 6:  // integer64
      return 8;
    case 7:    // octet string
    case 8: {  // display string: the count, then the characters
      auto count = wire::ReadWord({value, available}, 0);
      if (!count || *count > available - 4) return 0;
      return 4 + static_cast<std::size_t>(*count);
    }
    case 11:  // date
      return 32;
    default:
      return 0;
  }
}

}  // namespace sl::blocks
