/*
 * Turns a walk of one group into a sorted table of SNMP values. FetchTable walks the group over
 * the connection's session, derives each row's index with RowIndex and passes accessible cells
 * through ToSnmp, which yields nullopt where a value does not fit its column. A failed walk gives
 * no table, except for the statuses EmptyTable accepts, which give one without rows.
 */
#include "tools/dmisnmp/table_fetch.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace dmisnmp {

namespace mgr = ntorsa::manager;

namespace {

std::optional<std::string> OctetsOfHex(const std::string& hex) {
  // Two digits make one octet, so an odd count has no octet form; empty text gives zero octets.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string octets;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The digits 4F become 4 * 16 + 15 = 79.
    octets.push_back(static_cast<char>(high * 16 + low));
  }
  return octets;
}

}  // namespace

// Statuses after which a table is shown empty rather than failing the request: nobody
// instruments the group now, or it has no rows.
bool EmptyTable(mgr::Status status) {
  return status == mgr::kNotRegistered || status == mgr::kRowNotFound;
}

std::optional<SnmpValue> ToSnmp(const mgr::Value& value, Syntax syntax) {
  if (!value.known()) return std::nullopt;
  SnmpValue out;
  out.syntax = syntax;
  switch (syntax) {
    case Syntax::kInteger32:
      if (value.kind != mgr::Value::Kind::kInteger ||
          value.integer < std::numeric_limits<std::int32_t>::min() ||
          value.integer > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      out.integer = value.integer;
      return out;
    case Syntax::kCounter32:
    case Syntax::kGauge32:
      // A value below 0 or above 4294967295 leaves the cell empty rather than wrapped into 32
      // bits.
      if (value.kind != mgr::Value::Kind::kInteger || value.integer < 0 ||
          value.integer > 0xffffffffLL) {
        return std::nullopt;
      }
      out.unsigned_ = static_cast<std::uint64_t>(value.integer);
      return out;
    case Syntax::kCounter64:
      // Without the sign check, the cast would turn -1 into 18446744073709551615.
      if (value.kind != mgr::Value::Kind::kInteger || value.integer < 0) return std::nullopt;
      out.unsigned_ = static_cast<std::uint64_t>(value.integer);
      return out;
    case Syntax::kDisplayString:
      out.octets = value.Display();
      return out;
    case Syntax::kOctetString: {
      if (value.kind != mgr::Value::Kind::kText) return std::nullopt;
      auto octets = OctetsOfHex(value.text);
      if (!octets) return std::nullopt;
      out.octets = std::move(*octets);
      return out;
    }
  }
  return std::nullopt;
}

std::optional<Table> FetchTable(Connection& connection, std::int32_t component,
                                const GroupLayout& layout) {
  mgr::Error error;
  mgr::Session* session = connection.Get(&error);
  if (session == nullptr) return std::nullopt;
  Table table;
  // Taken before the walk, so a slow walk makes the table count as older, not fresher, than its
  // data.
  table.fetched = std::chrono::steady_clock::now();
  auto walked =
      connection.Check(session->Walk(component, layout.group->id, [&](const mgr::Row& row) {
        auto index = RowIndex(row.key);
        if (!index) return true;  // a key with no OID form cannot be served
        CachedRow cached;
        cached.index = std::move(*index);
        cached.key = row.key;
        for (const ColumnLayout& column : layout.columns) {
          const mgr::Value* value = row.Find(column.attribute->id);
          // A cell is pushed even when it has no value, so that cells[i] stays matched to
          // layout.columns[i].
          cached.cells.push_back(
              value != nullptr && column.accessible ? ToSnmp(*value, column.syntax) : std::nullopt);
        }
        table.rows.push_back(std::move(cached));
        return true;
      }));
  if (!walked && !EmptyTable(walked.status())) return std::nullopt;
  // Rows collected before such a status are dropped, so the table is not served in part.
  if (!walked) table.rows.clear();
  // Index order can differ from key order: the text "b" (1.98) comes before "aa" (2.97.97),
  // because the length leads.
  std::sort(table.rows.begin(), table.rows.end(),
            [](const CachedRow& a, const CachedRow& b) { return Compare(a.index, b.index) < 0; });
  return table;
}

}  // namespace dmisnmp
