// Where a component's tables are served. A component of a known class (the maker's own) has a
// place that never moves: <root>.6.<class arc>, its tables indexed by their keys alone and
// its descriptors named without its id, so that OIDs and names stay the same whatever order
// components were installed in. Any other component is served by its id at <root>.2.<id>,
// its rows indexed by the id and the keys. The MIB writer and the agent both place tables
// through here, so the names a manager loads match what is served.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/oid.h"

namespace dmisnmp {

// The component classes with an arc of their own below <root>.6, known by their MIF's
// component name.
struct ComponentClass {
  SubId arc;
  const char* component_name;
  const char* node;    // the descriptor of its arc
  const char* prefix;  // of the descriptors of its tables
  bool device_table;   // its storage devices are also served as the device table (<root>.7)
};
inline constexpr ComponentClass kComponentClasses[] = {
    {1, "Varnell Mass Storage System", "ntorsaMassStorage", "ntorsa", true},
};

struct Placement {
  const ComponentClass* component_class = nullptr;  // null: served by its id
  std::string prefix;                               // "ntorsa", "ntorsaC2"
};

// Each installed component's place, from (id, name) pairs: the first (lowest id) component of
// a class takes the class's arc; another of the same class is served by its id.
std::map<std::int32_t, Placement> PlaceComponents(
    std::vector<std::pair<std::int32_t, std::string>> components);

// How a table's rows are indexed below its columns.
enum class IndexForm {
  kComponentAndKey,  // the component id, then the key (a component served by its id)
  kKey,              // the key alone
  kScalar,           // a group without key of a placed class: its values are scalars (.0)
};

struct TablePlace {
  Oid entry;  // below the root: the table's entry, or the node of a scalar group
  IndexForm form = IndexForm::kKey;
};

TablePlace PlaceTable(const Placement& placement, std::int32_t component,
                      const ntorsa::manager::GroupInfo& group);

// What goes before a row's key in its index: {component}, {0} for a scalar, or nothing.
Oid IndexPrefix(IndexForm form, std::int32_t component);

}  // namespace dmisnmp
