// The rows an instrumentation streams back over the binary link, as the daemon takes them:
// each row frame in the form the plans read, and the bounds an answer must keep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "servicelayer/dmisl/routing.h"
#include "servicelayer/wire/frames.h"

namespace sl::dmisl {

// An answer held until its end frame (a get, a row, a walk that goes to its manager whole)
// holds at most this many bytes of rows: its reply must fit one protocol line anyway.
constexpr std::size_t kMaxHeldAnswerBytes = 16 * 1024 * 1024;

// A row frame's values as the plans read them; the frame's bytes are moved, not copied.
CiRow CiRowOf(wire::RowFrame&& frame);

}  // namespace sl::dmisl
