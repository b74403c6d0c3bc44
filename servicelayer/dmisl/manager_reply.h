// What a manager's reply carries: values as compactly as the manager can read them (id, type
// and value; names and enumeration texts are in the component's model, fetched once), raw
// bytes only when asked, and a walk in parts that the manager takes as they come.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace sl::dmisl {

// The rows of one part of a walk. Small enough that a manager holds little at a time, large
// enough that the framing costs nothing next to the values.
constexpr std::size_t kRowsPerPart = 64;

// What a manager asks for with a request's flags: "raw" (each value's bytes in hexadecimal),
// "stream" (a table's rows in parts), "binary" (a table's rows in parts, each part's rows as
// the bytes of servicelayer/wire/table_rows.h after its line). A flag that is not a JSON
// boolean counts as false.
struct ManagerWants {
  bool raw = false;
  bool stream = false;
  bool binary = false;
};
ManagerWants WantsOf(const nlohmann::json& request);

// Strips from every value in `reply` ("value", "row", "rows") what the model already says,
// and the raw bytes unless `raw`.
void CompactValues(nlohmann::json* reply, bool raw);

// A table reply cut into parts of at most kRowsPerPart rows, in order; every part but the
// last says "more": true. A reply without rows (a refusal) stays one part.
std::vector<nlohmann::json> Parts(nlohmann::json reply);

}  // namespace sl::dmisl
