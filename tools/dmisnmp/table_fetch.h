// One group's table as dmisnmp serves it: fetched whole with one table walk of dmisl, each
// value already in its column's SNMP syntax, rows sorted by their index.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/connection.h"
#include "tools/dmisnmp/layout.h"
#include "tools/dmisnmp/oid.h"

namespace dmisnmp {

struct SnmpValue {
  Syntax syntax = Syntax::kInteger32;
  std::int64_t integer = 0;     // kInteger32
  std::uint64_t unsigned_ = 0;  // kCounter32, kGauge32, kCounter64
  std::string octets;           // kOctetString, kDisplayString
};

// A value of the Service Layer in its column's syntax; nullopt when it has none there (not
// known, or out of the syntax's range).
std::optional<SnmpValue> ToSnmp(const ntorsa::manager::Value& value, Syntax syntax);

struct CachedRow {
  Oid index;
  ntorsa::manager::Key key;
  std::vector<std::optional<SnmpValue>> cells;  // one per layout column
};

struct Table {
  std::chrono::steady_clock::time_point fetched;
  std::chrono::steady_clock::time_point used;  // the last request served from it
  std::vector<CachedRow> rows;                 // by index, ascending
};

// Statuses after which a table is shown empty rather than failing the request: nobody
// instruments the group now, or it has no rows.
bool EmptyTable(ntorsa::manager::Status status);

// The table of `group` of `component`; nullopt when dmisl or the instrumentation failed.
std::optional<Table> FetchTable(Connection& connection, std::int32_t component,
                                const GroupLayout& layout);

}  // namespace dmisnmp
