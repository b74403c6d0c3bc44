// The blocks the library hands to the service (instrumentation requests and their reply
// buffers), so that DmiBlockExtent can tell how far a pointer into one may reach.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dmiapi {

void RegisterBlock(const std::uint8_t* begin, std::size_t size);
void UnregisterBlock(const std::uint8_t* begin);

}  // namespace dmiapi
