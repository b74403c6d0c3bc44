/*
 * Answers reads and sets of OIDs by mapping them to components, groups, attributes and rows of the
 * Service Layer. Public calls first bring the component list up to date through Refresh, except
 * CommitSet, which works on what CheckSet left. Next then searches the table of components and the
 * group tables in OID order, while Get and the sets decode the OID with Resolve. Walks take whole
 * tables through Fetch; Get uses such a table if one is at hand and otherwise asks for a single
 * row. The models, layouts and held tables are shared state without locks.
 */
#include "tools/dmisnmp/mib_view.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace dmisnmp {

namespace mgr = ntorsa::manager;
using Clock = std::chrono::steady_clock;

namespace {

// "1-15" or "1,3,5-7": the groups an instrumentation serves.
std::string GroupList(std::vector<std::int32_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string text;
  for (std::size_t i = 0; i < ids.size();) {
    // Extends j to the end of a run of consecutive ids. For 7, 1, 2, 3, 5 the sorted list first
    // gives "1-3", then "5" and "7", so the text is "1-3,5,7"; an empty list gives an empty text.
    std::size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(ids[i]);
    if (j > i) text.append("-").append(std::to_string(ids[j]));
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

// Derived from the served syntax, so counters and gauges count as integers, while dates count as
// strings.
bool IsIntegerType(mgr::DataType type) {
  return SyntaxOf(type) != Syntax::kOctetString && SyntaxOf(type) != Syntax::kDisplayString;
}

// Inside (0), before (-1) or after (1) the subtree `prefix`.
int Place(std::span<const SubId> oid, std::span<const SubId> prefix) {
  // Next depends on an empty OID being placed before a subtree, since that is how a walk from the
  // root reaches the first cell.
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
  for (const auto& entry : kMap) {
    if (entry.status == status) return entry.error;
  }
  // A status not listed above becomes the general error, which CommitSet then turns into a failed
  // commit.
  return SetError::kGenErr;
}

const GroupLayout* MibView::ComponentView::FindLayout(std::int32_t group) const {
  for (const GroupLayout& layout : layouts) {
    if (layout.group->id == group) return &layout;
  }
  return nullptr;
}

bool MibView::Load() {
  mgr::Error error;
  return Refresh(&error);
}

void MibView::Invalidate(std::int32_t component) {
  for (auto it = tables_.begin(); it != tables_.end();) {
    it = it->first.first == component ? tables_.erase(it) : std::next(it);
  }
  // The keeper has its own copies; without this call the next request could get the old table back
  // from it.
  if (keeper_ != nullptr) keeper_->Invalidate(component);
}

void MibView::Forget() {
  // The components themselves stay, because the next Refresh compares the new list with them and
  // reuses the models of those that did not change.
  have_components_ = false;
  tables_.clear();
}

// Fetches the component list when it is older than the cache time, then fetches the models of new
// or changed components and passes all models to the keeper. A false return comes with `error`
// filled in, and callers turn it into a failed request.
bool MibView::Refresh(mgr::Error* error) {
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
    // Other differences in the summary, such as a new description, do not cost a new model.
    bool same = old != components_.end() &&
                old->second.summary.instrumented_groups == summary.instrumented_groups &&
                old->second.summary.source == summary.source;
    if (same) {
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
      // Left out of `fresh`, the component disappears from the view without failing the whole
      // refresh.
      if (model.status() == mgr::kComponentNotFound) continue;  // removed meanwhile
      *error = model.error();
      return false;
    }
    ComponentView view;
    view.summary = summary;
    view.model = *model;
    for (const mgr::GroupInfo& group : view.model->groups) {
      // LayoutOf keeps pointers into the model. The shared pointer holds the model at one address,
      // so they stay valid when the view is moved into the map. Groups with an id of 0 or less are
      // not served.
      if (group.id > 0) view.layouts.push_back(LayoutOf(group));
    }
    // Next goes through the layouts as they stand, so ascending group ids are what keeps its
    // answers in OID order.
    std::sort(view.layouts.begin(), view.layouts.end(),
              [](const GroupLayout& a, const GroupLayout& b) { return a.group->id < b.group->id; });
    fresh[summary.id] = std::move(view);
  }
  for (auto it = tables_.begin(); it != tables_.end();) {
    it = fresh.count(it->first.first) == 0 ? tables_.erase(it) : std::next(it);
  }
  components_ = std::move(fresh);
  // The time was taken before the requests, so the age of the list includes the time they took.
  components_fetched_ = now;
  have_components_ = true;
  if (keeper_ != nullptr) {
    std::vector<std::shared_ptr<const mgr::ComponentInfo>> models;
    for (const auto& [id, view] : components_) models.push_back(view.model);
    keeper_->Keep(models);
  }
  return true;
}

bool MibView::Fresh(const HeldTable& held, Clock::time_point now) const {
  if (now - held.table->fetched < options_.cache) return true;
  // A walk still in the table keeps it, up to a limit: its rows stay one consistent view.
  return now - held.used < kWalkGap && now - held.table->fetched < kWalkLimit;
}

std::shared_ptr<const Table> MibView::Ready(std::pair<std::int32_t, std::int32_t> id,
                                            Clock::time_point now) {
  // The time of last use is left alone here, so single GETs do not prolong the life of a table as
  // a walk does.
  if (auto held = tables_.find(id); held != tables_.end() && Fresh(held->second, now)) {
    return held->second.table;
  }
  // Null tells Get to ask for the one row instead of fetching a whole table.
  return keeper_ != nullptr ? keeper_->Latest(id, options_.cache) : nullptr;
}

// Gives the table a walk reads from: the held one while fresh, else the keeper's, else one fetched
// now. The pointer belongs to tables_ and lasts until that entry is replaced or erased, so it must
// not be kept across requests.
const Table* MibView::Fetch(const ComponentView& component, const GroupLayout& layout) {
  auto id = std::make_pair(component.summary.id, layout.group->id);
  auto now = Clock::now();
  auto held = tables_.find(id);
  if (held != tables_.end() && Fresh(held->second, now)) {
    // A walk coming into the table takes the newest the keeper has; one inside it stays.
    if (keeper_ != nullptr && now - held->second.used >= kWalkGap) {
      auto newest = keeper_->Latest(id, options_.cache);
      // A swap needs a strictly newer table; if the keeper has none to offer, the held one stays.
      if (newest != nullptr && newest->fetched > held->second.table->fetched) {
        held->second.table = std::move(newest);
      }
    }
  } else {
    std::shared_ptr<const Table> table =
        keeper_ != nullptr ? keeper_->Latest(id, options_.cache) : nullptr;
    if (table == nullptr) {
      std::optional<Table> fetched = FetchTable(connection_, id.first, layout);
      // The request fails then. An expired entry may remain in the map, but Fresh keeps it from
      // being served.
      if (!fetched) return nullptr;
      table = std::make_shared<const Table>(std::move(*fetched));
    }
    held = tables_.insert_or_assign(id, HeldTable{std::move(table), now}).first;
  }
  // Set after the gap test above, which has to measure from the previous request.
  held->second.used = now;
  return held->second.table.get();
}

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

// Goes column by column and, within each, by ascending component id. With components 2, 5 and 9,
// the suffix {c, 5} leads to 9 in column c, and {c, 9} leads to 2 in the next column.
std::optional<Binding> MibView::NextInComponents(std::span<const SubId> suffix) {
  for (SubId column = kFirstComponentColumn; column <= kLastComponentColumn; ++column) {
    if (!suffix.empty() && column < suffix[0]) continue;
    for (const auto& [id, view] : components_) {
      // Sub-identifiers are unsigned, so a negative id cannot be expressed in an OID.
      if (id < 0) continue;
      const SubId index[] = {static_cast<SubId>(id)};
      if (!suffix.empty() && column == suffix[0] && Compare(index, suffix.subspan(1)) <= 0) {
        continue;
      }
      Binding binding;
      binding.oid = root_;
      binding.oid.insert(binding.oid.end(), {kComponentsArc, 1, column, index[0]});
      // Dereferenced without a test, so ComponentCell needs a case for each column between the
      // first and the last.
      binding.value = *ComponentCell(view, column);
      return binding;
    }
  }
  return std::nullopt;
}

// Finds the first filled cell after `suffix`, which is the column, the component and the key. An
// empty result means the group has nothing further and the caller moves on; a Miss means the table
// could not be had.
std::variant<std::optional<Binding>, Miss> MibView::NextInGroup(const ComponentView& component,
                                                                const GroupLayout& layout,
                                                                std::span<const SubId> suffix) {
  // Skip the fetch when the OID lies past every column.
  if (!suffix.empty() && !layout.columns.empty() &&
      suffix[0] > static_cast<SubId>(layout.columns.back().attribute->id)) {
    return std::optional<Binding>();
  }
  const Table* table = Fetch(component, layout);
  if (table == nullptr) return Miss::kGeneral;
  // The position counts all columns, including those that are not accessible, because it also
  // selects the cell in a row.
  for (std::size_t position = 0; position < layout.columns.size(); ++position) {
    const ColumnLayout& column = layout.columns[position];
    if (!column.accessible) continue;
    auto id = static_cast<SubId>(column.attribute->id);
    auto start = table->rows.begin();
    if (!suffix.empty()) {
      if (id < suffix[0]) continue;
      if (id == suffix[0]) {
        std::span<const SubId> after = suffix.subspan(1);
        // Finds the first row whose index is greater than the one asked for, which need not exist.
        // With rows 3.1, 3.2 and 3.4, both 3.2 and 3.3 lead to 3.4. The rows must be sorted by
        // index.
        start = std::upper_bound(table->rows.begin(), table->rows.end(), after,
                                 [](std::span<const SubId> value, const CachedRow& row) {
                                   return Compare(value, row.index) < 0;
                                 });
      }
    }
    for (auto row = start; row != table->rows.end(); ++row) {
      // A row may lack a value for this column; the walk goes on to the next row instead of ending
      // here.
      if (!row->cells[position]) continue;
      Binding binding;
      // The five extra places are for the groups arc, the component, the group, the entry's 1 and
      // the column.
      binding.oid.reserve(root_.size() + 5 + row->index.size());
      binding.oid = root_;
      binding.oid.insert(binding.oid.end(), {kGroupsArc, static_cast<SubId>(component.summary.id),
                                             static_cast<SubId>(layout.group->id), 1, id});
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
  if (place > 0) return std::optional<Binding>();
  // An OID before the root leaves `relative` empty, so the answer is the first binding of all.
  if (place == 0) relative = oid.subspan(root_.size());
  mgr::Error error;
  if (!Refresh(&error)) return Miss::kGeneral;

  const SubId component_entry[] = {kComponentsArc, 1};
  place = Place(relative, component_entry);
  if (place <= 0) {
    auto found = NextInComponents(place == 0 ? relative.subspan(2) : std::span<const SubId>());
    if (found) return found;
  }
  // The map is ordered by component id and the layouts by group id, so the first binding found is
  // also the next one in OID order.
  for (const auto& [id, view] : components_) {
    if (id < 0) continue;
    for (const GroupLayout& layout : view.layouts) {
      if (!layout.served()) continue;
      const SubId entry[] = {kGroupsArc, static_cast<SubId>(id),
                             static_cast<SubId>(layout.group->id), 1};
      place = Place(relative, entry);
      // The OID lies past this whole table, so it is passed over without being fetched.
      if (place > 0) continue;
      auto found =
          NextInGroup(view, layout, place == 0 ? relative.subspan(4) : std::span<const SubId>());
      // A failure ends the search as a hit does; going on to the next group would make the walk
      // skip this one's rows unnoticed.
      if (std::holds_alternative<Miss>(found) || std::get<std::optional<Binding>>(found)) {
        return found;
      }
    }
  }
  return std::optional<Binding>();
}

// Splits an OID into component, layout, column and key, without checking that the row exists.
// Below the root, 2.3.5.1.4.3.7 is attribute 4 of group 5 in component 3, for the row with integer
// key 7. The pointers in the result refer to components_, so they must not be used after another
// Refresh.
std::variant<MibView::Address, Miss> MibView::Resolve(std::span<const SubId> oid) {
  if (!StartsWith(oid, root_)) return Miss::kNoSuchObject;
  std::span<const SubId> relative = oid.subspan(root_.size());
  // kGroupsArc, component, group, 1, column, component, key...
  if (relative.size() < 5 || relative[0] != kGroupsArc || relative[3] != 1) {
    return Miss::kNoSuchObject;
  }
  auto component = components_.find(static_cast<std::int32_t>(relative[1]));
  // The cast above can turn a large sub-identifier into a negative id; the range test rejects it
  // even if such a component is found.
  if (relative[1] > 0x7fffffff || component == components_.end()) return Miss::kNoSuchObject;
  const GroupLayout* layout = component->second.FindLayout(static_cast<std::int32_t>(relative[2]));
  if (relative[2] > 0x7fffffff || layout == nullptr) return Miss::kNoSuchObject;
  Address address;
  address.component = &component->second;
  address.layout = layout;
  for (std::size_t position = 0; position < layout->columns.size(); ++position) {
    if (static_cast<SubId>(layout->columns[position].attribute->id) == relative[4]) {
      address.column = &layout->columns[position];
      address.column_position = position;
    }
  }
  if (address.column == nullptr || !address.column->accessible) return Miss::kNoSuchObject;
  std::span<const SubId> index = relative.subspan(5);
  // The index starts by repeating the component id, which has to agree with the one in the table's
  // own OID.
  if (index.empty() || index[0] != relative[1]) return Miss::kNoSuchInstance;
  auto key = KeyOfIndex(index.subspan(1), layout->key_types);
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
    // A row of the components table has exactly one index part, the component id.
    if (relative.size() != 4 || relative[3] > 0x7fffffff) return Miss::kNoSuchInstance;
    auto found = components_.find(static_cast<std::int32_t>(relative[3]));
    if (found == components_.end()) return Miss::kNoSuchInstance;
    return *ComponentCell(found->second, relative[2]);
  }
  auto resolved = Resolve(oid);
  if (auto* miss = std::get_if<Miss>(&resolved)) return *miss;
  Address& address = std::get<Address>(resolved);
  // Starts with the component id, as the cached rows' indexes do, whereas address.key holds the
  // key values alone.
  std::span<const SubId> index = oid.subspan(root_.size() + 5);

  auto id = std::make_pair(address.component->summary.id, address.layout->group->id);
  if (auto cached = Ready(id, Clock::now())) {
    const auto& rows = cached->rows;
    auto row = std::lower_bound(rows.begin(), rows.end(), index,
                                [](const CachedRow& row, std::span<const SubId> value) {
                                  return Compare(row.index, value) < 0;
                                });
    // lower_bound may stop at a later row, so equality is tested too. An empty cell counts as a
    // missing instance, matching the walk, which skips it.
    if (row == rows.end() || Compare(row->index, index) != 0 ||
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
    // A row that is not there is a normal answer for a GET, while any other failure has to fail
    // the request.
    if (EmptyTable(status) || status == mgr::kIllegalKeys) return Miss::kNoSuchInstance;
    return Miss::kGeneral;
  }
  const mgr::Value* value = row->Find(address.column->attribute->id);
  if (value == nullptr) return Miss::kNoSuchInstance;
  auto converted = ToSnmp(*value, address.column->syntax);
  // A value that cannot be shown in the column's syntax is reported as absent.
  if (!converted) return Miss::kNoSuchInstance;
  return *converted;
}

namespace {

SetError CheckValueType(const ColumnLayout& column, const MibView::SetValue& value) {
  bool wants_integer = IsIntegerType(column.attribute->type);
  if (wants_integer != value.is_integer) return SetError::kWrongType;
  // A max_size of 0 or less sets no limit here. Integers are checked for their type alone, and
  // their range is left to the reserve.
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

// Goes from the cheap local tests to the reserve, so dmisl is asked to reserve only for a column
// that is writable and a value of the right type and size.
SetError MibView::CheckSet(std::span<const SubId> oid, const SetValue& value) {
  if (!options_.sets) return SetError::kNotWritable;
  mgr::Error error;
  if (!Refresh(&error)) return SetError::kResourceUnavailable;
  auto resolved = Resolve(oid);
  if (auto* miss = std::get_if<Miss>(&resolved)) {
    // An existing column with an unusable index would need a new row, which sets cannot create;
    // anything else is not writable.
    return *miss == Miss::kNoSuchInstance ? SetError::kNoCreation : SetError::kNotWritable;
  }
  Address& address = std::get<Address>(resolved);
  if (!address.column->writable) return SetError::kNotWritable;
  if (SetError type = CheckValueType(*address.column, value); type != SetError::kNoError) {
    return type;
  }
  mgr::Session* session = connection_.Get(&error);
  if (session == nullptr) return SetError::kResourceUnavailable;
  auto reserved = connection_.Check(
      session->Reserve(address.component->summary.id, address.layout->group->id, address.key,
                       address.column->attribute->id, DatumOf(value)));
  // A well-formed key without a row gets past Resolve and shows up here, where kRowNotFound
  // becomes kNoCreation.
  return SetErrorOf(reserved.status());
}

// Relies on a successful CheckSet before it: neither writability nor the value's type is tested
// again, and the component list is not refreshed.
SetError MibView::CommitSet(std::span<const SubId> oid, const SetValue& value) {
  auto resolved = Resolve(oid);
  if (std::holds_alternative<Miss>(resolved)) return SetError::kCommitFailed;
  Address& address = std::get<Address>(resolved);
  std::int32_t component = address.component->summary.id;
  mgr::Error error;
  mgr::Session* session = connection_.Get(&error);
  if (session == nullptr) return SetError::kCommitFailed;
  auto done = connection_.Check(session->Set(component, address.layout->group->id, address.key,
                                             address.column->attribute->id, DatumOf(value)));
  // Any table of the component may show the change (a state, a status).
  Invalidate(component);
  // The tables are dropped whatever the outcome. Specific errors are passed on, and just the
  // general one becomes a failed commit.
  SetError result = SetErrorOf(done.status());
  return result == SetError::kGenErr ? SetError::kCommitFailed : result;
}

// The caller shares ownership, so the model remains usable after a later Refresh has replaced it
// in the view.
std::shared_ptr<const mgr::ComponentInfo> MibView::Model(std::int32_t component) {
  mgr::Error error;
  if (!Refresh(&error)) return nullptr;
  auto found = components_.find(component);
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
    // Layouts are tried by ascending group id, so if several groups match, the lowest id is the
    // one asked.
    if (!wanted(*layout.group)) continue;
    mgr::Session* session = connection_.Get(&error);
    if (session == nullptr) return std::nullopt;
    // Asks dmisl directly and does not look at the held tables, so the row is as current as the
    // answer.
    auto row = connection_.Check(
        session->GetRow(component, layout.group->id, mgr::RowMode::kKey, mgr::Key{key}));
    // A failed lookup in the first matching group ends the search; later groups are not tried.
    if (!row) return std::nullopt;
    return NamedRow{found->second.model, layout.group, std::move(*row)};
  }
  return std::nullopt;
}

}  // namespace dmisnmp
