// dmiweb's view of the Service Layer: the component's model by names, whole tables, sets and
// the event history. Everything dmiweb knows of the component comes through here, as plain
// values, so the rest of the program is independent of how dmisl is reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dmiweb {

struct Error {
  std::uint32_t status = 0x20b;  // a Service Layer status; 0x20b: dmisl not reachable
  std::string message;
  std::string Text() const;
};

// One attribute's value in a row; unknown when the row holds no value for it.
struct Cell {
  bool known = false;
  std::int64_t integer = 0;
  std::string text;       // display strings; for integers, empty
  std::string enum_text;  // the MIF's name of an enumerated integer, when it has one
};
using RowCells = std::map<std::int32_t, Cell>;  // by attribute id

struct AttributeSchema {
  std::int32_t id = 0;
  std::string name;
};
struct GroupSchema {
  std::int32_t id = 0;
  std::string name;
  std::string class_name;
  std::vector<AttributeSchema> attributes;
  // The id of the attribute with this name; nullopt when the group has none.
  std::optional<std::int32_t> Find(const std::string& attribute_name) const;
};
struct ComponentSchema {
  std::int32_t id = 0;
  std::string name;
  std::vector<GroupSchema> groups;
  const GroupSchema* FindClass(const std::string& class_name) const;
};

struct EventRecord {
  std::int64_t sequence = 0;
  std::int64_t time_ms = 0;  // ms since 1970, UTC
  std::int32_t component = 0;
  std::int64_t row_key = 0;
  std::int32_t severity = 0;
  std::string severity_name;
  std::int32_t event_type = 0;
  std::string associated_group;
};

struct ComponentStanding {
  // The handles of the instrumentations registered for it (none when none): dmisl never gives
  // a handle twice while it runs, so another one is a registration anew.
  std::vector<std::uint32_t> registrations;
  // How many of its indications were lost for good (never stored as events) since dmisl
  // started, as dmisl counts them (0 from one that does not count).
  std::uint64_t indications_lost = 0;
  std::uint64_t alerts_lost = 0;  // its alerts the alert library could not keep
};

// One connection to dmisl. Not thread-safe: one user at a time.
class Source {
 public:
  static std::unique_ptr<Source> Connect(Error* error);
  virtual ~Source() = default;

  // The id of the component that has a group of this class.
  virtual bool FindComponent(const std::string& class_name, std::int32_t* id, Error* error) = 0;
  virtual bool Schema(std::int32_t component, ComponentSchema* schema, Error* error) = 0;
  // What dmisl's component list says of the component now.
  virtual bool Standing(std::int32_t component, ComponentStanding* standing, Error* error) = 0;
  // Every row of each group, in key order, the groups walked one after the other on one
  // connection (each asked for while the one before is still being read). A group whose walk
  // failed has its error in `failed` and no rows; false only when the connection failed.
  virtual bool Tables(std::int32_t component, const std::vector<std::int32_t>& groups,
                      std::map<std::int32_t, std::vector<RowCells>>* rows,
                      std::map<std::int32_t, Error>* failed, Error* error) = 0;
  virtual bool Set(std::int32_t component, std::int32_t group, std::int64_t key,
                   std::int32_t attribute, std::int64_t value, Error* error) = 0;
  // Stored events from `from` on, oldest first, at most `limit`.
  virtual bool Events(std::int64_t from, std::size_t limit, std::vector<EventRecord>* events,
                      Error* error) = 0;
  // From now on new events are pushed; `last` is the newest stored before.
  virtual bool Subscribe(std::int64_t* last, Error* error) = 0;
  // The connection's descriptor, readable when dmisl has sent something (a pushed event).
  virtual int fd() const = 0;
  // The next pushed event within `timeout`; nullopt when none came. False when the
  // connection failed.
  virtual bool NextEvent(std::chrono::milliseconds timeout, std::optional<EventRecord>* event,
                         Error* error) = 0;
};

}  // namespace dmiweb
