// The device table: one row per storage device of the maker's component, indexed by the
// device's key (its row in Storage Devices), with the columns people alert on gathered from
// the rows that device refers to: its storage unit (maker, product, serial number), its operational
// state (status, failure prediction) and its prediction control. Derived from those tables as
// they are served, read-only: a set goes to the group that holds the value.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/layout.h"
#include "tools/dmisnmp/table_fetch.h"

namespace dmisnmp {

// The groups the device table is made of, in the order DeriveDevices takes their tables.
enum DeviceSource : int { kDevicesSource, kUnitsSource, kStatesSource, kControlSource };
inline constexpr int kDeviceSources = 4;

struct DeviceModel {
  // The table's columns as a group of their own (id 0), each a copy of its source attribute
  // under the device table's name and id.
  std::shared_ptr<const ntorsa::manager::GroupInfo> group;
  const ntorsa::manager::GroupInfo* sources[kDeviceSources] = {};  // in `model`
};

// The device table of `model`; nullopt when it lacks a source group.
std::optional<DeviceModel> DeviceModelOf(const ntorsa::manager::ComponentInfo& model);

// The table's rows from the source tables (their layouts and tables in DeviceSource order);
// `layout` is that of DeviceModel::group. `fetched` is the oldest source's.
Table DeriveDevices(const GroupLayout& layout, std::span<const GroupLayout* const> sources,
                    std::span<const Table* const> tables);

}  // namespace dmisnmp
