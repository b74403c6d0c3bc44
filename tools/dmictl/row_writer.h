// A walk's rows written for programs straight from the library's records, with no document
// built per row: the same bytes as RowJson(row, group, raw) dumped on one line, at the pace
// of a table walk.
#pragma once

#include <string>
#include <string_view>

#include "servicelayer/manager/manager.h"

namespace dmictl {

// Appends `text` as a JSON string (quotes included).
void AppendJsonString(std::string_view text, std::string* out);

// Appends the row's one-line JSON.
void AppendRowJson(const ntorsa::manager::Row& row, const ntorsa::manager::GroupInfo* group,
                   bool raw, std::string* out);

}  // namespace dmictl
