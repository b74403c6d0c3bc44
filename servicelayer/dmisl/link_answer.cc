/*
 * Turns a wire row frame into a CiRow, keeping its status and the order of its values.
 */
#include "servicelayer/dmisl/link_answer.h"

#include <utility>

namespace sl::dmisl {

CiRow CiRowOf(wire::RowFrame&& frame) {
  CiRow out{frame.status, {}};
  out.values.reserve(frame.values.size());
  for (wire::ValueFrame& value : frame.values) {
    out.values.push_back({value.id, value.type, value.status, std::move(value.raw)});
  }
  return out;
}

}  // namespace sl::dmisl
