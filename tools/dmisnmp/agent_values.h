// Values into the agent library's variables: one place for the SNMP types of each syntax.
// Only for the files that speak the agent library's C API.
#pragma once

// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
// clang-format on

#include "tools/dmisnmp/oid.h"
#include "tools/dmisnmp/table_fetch.h"

namespace dmisnmp {

void SetOid(netsnmp_variable_list* variable, const Oid& oid);
void SetValue(netsnmp_variable_list* variable, const SnmpValue& value);
// Appends `oid` = `value` to `list`.
void AddVariable(netsnmp_variable_list** list, const Oid& oid, const SnmpValue& value);

}  // namespace dmisnmp
