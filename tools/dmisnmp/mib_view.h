// What dmisnmp serves, independent of the agent library: GET, GETNEXT and SET of OIDs under
// the root, answered from the Service Layer. A group table is fetched whole (one table walk
// of dmisl) and kept for `cache`, and longer while a walk is still in it, so that the GETNEXTs
// of one walk, each a lookup in the sorted rows, cost no further request. With a keeper, the
// next tables a walk comes to are fetched meanwhile on its thread; a walk entering a table
// takes the newest. A set, or an event, drops its component's tables. Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "tools/dmisnmp/connection.h"
#include "tools/dmisnmp/device_view.h"
#include "tools/dmisnmp/layout.h"
#include "tools/dmisnmp/oid.h"
#include "tools/dmisnmp/placement.h"
#include "tools/dmisnmp/table_fetch.h"
#include "tools/dmisnmp/table_keeper.h"

namespace dmisnmp {

// Why an OID gets no value. kGeneral: the Service Layer failed (not reachable, no answer in
// time): the request fails rather than skipping data.
enum class Miss { kNoSuchObject, kNoSuchInstance, kGeneral };

struct Binding {
  Oid oid;
  SnmpValue value;
};

// SNMP's error statuses that a set can end with (numbers as in RFC 3416).
enum class SetError : int {
  kNoError = 0,
  kGenErr = 5,
  kNoAccess = 6,
  kWrongType = 7,
  kWrongValue = 10,
  kNoCreation = 11,
  kResourceUnavailable = 13,
  kCommitFailed = 14,
  kNotWritable = 17,
};

// The SNMP error for a Service Layer status answered to a reserve or a set.
SetError SetErrorOf(ntorsa::manager::Status status);

class MibView {
 public:
  struct Options {
    std::chrono::milliseconds cache{5000};  // how long a fetched table is served
    bool sets = false;                      // accept sets of read-write attributes
  };

  // `keeper` may be null: then every table is fetched when the walk reaches it.
  MibView(Connection& connection, Options options, TableKeeper* keeper = nullptr)
      : connection_(connection), options_(options), keeper_(keeper) {}

  // Fetches the component list now (it is otherwise fetched by the first request), so that
  // the keeper starts on their tables. False when dmisl does not answer.
  bool Load();

  std::variant<SnmpValue, Miss> Get(std::span<const SubId> oid);
  // The first binding after `oid`; nullopt past the last one.
  std::variant<std::optional<Binding>, Miss> Next(std::span<const SubId> oid);

  // A set in two steps: Check (types, writability, the instrumentation's reserve), then
  // Commit. Integers arrive as `integer`, strings as `octets`.
  struct SetValue {
    bool is_integer = false;
    std::int64_t integer = 0;
    std::string octets;
  };
  SetError CheckSet(std::span<const SubId> oid, const SetValue& value);
  SetError CommitSet(std::span<const SubId> oid, const SetValue& value);

  // The component models and tables are fetched again on the next request.
  void Forget();
  // The component's values may have changed (an event): its tables are fetched again.
  void Invalidate(std::int32_t component);

  // The model of an installed component; null when there is none or dmisl does not answer.
  std::shared_ptr<const ntorsa::manager::ComponentInfo> Model(std::int32_t component);

  // For notifications: the row with `key` of the first group of `component` that `wanted`
  // picks; nullopt when there is none or it cannot be had.
  struct NamedRow {
    std::shared_ptr<const ntorsa::manager::ComponentInfo> model;  // keeps `group` alive
    const ntorsa::manager::GroupInfo* group = nullptr;
    ntorsa::manager::Row row;
  };
  std::optional<NamedRow> FindRow(
      std::int32_t component, const std::function<bool(const ntorsa::manager::GroupInfo&)>& wanted,
      std::int64_t key);

  // The OID of a value of a group's row as a walk shows it; nullopt when the group is not
  // served or the key has no index form.
  std::optional<Oid> CellOid(std::int32_t component, std::int32_t group, std::int32_t attribute,
                             const ntorsa::manager::Key& key);

 private:
  struct ComponentView {
    ntorsa::manager::ComponentInfo summary;
    std::shared_ptr<const ntorsa::manager::ComponentInfo> model;
    std::vector<GroupLayout> layouts;  // by group id, ascending
    Placement placement;
    // The device table of the maker's component at its class's place.
    std::optional<DeviceModel> devices;
    std::optional<GroupLayout> device_layout;  // of devices->group
    const GroupLayout* FindLayout(std::int32_t group) const;
  };
  // A table as it is served, in OID order: a group's, or the device table (derived).
  struct ServedTable {
    Oid entry;  // below the root
    IndexForm form = IndexForm::kKey;
    const ComponentView* component = nullptr;
    const GroupLayout* layout = nullptr;
    bool derived = false;
    Oid prefix;  // before each row's key in its index
  };
  struct Address {  // an OID inside a served table
    const ServedTable* table = nullptr;
    const ColumnLayout* column = nullptr;
    std::size_t column_position = 0;
    std::span<const SubId> key_index;  // the index after the prefix
    ntorsa::manager::Key key;
  };

  bool Refresh(ntorsa::manager::Error* error);
  using Clock = std::chrono::steady_clock;
  // Gaps between the requests of one walk stay below this; a walk keeps its table this long.
  static constexpr std::chrono::seconds kWalkGap{1};
  static constexpr std::chrono::seconds kWalkLimit{60};
  struct HeldTable {
    std::shared_ptr<const Table> table;
    Clock::time_point used;                             // the last request of a walk served from it
    std::vector<std::shared_ptr<const Table>> sources;  // of a derived table
  };
  bool Fresh(const HeldTable& held, Clock::time_point now) const;
  // A table served without a fetch of this thread: held and fresh, or the keeper's.
  std::shared_ptr<const Table> Ready(std::pair<std::int32_t, std::int32_t> id,
                                     Clock::time_point now);
  // `walking`: for a walk, which the keeper's read-ahead serves.
  std::shared_ptr<const Table> Fetch(const ComponentView& component, const GroupLayout& layout,
                                     bool walking);
  std::shared_ptr<const Table> FetchDevices(const ComponentView& component, bool walking);
  std::shared_ptr<const Table> Fetch(const ServedTable& served);
  // The next group tables a walk comes to after `id`, at most `count`.
  std::vector<TableKeeper::Id> After(TableKeeper::Id id, std::size_t count) const;
  static constexpr std::size_t kReadAhead = 2;
  void PlaceTables();
  std::variant<Address, Miss> Resolve(std::span<const SubId> oid);
  static std::optional<SnmpValue> ComponentCell(const ComponentView& view, SubId column);
  std::optional<Binding> NextInComponents(std::span<const SubId> suffix);
  std::variant<std::optional<Binding>, Miss> NextInTable(const ServedTable& served,
                                                         std::span<const SubId> suffix);

  Connection& connection_;
  Options options_;
  TableKeeper* keeper_;
  Oid root_ = RootOid();
  std::chrono::steady_clock::time_point components_fetched_;
  bool have_components_ = false;
  std::map<std::int32_t, ComponentView> components_;
  std::vector<ServedTable> served_;  // by entry, ascending; points into components_
  // By component and group; a component's device table is its group 0.
  std::map<std::pair<std::int32_t, std::int32_t>, HeldTable> tables_;
};

}  // namespace dmisnmp
