// Which component takes its class's place, whatever order they were installed in.
#include "tools/dmisnmp/placement.h"

#include <gtest/gtest.h>

namespace dmisnmp {
namespace {

namespace mgr = ntorsa::manager;

// Must equal a component_name in kComponentClasses exactly, as PlaceComponents compares whole
// strings.
constexpr const char* kMaker = "Varnell Mass Storage System";

TEST(PlacementTest, TheFirstOfAClassTakesItsArcAndTheRestAreServedById) {
  // Id 5 stands ahead of 3 with the same name, so giving the class out in input order would hand
  // it to 5 and fail the checks on both.
  auto placed = PlaceComponents({{7, "Varnell Fixture"}, {5, kMaker}, {3, kMaker}});
  ASSERT_EQ(placed.size(), 3u);
  ASSERT_NE(placed[3].component_class, nullptr);
  EXPECT_EQ(placed[3].prefix, "ntorsa");
  EXPECT_EQ(placed[5].component_class, nullptr);
  EXPECT_EQ(placed[5].prefix, "ntorsaC5");
  EXPECT_EQ(placed[7].prefix, "ntorsaC7");

  mgr::GroupInfo keyed;
  keyed.id = 5;
  keyed.key = {1};
  mgr::GroupInfo single;
  // Left without a key, which makes it scalar under component 3 but not under component 7, served
  // by its id.
  single.id = 1;
  const struct {
    std::int32_t component;
    const mgr::GroupInfo* group;
    Oid entry;
    IndexForm form;
  } kTables[] = {
      {3, &keyed, {kClassesArc, 1, 5, 1}, IndexForm::kKey},
      {3, &single, {kClassesArc, 1, 1}, IndexForm::kScalar},
      {5, &keyed, {kGroupsArc, 5, 5, 1}, IndexForm::kComponentAndKey},
      {7, &single, {kGroupsArc, 7, 1, 1}, IndexForm::kComponentAndKey},
  };
  for (const auto& table : kTables) {
    // Component 5 has a known class name but lost the class to 3, so its table must fall under
    // kGroupsArc.
    TablePlace place = PlaceTable(placed[table.component], table.component, *table.group);
    EXPECT_EQ(place.entry, table.entry) << table.component << "/" << table.group->id;
    EXPECT_EQ(place.form, table.form) << table.component << "/" << table.group->id;
  }
}

}  // namespace
}  // namespace dmisnmp
