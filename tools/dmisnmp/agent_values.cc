/*
 * Turns this program's OIDs and typed values into net-snmp variables. AddVariable appends a
 * variable with a null value and lets SetValue give it its real type and bytes, while SetOid
 * serves values that are themselves OIDs. The library copies what it is given, so local buffers
 * are enough.
 */
#include "tools/dmisnmp/agent_values.h"

#include <algorithm>
#include <array>
#include <vector>

namespace dmisnmp {

void SetOid(netsnmp_variable_list* variable, const Oid& oid) {
  std::array<::oid, MAX_OID_LEN> name;
  // Sub-identifiers past MAX_OID_LEN are dropped, which keeps the copy inside the array.
  std::size_t length = std::min(oid.size(), name.size());
  std::copy_n(oid.begin(), length, name.begin());
  snmp_set_var_objid(variable, name.data(), length);
}

void SetValue(netsnmp_variable_list* variable, const SnmpValue& value) {
  switch (value.syntax) {
    case Syntax::kInteger32: {
      // The library takes integers as `long`, and the size passed has to be that of the variable
      // handed over.
      long number = static_cast<long>(value.integer);
      snmp_set_var_typed_value(variable, ASN_INTEGER, &number, sizeof number);
      return;
    }
    case Syntax::kCounter32:
    case Syntax::kGauge32: {
      u_long number = static_cast<u_long>(value.unsigned_);
      snmp_set_var_typed_value(variable,
                               value.syntax == Syntax::kCounter32 ? ASN_COUNTER : ASN_GAUGE,
                               &number, sizeof number);
      return;
    }
    case Syntax::kCounter64: {
      counter64 number;
      // The library keeps the two 32-bit halves apart: 0x100000002 becomes high 1 and low 2.
      number.high = static_cast<u_long>(value.unsigned_ >> 32);
      number.low = static_cast<u_long>(value.unsigned_ & 0xffffffffu);
      snmp_set_var_typed_value(variable, ASN_COUNTER64, &number, sizeof number);
      return;
    }
    case Syntax::kOctetString:
    case Syntax::kDisplayString:
      snmp_set_var_typed_value(variable, ASN_OCTET_STR, value.octets.data(), value.octets.size());
      return;
  }
}

void AddVariable(netsnmp_variable_list** list, const Oid& oid, const SnmpValue& value) {
  std::vector<::oid> name(oid.begin(), oid.end());
  netsnmp_variable_list* variable =
      snmp_varlist_add_variable(list, name.data(), name.size(), ASN_NULL, nullptr, 0);
  // When the library could not add a variable, the list goes without this value.
  if (variable != nullptr) SetValue(variable, value);
}

}  // namespace dmisnmp
