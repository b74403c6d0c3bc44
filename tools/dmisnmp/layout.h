// How a component's groups become SNMP tables: one table per group, one column per attribute
// (the attribute's id), rows indexed by the group's key values (where the tables are, and
// what comes before the key, is placement.h's). The MIB writer and the agent both take every
// choice from here, so the names a manager loads match what is served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/oid.h"

namespace dmisnmp {

// The SNMP syntax of a MIF type.
enum class Syntax {
  kInteger32,
  kCounter32,
  kGauge32,
  kCounter64,  // counter64, and integer64 (a 64-bit gauge: negative values are not shown)
  kOctetString,
  kDisplayString,  // display strings and dates
};

struct ColumnLayout {
  const ntorsa::manager::AttributeInfo* attribute = nullptr;
  Syntax syntax = Syntax::kInteger32;
  // Part of the index: not-accessible, unless the group has no other attribute.
  bool index = false;
  bool accessible = true;
  bool writable = false;  // read-write in the MIF
};

struct GroupLayout {
  const ntorsa::manager::GroupInfo* group = nullptr;
  std::vector<ColumnLayout> columns;                 // by attribute id, ascending
  std::vector<ntorsa::manager::DataType> key_types;  // in key order
  // Served: has at least one accessible column.
  bool served() const;
  const ColumnLayout* FindColumn(SubId attribute) const;
};

Syntax SyntaxOf(ntorsa::manager::DataType type);
GroupLayout LayoutOf(const ntorsa::manager::GroupInfo& group);

}  // namespace dmisnmp
