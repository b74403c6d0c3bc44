/*
 * Builds one table of storage devices out of four DMI groups. DeviceModelOf finds the groups in a
 * component's model and describes the combined columns as a group of their own; DeriveDevices
 * later joins the fetched tables into rows of that layout. Both work from kColumns, which says for
 * each column the source group and attribute it comes from, so a column is added or changed there.
 */
#include "tools/dmisnmp/device_view.h"

#include <algorithm>
#include <unordered_map>

namespace dmisnmp {

namespace mgr = ntorsa::manager;

namespace {

// Indexed by DeviceSource, so the order has to follow that enumeration.
constexpr const char* kSourceClasses[kDeviceSources] = {
    "VARNELL|Storage Devices|001",
    "VARNELL|Storage Units|001",
    "VARNELL|Operational State|001",
    "VARNELL|Prediction Control|001",
};
// The device's attributes that name its storage unit and operational state rows; its
// prediction control row has the device's own key.
constexpr std::int32_t kUnitIndex = 15;
constexpr std::int32_t kStateIndex = 16;

// `id` is the column's number in the derived table and `attribute` its number in the source:
// column 6, "Serial Number", is attribute 7 of the storage unit row. Column 1 has to remain the
// device's key, as DeviceModelOf declares it so.
const struct DeviceColumn {
  std::int32_t id;
  const char* name;
  DeviceSource source;
  std::int32_t attribute;  // in the source group
} kColumns[] = {
    {1, "Index", kDevicesSource, 1},  // the key
    {2, "Identification", kDevicesSource, 5},
    {3, "Type", kDevicesSource, 2},
    {4, "Manufacturer", kUnitsSource, 4},
    {5, "Product", kUnitsSource, 5},
    {6, "Serial Number", kUnitsSource, 7},
    {7, "Operational Status", kStatesSource, 3},
    {8, "Availability State", kStatesSource, 5},
    {9, "Failure Prediction Status", kStatesSource, 11},
    {10, "Monitoring State", kControlSource, 3},
};

// The rows are joined on a single integer, so a key of several parts or a text key gives nullopt,
// and such a row takes no part.
std::optional<std::int64_t> IntegerKey(const CachedRow& row) {
  if (row.key.size() != 1) return std::nullopt;
  const auto* number = std::get_if<std::int64_t>(&row.key[0]);
  return number != nullptr ? std::optional<std::int64_t>(*number) : std::nullopt;
}

std::optional<std::size_t> Position(const GroupLayout& layout, std::int32_t attribute) {
  for (std::size_t i = 0; i < layout.columns.size(); ++i) {
    if (layout.columns[i].attribute->id == attribute) return i;
  }
  return std::nullopt;
}

}  // namespace

// The result points into `model`, which has to outlive it. A source group with a key of more than
// one attribute counts as missing, and a missing source attribute also gives nullopt, so there is
// no table with only some of its columns.
std::optional<DeviceModel> DeviceModelOf(const mgr::ComponentInfo& model) {
  DeviceModel device;
  for (int source = 0; source < kDeviceSources; ++source) {
    for (const mgr::GroupInfo& group : model.groups) {
      if (group.class_name == kSourceClasses[source] && group.key.size() == 1) {
        device.sources[source] = &group;
      }
    }
    if (device.sources[source] == nullptr) return std::nullopt;
  }
  auto group = std::make_shared<mgr::GroupInfo>();
  group->id = 0;
  group->name = "Device";
  group->description =
      "The storage devices by their key, with the values of their storage unit, operational "
      "state and prediction control rows (derived from those tables, read-only).";
  group->key = {1};
  for (const DeviceColumn& column : kColumns) {
    const mgr::AttributeInfo* source =
        device.sources[column.source]->FindAttribute(column.attribute);
    if (source == nullptr) return std::nullopt;
    // Copied whole, so whatever is not replaced below, such as the type, stays as the source group
    // has it.
    mgr::AttributeInfo attribute = *source;
    attribute.id = column.id;
    attribute.name = column.name;
    attribute.access = mgr::Access::kReadOnly;
    attribute.key = column.id == 1;
    group->attributes.push_back(std::move(attribute));
  }
  device.group = std::move(group);
  return device;
}

// The device rows drive the join: each one with an integer key gives exactly one row, whatever the
// other tables hold. `sources` and `tables` need all four entries, as they are indexed by
// DeviceSource.
Table DeriveDevices(const GroupLayout& layout, std::span<const GroupLayout* const> sources,
                    std::span<const Table* const> tables) {
  Table table;
  table.fetched = tables[0]->fetched;
  for (const Table* source : tables) table.fetched = std::min(table.fetched, source->fetched);
  // Rows of the other sources by their integer key.
  std::unordered_map<std::int64_t, const CachedRow*> by_key[kDeviceSources];
  for (int source = kUnitsSource; source < kDeviceSources; ++source) {
    for (const CachedRow& row : tables[source]->rows) {
      // These pointers lead into the caller's tables and are used only during this call. Should a
      // key occur twice, the later row wins.
      if (auto key = IntegerKey(row)) by_key[source][*key] = &row;
    }
  }
  auto unit_at = Position(*sources[kDevicesSource], kUnitIndex);
  auto state_at = Position(*sources[kDevicesSource], kStateIndex);
  // Follows a device's link to a row of another source: a unit cell holding 4 finds the storage
  // unit row with key 4. The result is null when the layout has no such column, the cell is empty
  // or no row has that key.
  auto referred = [&](const CachedRow& device, std::optional<std::size_t> at,
                      int source) -> const CachedRow* {
    if (!at || !device.cells[*at]) return nullptr;
    const SnmpValue& link = *device.cells[*at];
    auto found = by_key[source].find(link.integer);
    return found == by_key[source].end() ? nullptr : found->second;
  };
  for (const CachedRow& device : tables[kDevicesSource]->rows) {
    auto key = IntegerKey(device);
    if (!key) continue;
    const CachedRow* rows[kDeviceSources] = {&device, referred(device, unit_at, kUnitsSource),
                                             referred(device, state_at, kStatesSource), nullptr};
    // The control row is found by the device's own key, with no link cell in between.
    auto control = by_key[kControlSource].find(*key);
    if (control != by_key[kControlSource].end()) rows[kControlSource] = control->second;
    CachedRow row;
    row.index = device.index;
    row.key = device.key;
    for (const ColumnLayout& column : layout.columns) {
      const DeviceColumn* from = nullptr;
      for (const DeviceColumn& candidate : kColumns) {
        if (candidate.id == column.attribute->id) from = &candidate;
      }
      std::optional<SnmpValue> cell;
      // A missing source row leaves its columns empty instead of dropping the device, so a disk
      // without a prediction control row still shows its type and serial number.
      if (from != nullptr && column.accessible && rows[from->source] != nullptr) {
        if (auto at = Position(*sources[from->source], from->attribute)) {
          cell = rows[from->source]->cells[*at];
        }
      }
      // Pushed even when empty, because cells are found by their column's position in the layout.
      row.cells.push_back(std::move(cell));
    }
    table.rows.push_back(std::move(row));
  }
  return table;  // in the devices' order, which is the index order
}

}  // namespace dmisnmp
