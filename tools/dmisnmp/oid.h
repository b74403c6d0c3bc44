// Object identifiers as dmisnmp builds and compares them, and the arcs it serves under the
// enterprise arc. 1.3.6.1.4.1.99999 is an example arc: a site replaces it with its assigned
// private enterprise number (change kEnterprise and regenerate the MIB with `dmisnmp mib`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "servicelayer/manager/manager.h"

namespace dmisnmp {

using SubId = std::uint32_t;
using Oid = std::vector<SubId>;

inline const Oid kEnterprise = {1, 3, 6, 1, 4, 1, 99999};
// The module's root: <enterprise>.2; everything below is relative to it.
Oid RootOid();

// Below the root: .1 the component table, .2 the group tables of components served by their
// id (.2.<component>.<group>), .3 the objects that notifications carry, .4 the notifications
// (.4.0.1), .5 conformance, .6 the components of a known class, each at its class's arc
// (.6.<class>.<group>), .7 the device table derived from the maker's component.
enum RootArc : SubId {
  kComponentsArc = 1,
  kGroupsArc = 2,
  kEventObjectsArc = 3,
  kNotificationsArc = 4,
  kConformanceArc = 5,
  kClassesArc = 6,
  kDevicesArc = 7,
};

// Columns of the component table (entry <root>.1.1), indexed by the component id.
enum ComponentColumn : SubId {
  kComponentIndex = 1,  // not-accessible: the index
  kComponentName = 2,
  kComponentDescription = 3,
  kComponentSource = 4,
  kComponentInstrumentedGroups = 5,
};
inline constexpr SubId kFirstComponentColumn = kComponentName;
inline constexpr SubId kLastComponentColumn = kComponentInstrumentedGroups;

// The objects a notification carries (<root>.3.n.0 in the notification's variables).
enum EventObject : SubId {
  kEventSequence = 1,
  kEventComponent = 2,
  kEventClass = 3,
  kEventAssociatedGroup = 4,
  kEventRowKey = 5,
  kEventSeverity = 6,
  kEventType = 7,
  kEventTime = 8,
  kEventDeviceName = 9,
  kEventDeviceSerial = 10,
};

// Lexicographic order of SNMP: shorter prefix first.
int Compare(std::span<const SubId> a, std::span<const SubId> b);
bool StartsWith(std::span<const SubId> oid, std::span<const SubId> prefix);
std::string ToString(std::span<const SubId> oid);  // ".1.3.6..."

// A key as a row index: each key part, an integer as one sub-identifier and a text as its
// length followed by its octets. nullopt for a key that has no index form (a negative
// integer, or octets beyond what an OID holds).
std::optional<Oid> RowIndex(const ntorsa::manager::Key& key);

// The key that `index` stands for, read with the key attributes' types; nullopt when it does
// not fit them exactly.
std::optional<ntorsa::manager::Key> KeyOfIndex(
    std::span<const SubId> index, const std::vector<ntorsa::manager::DataType>& key_types);

}  // namespace dmisnmp
