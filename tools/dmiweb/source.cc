/*
 * Adapts a session of the manager library to the Source interface. Most calls go to the session,
 * whose answer is either a value or an error: the value is copied into plain dmiweb types, the
 * error goes through Fail, and the caller sees a bool. Schema also keeps the component's model,
 * which Tables uses to put names to enumerated integers, so Schema has to come before Tables for
 * those names to appear. Source::Connect makes the object, which owns its session until it is
 * destroyed.
 */
#include "tools/dmiweb/source.h"

#include "servicelayer/manager/manager.h"
#include "settings/state_directory.h"

namespace dmiweb {
namespace {

namespace mgr = ntorsa::manager;

// A reply from dmisl is never awaited for longer than this: dmisl itself answers a silent
// instrumentation with a time-out status first.
constexpr std::chrono::milliseconds kCallLimit{std::chrono::minutes(6)};

Error ErrorOf(const mgr::Error& error) { return {error.status, error.message}; }

EventRecord EventOf(const mgr::Event& event) {
  return {event.sequence, event.time_ms,       event.component,  event.row_key,
          event.severity, event.severity_name, event.event_type, event.associated_group};
}

class ManagerSource final : public Source {
 public:
  explicit ManagerSource(std::unique_ptr<mgr::Session> session) : session_(std::move(session)) {}

  // Looks through the components in the order of the list and stops at the first with a group of
  // this class. The models are asked for with refresh on. One model that cannot be had ends the
  // search with its error, even if a later component would have matched.
  bool FindComponent(const std::string& class_name, std::int32_t* id, Error* error) override {
    auto components = session_->Components();
    if (!components) return Fail(components.error(), error);
    for (const mgr::ComponentInfo& component : *components) {
      auto model = session_->Component(component.id, /*refresh=*/true);
      if (!model) return Fail(model.error(), error);
      for (const mgr::GroupInfo& group : (*model)->groups) {
        if (group.class_name == class_name) {
          *id = component.id;
          return true;
        }
      }
    }
    *error = {mgr::kComponentNotFound, "no component has the class " + class_name};
    return false;
  }

  bool Standing(std::int32_t component, ComponentStanding* standing, Error* error) override {
    // A component that is not in the list still gives true, with no registrations and both counts
    // 0: to the caller it looks the same as one with no instrumentation registered.
    auto components = session_->Components();
    if (!components) return Fail(components.error(), error);
    *standing = ComponentStanding{};
    for (const mgr::ComponentInfo& entry : *components) {
      if (entry.id != component) continue;
      standing->registrations = entry.instrumentations;
      standing->indications_lost = entry.indications_lost;
      standing->alerts_lost = entry.alerts_lost;
    }
    return true;
  }

  bool Schema(std::int32_t component, ComponentSchema* schema, Error* error) override {
    auto model = session_->Component(component);
    if (!model) return Fail(model.error(), error);
    // Kept for CellsOf, which looks up enumeration names in it. A failed call returns before this
    // line and leaves the former model in place.
    model_ = *model;
    schema->id = component;
    schema->name = model_->name;
    schema->groups.clear();
    for (const mgr::GroupInfo& group : model_->groups) {
      GroupSchema g{group.id, group.name, group.class_name, {}};
      for (const mgr::AttributeInfo& attribute : group.attributes) {
        g.attributes.push_back({attribute.id, attribute.name});
      }
      schema->groups.push_back(std::move(g));
    }
    return true;
  }

  bool Tables(std::int32_t component, const std::vector<std::int32_t>& groups,
              std::map<std::int32_t, std::vector<RowCells>>* rows,
              std::map<std::int32_t, Error>* failed, Error* error) override {
    rows->clear();
    failed->clear();
    // The first callback gathers rows as they come, the second hears how each group ended. A group
    // that ended well without a row is in neither map, so a caller must take a group missing from
    // both as empty.
    auto walked = session_->WalkGroups(
        component, groups,
        [&](std::int32_t group, const mgr::Row& row) {
          (*rows)[group].push_back(CellsOf(group, row));
          return true;
        },
        [&](std::int32_t group, const mgr::Result<mgr::Done>& done) {
          if (done) return;
          (*failed)[group] = ErrorOf(done.error());
          // Rows may have arrived before the group failed. Dropping them keeps half a table from
          // being taken for a whole one.
          rows->erase(group);
        });
    return walked ? true : Fail(walked.error(), error);
  }

  bool Set(std::int32_t component, std::int32_t group, std::int64_t key, std::int32_t attribute,
           std::int64_t value, Error* error) override {
    // The row is addressed by a key of exactly one integer, so groups with a text key or several
    // key attributes cannot be set through here.
    auto set =
        session_->Set(component, group, mgr::Key{mgr::Datum(key)}, attribute, mgr::Datum(value));
    return set ? true : Fail(set.error(), error);
  }

  bool Events(std::int64_t from, std::size_t limit, std::vector<EventRecord>* events,
              Error* error) override {
    auto list = session_->Events(from, limit);
    if (!list) return Fail(list.error(), error);
    // Cleared only once the list is there: after a failure the caller's events are as they were.
    events->clear();
    for (const mgr::Event& event : *list) events->push_back(EventOf(event));
    return true;
  }

  bool Subscribe(std::int64_t* last, Error* error) override {
    auto subscribed = session_->Subscribe();
    if (!subscribed) return Fail(subscribed.error(), error);
    *last = *subscribed;
    return true;
  }

  int fd() const override { return session_->fd(); }

  bool NextEvent(std::chrono::milliseconds timeout, std::optional<EventRecord>* event,
                 Error* error) override {
    event->reset();
    auto next = session_->NextEvent(timeout);
    if (!next) return Fail(next.error(), error);
    // Two layers: the result says whether the connection held, the optional inside it whether an
    // event came. A time-out therefore returns true with `event` empty.
    if (*next) *event = EventOf(**next);
    return true;
  }

 private:
  // One row's values, with the MIF's names of enumerated integers.
  RowCells CellsOf(std::int32_t group, const mgr::Row& row) const {
    // The model is that of the last successful Schema call, so Tables should be given the same
    // component. Without a model integers still come through, only with enum_text empty.
    const mgr::GroupInfo* info = model_ ? model_->FindGroup(group) : nullptr;
    RowCells cells;
    for (const mgr::Value& value : row.values) {
      // The entry is made before the value is known to exist, so an attribute without a value is
      // present with known false, unlike one that the row does not mention.
      Cell& cell = cells[value.attribute];
      if (!value.known()) continue;
      cell.known = true;
      if (value.kind == mgr::Value::Kind::kInteger) {
        cell.integer = value.integer;
        const mgr::AttributeInfo* attribute = info ? info->FindAttribute(value.attribute) : nullptr;
        const std::string* text = attribute ? attribute->EnumerationText(value.integer) : nullptr;
        if (text) cell.enum_text = *text;
      } else {
        cell.text = value.text;
      }
    }
    return cells;
  }

  // Returns false so that callers can fill the error and leave in one statement; `error` must not
  // be null.
  static bool Fail(const mgr::Error& failure, Error* error) {
    *error = ErrorOf(failure);
    return false;
  }

  std::unique_ptr<mgr::Session> session_;
  std::shared_ptr<const mgr::ComponentInfo> model_;
};

}  // namespace

std::string Error::Text() const { return mgr::Error{status, message}.Text(); }

std::optional<std::int32_t> GroupSchema::Find(const std::string& attribute_name) const {
  for (const AttributeSchema& attribute : attributes) {
    if (attribute.name == attribute_name) return attribute.id;
  }
  return std::nullopt;
}

// The pointer points into `groups` and is good only until that vector is changed or destroyed, as
// Schema does when it fills the same object again.
const GroupSchema* ComponentSchema::FindClass(const std::string& class_name) const {
  for (const GroupSchema& group : groups) {
    if (group.class_name == class_name) return &group;
  }
  return nullptr;
}

std::unique_ptr<Source> Source::Connect(Error* error) {
  mgr::Session::Options options;
  options.state_directory = ntorsa::settings::StateDirectory();
  options.timeout = kCallLimit;
  auto session = mgr::Session::Connect(options);
  if (!session) {
    *error = ErrorOf(session.error());
    return nullptr;
  }
  return std::make_unique<ManagerSource>(std::move(*session));
}

}  // namespace dmiweb
