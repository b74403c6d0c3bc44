/*
 * Decides which component gets its class's fixed place, and turns a group into its table's arcs
 * and index form. A Placement from PlaceComponents feeds PlaceTable, whose form then selects what
 * IndexPrefix puts before a row's key.
 */
#include "tools/dmisnmp/placement.h"

#include <algorithm>

namespace dmisnmp {

std::map<std::int32_t, Placement> PlaceComponents(
    std::vector<std::pair<std::int32_t, std::string>> components) {
  // Pairs sort by id first, so of ids 5 and 3 with the same class name, 3 reaches the class first.
  std::sort(components.begin(), components.end());
  std::map<std::int32_t, Placement> placed;
  std::vector<const ComponentClass*> taken;
  for (const auto& [id, name] : components) {
    Placement placement;
    for (const ComponentClass& known : kComponentClasses) {
      if (name != known.component_name) continue;
      // The class is taken: the placement keeps its null class and gets a prefix by id, such as
      // ntorsaC5.
      if (std::find(taken.begin(), taken.end(), &known) != taken.end()) break;
      taken.push_back(&known);
      placement.component_class = &known;
      placement.prefix = known.prefix;
    }
    if (placement.component_class == nullptr) placement.prefix = "ntorsaC" + std::to_string(id);
    placed[id] = std::move(placement);
  }
  return placed;
}

TablePlace PlaceTable(const Placement& placement, std::int32_t component,
                      const ntorsa::manager::GroupInfo& group) {
  auto group_arc = static_cast<SubId>(group.id);
  if (placement.component_class == nullptr) {
    return {{kGroupsArc, static_cast<SubId>(component), group_arc, 1}, IndexForm::kComponentAndKey};
  }
  SubId class_arc = placement.component_class->arc;
  // A scalar group has no entry arc: under class 1, keyless group 1 is {6, 1, 1} and keyed group 5
  // is {6, 1, 5, 1}.
  if (group.key.empty()) return {{kClassesArc, class_arc, group_arc}, IndexForm::kScalar};
  return {{kClassesArc, class_arc, group_arc, 1}, IndexForm::kKey};
}

Oid IndexPrefix(IndexForm form, std::int32_t component) {
  switch (form) {
    case IndexForm::kComponentAndKey:
      return {static_cast<SubId>(component)};
    case IndexForm::kScalar:
      return {0};
    case IndexForm::kKey:
      break;
  }
  return {};
}

}  // namespace dmisnmp
