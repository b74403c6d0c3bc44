// A table walk on its way to a manager that asked for binary rows
// (servicelayer/wire/table_rows.h): each row is put in the manager's form as it comes from
// the instrumentation, and the rows so far leave as one part whenever the daemon has read
// what came, so the manager works on a walk while the instrumentation is still reading it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "servicelayer/dmisl/routing.h"
#include "servicelayer/wire/table_rows.h"

namespace sl::dmisl {

class TableStream {
 public:
  // The component stays alive as long as the stream.
  TableStream(std::shared_ptr<const Component> component, const Group* group, bool raw);

  void Add(CiRow&& row, const std::string& instrumentation);
  std::size_t rows() const { return writer_ ? writer_->rows() : 0; }
  // The part made so far; the next part begins empty.
  std::string TakePart();

 private:
  std::shared_ptr<const Component> component_;
  const Group* group_;
  bool raw_;
  std::string part_;
  std::optional<wire::TableRowsWriter> writer_;
  std::vector<RowCell> cells_;  // kept between rows for their storage
  std::string text_;
};

}  // namespace sl::dmisl
