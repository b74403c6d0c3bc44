// A manager's request, planned against the component's MIF: answered by the Service Layer
// itself (literal values, errors), or turned into one exchange with the instrumentation and
// a way to turn the instrumentation's answer into the manager's reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "servicelayer/dmisl/value_codec.h"
#include "servicelayer/store/mif_model.h"
#include "servicelayer/wire/frames.h"

namespace sl::dmisl {

// An instrumentation's answer to one exchange, as the link brings it: every value with its
// raw bytes as the instrumentation placed them.
struct CiValue {
  std::uint32_t id = 0;
  std::uint32_t type = 0;
  std::uint32_t status = 0;  // 0: `raw` holds the value
  std::vector<std::uint8_t> raw;
};
struct CiRow {
  std::uint32_t status = 0;
  std::vector<CiValue> values;
};
struct CiAnswer {
  std::uint32_t status = 0;
  std::vector<CiRow> rows;      // a get: one row holding its value; a row: that row
  std::string instrumentation;  // who answered, as the log names it
};

// What the manager is answered with once the instrumentation has answered: a reply
// document, or, for a get's sound value (the hot path), its whole line written at once rather
// than built as a document and stripped of the names and texts a manager finds in the model.
struct Finished {
  nlohmann::json reply;  // with "status"; unused when `line` is not empty
  std::string line;      // with "id" when the request had one, and the newline
};

struct Plan {
  // Answered at once when `to_ci` is false.
  bool to_ci = false;
  nlohmann::json reply;  // with "status"
  // Otherwise: the group whose instrumentation answers, the exchange it is sent (its `xid`
  // is given when it goes), and what makes the manager's reply of the instrumentation's
  // answer.
  std::int32_t group_id = 0;
  wire::ExchangeFrame exchange;
  // The most rows the instrumentation may answer the exchange with: one for a get or a row,
  // none for a set, the walk's bound for a table. An answer with more is not believed.
  std::size_t max_rows = 0;
  // Every check of the answer against the MIF is made here, once; `request_id` and `raw`
  // (the manager wants each value's bytes) serve the line a get's sound value is written as.
  std::function<Finished(CiAnswer& answer, const nlohmann::json& request_id, bool raw)> finish;
};

// "get", "row", "table", "set", "reserve", "release": the request's "op" decides. The
// component stays alive as long as the plan.
Plan PlanRequest(std::shared_ptr<const Component> component, const nlohmann::json& request);

// The manager's view of one attribute value: id, name, type, value (and enumeration text).
nlohmann::json ValueJson(const Attribute& attribute, std::uint32_t data_type,
                         const std::vector<std::uint8_t>& raw);

// One value of a row as the manager is told it, before it takes either form (JSON or the
// binary table rows): the value, or the status and error of one that has none.
struct RowCell {
  const Attribute* attribute = nullptr;
  std::uint32_t type = 0;
  std::uint32_t status = 0;
  std::string error;  // when status is not 0
  DecodedValue value;
  std::vector<std::uint8_t> raw;  // of an answered or literal value
};

// The cells of one row of `group`: the instrumentation's values (`values`, which may be
// moved from) merged with the MIF's literals, in the MIF's attribute order.
void RowCells(const Group& group, std::vector<CiValue>& values, const std::string& instrumentation,
              std::vector<RowCell>* cells);
bool IsKeyAttribute(const Group& group, std::int32_t attribute_id);

// The component as a manager browses it: groups, attributes, types, access, enumerations.
nlohmann::json ComponentJson(const Component& component);

}  // namespace sl::dmisl
