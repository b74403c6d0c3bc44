/*
 * Answers SNMP reads, walks and sets from the components of the service layer. Refresh keeps the
 * component list for options_.cache and rebuilds served_, the tables in OID order, which points
 * into components_ and so must change with it. Walks go through Next and hold whole tables in
 * tables_, while Get uses a table that is at hand or asks for a single row. A set is tested by
 * CheckSet and carried out by CommitSet, which then drops the component's tables so that later
 * reads see the change.
 */
#include "tools/dmisnmp/mib_view.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "tools/prediction_control.h"

namespace dmisnmp {

namespace mgr = ntorsa::manager;
using Clock = std::chrono::steady_clock;

namespace {

// "1-15" or "1,3,5-7": the groups an instrumentation serves.
std::string GroupList(std::vector<std::int32_t> ids) {
  // The runs below are found by comparing neighbours, so the ids must ascend. For example 5, 1, 3,
  // 2 becomes "1-3,5".
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(ids[i]);
    if (j > i) text.append("-").append(std::to_string(ids[j]));
    // Goes on after the run that ended at j; a lone id has j equal to i and is written without a
    // dash.
    i = j + 1;
  }
  return text;
}

SnmpValue Text(std::string text) {
  SnmpValue value;
  value.syntax = Syntax::kDisplayString;
  value.octets = std::move(text);
  return value;
}

// Everything but the two string syntaxes counts as an integer, so a date, which SyntaxOf maps to a
// display string, does not.
bool IsIntegerType(mgr::DataType type) {
  return SyntaxOf(type) != Syntax::kOctetString && SyntaxOf(type) != Syntax::kDisplayString;
}

// Inside (0), before (-1) or after (1) the subtree `prefix`.
int Place(std::span<const SubId> oid, std::span<const SubId> prefix) {
  // The subtree test comes first because an OID inside the subtree also compares as greater than
  // its prefix. An empty OID counts as before, which makes a walk start at the subtree's first
  // object.
  if (StartsWith(oid, prefix)) return 0;
  return Compare(oid, prefix) < 0 ? -1 : 1;
}

}  // namespace

SetError SetErrorOf(mgr::Status status) {
  static const struct {
    mgr::Status status;
    SetError error;
  } kMap[] = {
      {mgr::kOk, SetError::kNoError},
      {mgr::kIllegalToSet, SetError::kWrongValue},  // the instrumentation refused the value
      {mgr::kRowNotFound, SetError::kNoCreation},
      {mgr::kIllegalKeys, SetError::kNoCreation},
      {mgr::kAttributeNotFound, SetError::kNotWritable},
      {mgr::kComponentNotFound, SetError::kNotWritable},
      {mgr::kGroupNotFound, SetError::kNotWritable},
      {mgr::kNotRegistered, SetError::kResourceUnavailable},
      {mgr::kCiTimeout, SetError::kResourceUnavailable},
      {mgr::kUnreachable, SetError::kResourceUnavailable},
      {mgr::kAccessDenied, SetError::kNoAccess},
      {mgr::kIllFormed, SetError::kWrongValue},
  };
  // A status that is not in the map becomes kGenErr, which CommitSet turns into kCommitFailed.
  for (const auto& entry : kMap) {
    if (entry.status == status) return entry.error;
  }
  return SetError::kGenErr;
}

// A linear search; null when the component has no layout for the group, which FetchDevices treats
// as a failure.
const GroupLayout* MibView::ComponentView::FindLayout(std::int32_t group) const {
  for (const GroupLayout& layout : layouts) {
    if (layout.group->id == group) return &layout;
  }
  return nullptr;
}

// The error is dropped: a failed load leaves the work to the next request, whose own Refresh tries
// again.
bool MibView::Load() {
  mgr::Error error;
  return Refresh(&error);
}

void MibView::Invalidate(std::int32_t component) {
  for (auto it = tables_.begin(); it != tables_.end();) {
    // Only the component half of the key is compared, so the derived device table, held under
    // group 0, goes too.
    it = it->first.first == component ? tables_.erase(it) : std::next(it);
  }
  if (keeper_ != nullptr) keeper_->Invalidate(component);
}

// Makes the next Refresh ask for the list whatever its age. components_ stays, so components that
// come back unchanged keep their models.
void MibView::Forget() {
  have_components_ = false;
  tables_.clear();
}

bool MibView::Refresh(mgr::Error* error) {
  // Taken before the list is asked for, so the time spent fetching counts towards the list's age.
  auto now = Clock::now();
  if (have_components_ && now - components_fetched_ < options_.cache) return true;
  mgr::Session* session = connection_.Get(error);
  if (session == nullptr) return false;
  auto list = connection_.Check(session->Components());
  if (!list) {
    *error = list.error();
    return false;
  }
  std::map<std::int32_t, ComponentView> fresh;
  for (const mgr::ComponentInfo& summary : *list) {
    auto old = components_.find(summary.id);
    // A component is taken as unchanged when its instrumented groups and its source are both equal
    // to the ones held; a new name or description alone does not cause its model to be fetched
    // again.
    bool same = old != components_.end() &&
                old->second.summary.instrumented_groups == summary.instrumented_groups &&
                old->second.summary.source == summary.source;
    if (same) {
      // Moving the view keeps its layouts usable: they point into the model, which the view
      // shares. The summary is then replaced, so that a changed name or description still shows.
      fresh[summary.id] = std::move(old->second);
      fresh[summary.id].summary = summary;
      continue;
    }
    // New, reinstalled or registered anew: its model and tables are fetched again.
    for (auto it = tables_.begin(); it != tables_.end();) {
      it = it->first.first == summary.id ? tables_.erase(it) : std::next(it);
    }
    auto model = connection_.Check(session->Component(summary.id, true));
    if (!model) {
      // The component went away between the list and this call. It stays out of fresh, and the
      // rest of the refresh goes on.
      if (model.status() == mgr::kComponentNotFound) continue;  // removed meanwhile
      *error = model.error();
      return false;
    }
    ComponentView view;
    view.summary = summary;
    view.model = *model;
    for (const mgr::GroupInfo& group : view.model->groups) {
      // Only positive ids get a layout, which leaves group 0 free as the key of the derived device
      // table in tables_.
      if (group.id > 0) view.layouts.push_back(LayoutOf(group));
    }
    // Ascending ids decide which group FindRow tries first when several match.
    std::sort(view.layouts.begin(), view.layouts.end(),
              [](const GroupLayout& a, const GroupLayout& b) { return a.group->id < b.group->id; });
    fresh[summary.id] = std::move(view);
  }
  // Drops the tables of components that are no longer in the list.
  for (auto it = tables_.begin(); it != tables_.end();) {
    it = fresh.count(it->first.first) == 0 ? tables_.erase(it) : std::next(it);
  }
  components_ = std::move(fresh);
  components_fetched_ = now;
  have_components_ = true;
  // Must follow the replacement of components_, since served_ still points at the views of the old
  // map.
  PlaceTables();
  if (keeper_ != nullptr) {
    std::vector<std::shared_ptr<const mgr::ComponentInfo>> models;
    // The keeper gets the full set of current models after each new list, not just the changed
    // ones.
    for (const auto& [id, view] : components_) models.push_back(view.model);
    keeper_->Keep(models);
  }
  return true;
}

void MibView::PlaceTables() {
  std::vector<std::pair<std::int32_t, std::string>> names;
  // Names come from the fresh summaries, so a renamed component can be placed differently although
  // its model was kept.
  for (const auto& [id, view] : components_) names.emplace_back(id, view.summary.name);
  auto placements = PlaceComponents(std::move(names));
  // Cleared before the loop resets or replaces any device layout that an entry may point to.
  served_.clear();
  for (auto& [id, view] : components_) {
    // A negative id cannot be an OID arc, so such a component has no tables here; NextInComponents
    // leaves it out as well.
    if (id < 0) continue;
    view.placement = placements[id];
    for (const GroupLayout& layout : view.layouts) {
      if (!layout.served()) continue;
      TablePlace place = PlaceTable(view.placement, id, *layout.group);
      served_.push_back(
          {std::move(place.entry), place.form, &view, &layout, false, IndexPrefix(place.form, id)});
    }
    if (view.placement.component_class == nullptr ||
        !view.placement.component_class->device_table) {
      // The view may have been carried over from an earlier refresh, so a device model from a
      // former placement has to be removed.
      view.devices.reset();
      view.device_layout.reset();
      continue;
    }
    // Built once per view; a carried-over view keeps its device model and the layout that goes
    // with it.
    if (!view.devices) {
      view.devices = DeviceModelOf(*view.model);
      if (view.devices) view.device_layout = LayoutOf(*view.devices->group);
    }
    if (view.device_layout) {
      served_.push_back({{kDevicesArc, 1}, IndexForm::kKey, &view, &*view.device_layout, true, {}});
    }
  }
  // Next takes the first table that yields a value, so the entries must ascend for its answers to
  // be in OID order.
  std::sort(served_.begin(), served_.end(), [](const ServedTable& a, const ServedTable& b) {
    return Compare(a.entry, b.entry) < 0;
  });
}

bool MibView::Fresh(const HeldTable& held, Clock::time_point now) const {
  // With a cache of 5000 ms, a table fetched 4 s ago passes here. One fetched 6 s ago must meet
  // both limits below: last used less than kWalkGap ago and fetched less than kWalkLimit ago. With
  // a cache of 0, only the second test can pass.
  if (now - held.table->fetched < options_.cache) return true;
  // A walk still in the table keeps it, up to a limit: its rows stay one consistent view.
  return now - held.used < kWalkGap && now - held.table->fetched < kWalkLimit;
}

std::shared_ptr<const Table> MibView::Ready(std::pair<std::int32_t, std::int32_t> id,
                                            Clock::time_point now) {
  // Leaves the table's time of use alone, so single reads do not prolong a walk's hold on an old
  // table.
  if (auto held = tables_.find(id); held != tables_.end() && Fresh(held->second, now)) {
    return held->second.table;
  }
  // Null tells Get that no table is at hand and that it should ask for one row.
  return keeper_ != nullptr ? keeper_->Latest(id, options_.cache) : nullptr;
}

std::vector<TableKeeper::Id> MibView::After(TableKeeper::Id id, std::size_t count) const {
  std::vector<TableKeeper::Id> next;
  bool found = false;
  for (const ServedTable& served : served_) {
    // A derived table has no fetch of its own; it is made from the tables of its source groups.
    if (served.derived) continue;
    TableKeeper::Id other{served.component->summary.id, served.layout->group->id};
    // Tested before found is updated, so the table itself is not in the result. With tables A, B,
    // C, D, a count of 2 and id B, the result is C, D; an unknown id gives an empty list.
    if (found && next.size() < count) next.push_back(other);
    found = found || other == id;
  }
  return next;
}

std::shared_ptr<const Table> MibView::Fetch(const ComponentView& component,
                                            const GroupLayout& layout, bool walking) {
  auto id = std::make_pair(component.summary.id, layout.group->id);
  auto now = Clock::now();
  auto held = tables_.find(id);
  if (held != tables_.end() && Fresh(held->second, now)) {
    // A walk coming into the table takes the newest the keeper has; one inside it stays.
    if (keeper_ != nullptr && now - held->second.used >= kWalkGap) {
      // Replaced only by a strictly newer table, and only after a pause of kWalkGap, because
      // changing rows under a running walk could make it skip or mix them.
      auto newest = keeper_->Latest(id, options_.cache);
      if (newest != nullptr && newest->fetched > held->second.table->fetched) {
        held->second.table = std::move(newest);
      }
    }
  } else {
    std::shared_ptr<const Table> table =
        keeper_ != nullptr ? keeper_->Latest(id, options_.cache) : nullptr;
    // A walk coming into a table: the next ones are fetched meanwhile.
    if (keeper_ != nullptr && walking) keeper_->Ahead(After(id, kReadAhead));
    if (table == nullptr) {
      std::optional<Table> fetched = FetchTable(connection_, id.first, layout);
      // Nothing is stored on failure; callers pass the null on, and it becomes Miss::kGeneral.
      if (!fetched) return nullptr;
      table = std::make_shared<const Table>(std::move(*fetched));
    }
    held = tables_.insert_or_assign(id, HeldTable{std::move(table), now, {}}).first;
  }
  // Marks the walk as still inside the table, which is what Fresh and the pause test above
  // measure.
  held->second.used = now;
  return held->second.table;
}

std::shared_ptr<const Table> MibView::FetchDevices(const ComponentView& component, bool walking) {
  const GroupLayout* layouts[kDeviceSources] = {};
  std::vector<std::shared_ptr<const Table>> sources;
  const Table* tables[kDeviceSources] = {};
  for (int source = 0; source < kDeviceSources; ++source) {
    // Every source is needed: a missing layout or a failed fetch of one gives no device table at
    // all.
    layouts[source] = component.FindLayout(component.devices->sources[source]->id);
    if (layouts[source] == nullptr) return nullptr;
    sources.push_back(Fetch(component, *layouts[source], walking));
    if (sources.back() == nullptr) return nullptr;
    tables[source] = sources.back().get();
  }
  // Derived again only when a source was fetched again.
  auto id = std::make_pair(component.summary.id, 0);
  auto held = tables_.find(id);
  // Compares the pointers, not the rows. The held entry shares its source tables, so they stay
  // alive and a new table cannot turn up at an old one's address.
  if (held != tables_.end() && held->second.sources == sources) return held->second.table;
  auto table =
      std::make_shared<const Table>(DeriveDevices(*component.device_layout, layouts, tables));
  tables_.insert_or_assign(id, HeldTable{table, Clock::now(), std::move(sources)});
  return table;
}

std::shared_ptr<const Table> MibView::Fetch(const ServedTable& served) {
  if (served.derived) return FetchDevices(*served.component, true);
  return Fetch(*served.component, *served.layout, true);
}

// Needs a case for each column from kFirstComponentColumn to kLastComponentColumn, as the callers
// dereference the result without a test.
std::optional<SnmpValue> MibView::ComponentCell(const ComponentView& view, SubId column) {
  switch (column) {
    case kComponentName:
      return Text(view.summary.name);
    case kComponentDescription:
      return Text(view.summary.description);
    case kComponentSource:
      return Text(view.summary.source);
    case kComponentInstrumentedGroups:
      return Text(GroupList(view.summary.instrumented_groups));
    default:
      return std::nullopt;
  }
}

std::optional<Binding> MibView::NextInComponents(std::span<const SubId> suffix) {
  // The column is the outer loop because it comes before the component id in the OID: all names
  // are returned before the first description.
  for (SubId column = kFirstComponentColumn; column <= kLastComponentColumn; ++column) {
    if (!suffix.empty() && column < suffix[0]) continue;
    for (const auto& [id, view] : components_) {
      if (id < 0) continue;
      const SubId index[] = {static_cast<SubId>(id)};
      // Skips ids up to and including the one asked for. With components 1, 3 and 7, a suffix of
      // column and 3 leads to 7; a suffix of the column alone leads to 1.
      if (!suffix.empty() && column == suffix[0] && Compare(index, suffix.subspan(1)) <= 0) {
        continue;
      }
      Binding binding;
      binding.oid = root_;
      binding.oid.insert(binding.oid.end(), {kComponentsArc, 1, column, index[0]});
      binding.value = *ComponentCell(view, column);
      return binding;
    }
  }
  return std::nullopt;
}

std::variant<std::optional<Binding>, Miss> MibView::NextInTable(const ServedTable& served,
                                                                std::span<const SubId> suffix) {
  const GroupLayout& layout = *served.layout;
  // Skip the fetch when the OID lies past every column.
  if (!suffix.empty() && !layout.columns.empty() &&
      suffix[0] > static_cast<SubId>(layout.columns.back().attribute->id)) {
    return std::optional<Binding>();
  }
  std::shared_ptr<const Table> table = Fetch(served);
  if (table == nullptr) return Miss::kGeneral;
  for (std::size_t position = 0; position < layout.columns.size(); ++position) {
    const ColumnLayout& column = layout.columns[position];
    // Positions count hidden columns too, because a row's cells are indexed by the position in
    // layout.columns.
    if (!column.accessible) continue;
    auto id = static_cast<SubId>(column.attribute->id);
    auto start = table->rows.begin();
    if (!suffix.empty()) {
      if (id < suffix[0]) continue;
      if (id == suffix[0]) {
        std::span<const SubId> after = suffix.subspan(1);
        if (StartsWith(after, served.prefix)) {
          // Finds the first row strictly after the given index. With prefix 4 and rows 1, 2 and 5,
          // the suffix 3.4.2 starts column 3 at row 5; the suffix 3.4 starts it at row 1.
          start = std::upper_bound(table->rows.begin(), table->rows.end(),
                                   after.subspan(served.prefix.size()),
                                   [](std::span<const SubId> value, const CachedRow& row) {
                                     return Compare(value, row.index) < 0;
                                   });
        } else if (Compare(after, served.prefix) > 0) {
          // An index before the prefix falls through instead, and the column starts at its first
          // row.
          continue;  // past every row of the column
        }
      }
    }
    for (auto row = start; row != table->rows.end(); ++row) {
      // A row without a value in this column is passed over, since a walk must return an instance
      // that exists.
      if (!row->cells[position]) continue;
      Binding binding;
      binding.oid.reserve(root_.size() + served.entry.size() + 1 + served.prefix.size() +
                          row->index.size());
      binding.oid = root_;
      binding.oid.insert(binding.oid.end(), served.entry.begin(), served.entry.end());
      // The OID is root, entry, column, prefix and row index, the same order that Resolve takes
      // apart.
      binding.oid.push_back(id);
      binding.oid.insert(binding.oid.end(), served.prefix.begin(), served.prefix.end());
      binding.oid.insert(binding.oid.end(), row->index.begin(), row->index.end());
      binding.value = *row->cells[position];
      return std::optional<Binding>(std::move(binding));
    }
  }
  return std::optional<Binding>();
}

std::variant<std::optional<Binding>, Miss> MibView::Next(std::span<const SubId> oid) {
  std::span<const SubId> relative;
  int place = Place(oid, root_);
  // Past the whole tree there is nothing to return, so the service is not asked. An OID before the
  // root leaves relative empty and starts at the first object.
  if (place > 0) return std::optional<Binding>();
  if (place == 0) relative = oid.subspan(root_.size());
  mgr::Error error;
  if (!Refresh(&error)) return Miss::kGeneral;

  const SubId component_entry[] = {kComponentsArc, 1};
  place = Place(relative, component_entry);
  // The components table is tried before served_, so its arc has to sort below those of the other
  // tables.
  if (place <= 0) {
    auto found = NextInComponents(place == 0 ? relative.subspan(2) : std::span<const SubId>());
    if (found) return found;
  }
  for (const ServedTable& served : served_) {
    place = Place(relative, served.entry);
    if (place > 0) continue;
    auto found = NextInTable(
        served, place == 0 ? relative.subspan(served.entry.size()) : std::span<const SubId>());
    // A failed table ends the search with its miss. Going on to the next table would make this one
    // look empty to the manager.
    if (std::holds_alternative<Miss>(found) || std::get<std::optional<Binding>>(found)) {
      return found;
    }
  }
  return std::optional<Binding>();
}

// Does not refresh: the caller must have done so. The table and column pointers in the result hold
// only until served_ is rebuilt.
std::variant<MibView::Address, Miss> MibView::Resolve(std::span<const SubId> oid) {
  if (!StartsWith(oid, root_)) return Miss::kNoSuchObject;
  std::span<const SubId> relative = oid.subspan(root_.size());
  const ServedTable* served = nullptr;
  for (const ServedTable& candidate : served_) {
    if (StartsWith(relative, candidate.entry)) served = &candidate;
  }
  // The OID must go beyond the entry, which also guarantees that rest[0] exists below.
  if (served == nullptr || relative.size() <= served->entry.size()) return Miss::kNoSuchObject;
  std::span<const SubId> rest = relative.subspan(served->entry.size());
  Address address;
  address.table = served;
  const GroupLayout& layout = *served->layout;
  for (std::size_t position = 0; position < layout.columns.size(); ++position) {
    if (static_cast<SubId>(layout.columns[position].attribute->id) == rest[0]) {
      address.column = &layout.columns[position];
      address.column_position = position;
    }
  }
  // An unknown or hidden column is a missing object, while a wrong prefix or an index that does
  // not decode into the key types is a missing instance.
  if (address.column == nullptr || !address.column->accessible) return Miss::kNoSuchObject;
  std::span<const SubId> index = rest.subspan(1);
  if (!StartsWith(index, served->prefix)) return Miss::kNoSuchInstance;
  address.key_index = index.subspan(served->prefix.size());
  auto key = KeyOfIndex(address.key_index, layout.key_types);
  if (!key) return Miss::kNoSuchInstance;
  address.key = std::move(*key);
  return address;
}

std::variant<SnmpValue, Miss> MibView::Get(std::span<const SubId> oid) {
  mgr::Error error;
  if (!Refresh(&error)) return Miss::kGeneral;
  if (!StartsWith(oid, root_)) return Miss::kNoSuchObject;
  std::span<const SubId> relative = oid.subspan(root_.size());
  if (!relative.empty() && relative[0] == kComponentsArc) {
    if (relative.size() < 3 || relative[1] != 1 || relative[2] < kFirstComponentColumn ||
        relative[2] > kLastComponentColumn) {
      return Miss::kNoSuchObject;
    }
    // The OID must be the arc, 1, the column and one id. The upper limit keeps the cast below from
    // turning a large arc into a negative id.
    if (relative.size() != 4 || relative[3] > 0x7fffffff) return Miss::kNoSuchInstance;
    auto found = components_.find(static_cast<std::int32_t>(relative[3]));
    if (found == components_.end()) return Miss::kNoSuchInstance;
    return *ComponentCell(found->second, relative[2]);
  }
  auto resolved = Resolve(oid);
  if (auto* miss = std::get_if<Miss>(&resolved)) return *miss;
  Address& address = std::get<Address>(resolved);
  const ServedTable& served = *address.table;

  auto id = std::make_pair(served.component->summary.id, served.layout->group->id);
  // Device rows exist only in the derived table, so it is built if need be; for other groups a
  // table is used only when one is at hand.
  std::shared_ptr<const Table> cached =
      served.derived ? FetchDevices(*served.component, false) : Ready(id, Clock::now());
  if (served.derived && cached == nullptr) return Miss::kGeneral;
  if (cached != nullptr) {
    const auto& rows = cached->rows;
    // The rows are searched by index, and the first one not below it must also be equal. A row
    // that the table lacks is reported missing without asking the service.
    auto row = std::lower_bound(rows.begin(), rows.end(), address.key_index,
                                [](const CachedRow& row, std::span<const SubId> value) {
                                  return Compare(row.index, value) < 0;
                                });
    if (row == rows.end() || Compare(row->index, address.key_index) != 0 ||
        !row->cells[address.column_position]) {
      return Miss::kNoSuchInstance;
    }
    return *row->cells[address.column_position];
  }
  // One value outside a walk: ask for its row alone.
  mgr::Session* session = connection_.Get(&error);
  if (session == nullptr) return Miss::kGeneral;
  auto row =
      connection_.Check(session->GetRow(id.first, id.second, mgr::RowMode::kKey, address.key));
  if (!row) {
    mgr::Status status = row.status();
    // No such row is an ordinary answer to a read; other failures are reported as general errors.
    if (EmptyTable(status) || status == mgr::kIllegalKeys) return Miss::kNoSuchInstance;
    return Miss::kGeneral;
  }
  const mgr::Value* value = row->Find(address.column->attribute->id);
  if (value == nullptr) return Miss::kNoSuchInstance;
  auto converted = ToSnmp(*value, address.column->syntax);
  // A value that has no form in the column's syntax reads as absent.
  if (!converted) return Miss::kNoSuchInstance;
  return *converted;
}

namespace {

SetError CheckValueType(const ColumnLayout& column, const MibView::SetValue& value) {
  bool wants_integer = IsIntegerType(column.attribute->type);
  // The kind is tested before the size, so text sent to an integer attribute is a wrong type
  // whatever its length.
  if (wants_integer != value.is_integer) return SetError::kWrongType;
  // A max_size of 0 or less sets no limit here. With 64, a string of 64 octets passes and one of
  // 65 is a wrong value.
  if (!value.is_integer && column.attribute->max_size > 0 &&
      value.octets.size() > static_cast<std::size_t>(column.attribute->max_size)) {
    return SetError::kWrongValue;
  }
  return SetError::kNoError;
}

mgr::Datum DatumOf(const MibView::SetValue& value) {
  if (value.is_integer) return value.integer;
  return value.octets;
}

}  // namespace

SetError MibView::CheckSet(std::span<const SubId> oid, const SetValue& value) {
  // The local tests run from here down to the control value, so a set that fails one of them never
  // reaches the service's Reserve.
  if (!options_.sets) return SetError::kNotWritable;
  mgr::Error error;
  if (!Refresh(&error)) return SetError::kResourceUnavailable;
  auto resolved = Resolve(oid);
  if (auto* miss = std::get_if<Miss>(&resolved)) {
    // A missing row would have to be created, which sets do not do; any other miss means there is
    // nothing writable at that OID.
    return *miss == Miss::kNoSuchInstance ? SetError::kNoCreation : SetError::kNotWritable;
  }
  Address& address = std::get<Address>(resolved);
  if (!address.column->writable) return SetError::kNotWritable;
  if (SetError type = CheckValueType(*address.column, value); type != SetError::kNoError) {
    return type;
  }
  // An empty answer means no objection. The reason text itself is not passed on, as SNMP gets only
  // an error code.
  if (value.is_integer &&
      !ntorsa::tools::ControlValueRefusal(address.table->layout->group->class_name,
                                          address.column->attribute->name, value.integer)
           .empty()) {
    return SetError::kWrongValue;
  }
  mgr::Session* session = connection_.Get(&error);
  if (session == nullptr) return SetError::kResourceUnavailable;
  // The last word is the service's: its status for this row, attribute and value becomes the
  // result.
  auto reserved = connection_.Check(
      session->Reserve(address.table->component->summary.id, address.table->layout->group->id,
                       address.key, address.column->attribute->id, DatumOf(value)));
  return SetErrorOf(reserved.status());
}

SetError MibView::CommitSet(std::span<const SubId> oid, const SetValue& value) {
  // Resolved again from the OID, since CheckSet keeps no address. Without a Refresh here, the set
  // is addressed through the served_ that is already in place.
  auto resolved = Resolve(oid);
  if (std::holds_alternative<Miss>(resolved)) return SetError::kCommitFailed;
  Address& address = std::get<Address>(resolved);
  std::int32_t component = address.table->component->summary.id;
  mgr::Error error;
  mgr::Session* session = connection_.Get(&error);
  if (session == nullptr) return SetError::kCommitFailed;
  auto done =
      connection_.Check(session->Set(component, address.table->layout->group->id, address.key,
                                     address.column->attribute->id, DatumOf(value)));
  // Any table of the component may show the change (a state, a status).
  Invalidate(component);
  SetError result = SetErrorOf(done.status());
  // The general error is narrowed to a failed commit; statuses that SetErrorOf knows keep their
  // own code.
  return result == SetError::kGenErr ? SetError::kCommitFailed : result;
}

std::shared_ptr<const mgr::ComponentInfo> MibView::Model(std::int32_t component) {
  mgr::Error error;
  if (!Refresh(&error)) return nullptr;
  auto found = components_.find(component);
  // The caller shares ownership, so the model stays valid after a later refresh drops the
  // component.
  return found == components_.end() ? nullptr : found->second.model;
}

std::optional<MibView::NamedRow> MibView::FindRow(
    std::int32_t component, const std::function<bool(const mgr::GroupInfo&)>& wanted,
    std::int64_t key) {
  mgr::Error error;
  if (!Refresh(&error)) return std::nullopt;
  auto found = components_.find(component);
  if (found == components_.end()) return std::nullopt;
  for (const GroupLayout& layout : found->second.layouts) {
    // The first matching group by ascending id decides: if its row cannot be read, later matches
    // are not tried.
    if (!wanted(*layout.group)) continue;
    mgr::Session* session = connection_.Get(&error);
    if (session == nullptr) return std::nullopt;
    auto row = connection_.Check(
        session->GetRow(component, layout.group->id, mgr::RowMode::kKey, mgr::Key{key}));
    if (!row) return std::nullopt;
    // The model goes along with the row because the group pointer points into it.
    return NamedRow{found->second.model, layout.group, std::move(*row)};
  }
  return std::nullopt;
}

std::optional<Oid> MibView::CellOid(std::int32_t component, std::int32_t group,
                                    std::int32_t attribute, const mgr::Key& key) {
  mgr::Error error;
  if (!Refresh(&error)) return std::nullopt;
  auto index = RowIndex(key);
  if (!index) return std::nullopt;
  for (const ServedTable& served : served_) {
    // The device table is passed over, so the OID names the group's own table.
    if (served.derived || served.component->summary.id != component ||
        served.layout->group->id != group) {
      continue;
    }
    Oid oid = root_;
    oid.insert(oid.end(), served.entry.begin(), served.entry.end());
    // Neither the column's access nor the row's existence is checked; the OID is built from the
    // numbers alone.
    oid.push_back(static_cast<SubId>(attribute));
    oid.insert(oid.end(), served.prefix.begin(), served.prefix.end());
    oid.insert(oid.end(), index->begin(), index->end());
    return oid;
  }
  return std::nullopt;
}

}  // namespace dmisnmp
