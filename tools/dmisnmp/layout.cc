/*
 * Turns a group's description into the shape of its SNMP table. LayoutOf makes one column per
 * attribute, with its syntax from SyntaxOf and its access flags, and sorts the columns by
 * attribute id. The layout keeps pointers into the GroupInfo it was built from, so that object
 * must outlive it.
 */
#include "tools/dmisnmp/layout.h"

#include <algorithm>

namespace dmisnmp {

using ntorsa::manager::Access;
using ntorsa::manager::DataType;

Syntax SyntaxOf(DataType type) {
  switch (type) {
    case DataType::kCounter:
      return Syntax::kCounter32;
    case DataType::kCounter64:
    case DataType::kInteger64:
      return Syntax::kCounter64;
    case DataType::kGauge:
      return Syntax::kGauge32;
    case DataType::kInteger:
      return Syntax::kInteger32;
    case DataType::kOctetString:
      return Syntax::kOctetString;
    case DataType::kDisplayString:
    case DataType::kDate:
      return Syntax::kDisplayString;
  }
  // Reached only by a value outside the cases above, which is then shown as plain octets.
  return Syntax::kOctetString;
}

GroupLayout LayoutOf(const ntorsa::manager::GroupInfo& group) {
  GroupLayout layout;
  layout.group = &group;
  for (const auto& attribute : group.attributes) {
    ColumnLayout column;
    column.attribute = &attribute;
    column.syntax = SyntaxOf(attribute.type);
    column.index = std::find(group.key.begin(), group.key.end(), attribute.id) != group.key.end();
    // Key columns are hidden at first because the row's index already carries their values.
    column.accessible = !column.index && attribute.access != Access::kWriteOnly;
    column.writable = attribute.access == Access::kReadWrite && !column.index;
    layout.columns.push_back(column);
  }
  // Walks step through the columns in this order and take the last one for the highest id.
  std::sort(layout.columns.begin(), layout.columns.end(),
            [](const ColumnLayout& a, const ColumnLayout& b) {
              return a.attribute->id < b.attribute->id;
            });
  bool any_accessible = std::any_of(layout.columns.begin(), layout.columns.end(),
                                    [](const ColumnLayout& column) { return column.accessible; });
  // SMIv2 wants one accessible column in a row; a table of keys alone shows them.
  if (!any_accessible) {
    // With attributes 1 and 2 both keys, both become accessible. Without a key nothing changes
    // here, and served() is false.
    for (ColumnLayout& column : layout.columns) column.accessible = column.index;
  }
  for (std::int32_t id : group.key) {
    const auto* attribute = group.FindAttribute(id);
    // A key id without an attribute still gets an entry, so that key_types[i] always belongs to
    // group.key[i].
    layout.key_types.push_back(attribute != nullptr ? attribute->type : DataType::kInteger);
  }
  return layout;
}

bool GroupLayout::served() const {
  return std::any_of(columns.begin(), columns.end(),
                     [](const ColumnLayout& column) { return column.accessible; });
}

const ColumnLayout* GroupLayout::FindColumn(SubId attribute) const {
  for (const ColumnLayout& column : columns) {
    if (static_cast<SubId>(column.attribute->id) == attribute) return &column;
  }
  return nullptr;
}

}  // namespace dmisnmp
