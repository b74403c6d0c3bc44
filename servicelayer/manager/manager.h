// The manager library: a program's session with the DMI Service Layer (dmisl). Components and
// their model (groups, attributes, types, access, enumerations), get, row, table walk, set,
// reserve, release, install, and events (the history and the ones pushed as they happen).
//
// One Session is one connection; use it from one thread at a time (a program that serves
// several threads keeps a session per thread, or a lock around one). Nothing throws: every
// call answers with a Result that holds a value or an Error (a Service Layer status and a
// text that says what failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "servicelayer/wire/data_types.h"

namespace ntorsa::manager {

// A status of the Service Layer: 0, DMI's (0x100...), this Service Layer's own (0x20a...), or
// an instrumentation's, passed through.
using Status = std::uint32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kAttributeNotFound = 0x100;  // also unknown, unsupported, write-only
inline constexpr Status kComponentNotFound = 0x102;
inline constexpr Status kGroupNotFound = 0x104;
inline constexpr Status kIllegalKeys = 0x105;
inline constexpr Status kIllegalToSet = 0x106;
inline constexpr Status kRowNotFound = 0x10a;
inline constexpr Status kNotRegistered = 0x10b;  // no instrumentation serves the group
inline constexpr Status kIllFormed = 0x201;
inline constexpr Status kCiTimeout = 0x20a;
inline constexpr Status kMifUnreadable = 0x20c;
inline constexpr Status kMifInvalid = 0x20d;
inline constexpr Status kUnreachable = 0x20b;  // no dmisl answers (or the connection broke)
inline constexpr Status kAccessDenied = 0x20f;

// "row not found"; "unknown status" for a number without a name.
std::string_view StatusName(Status status);
// "266 (0x10a) row not found".
std::string FormatStatus(Status status);

struct Error {
  Status status = kUnreachable;
  std::string message;  // one line; may be empty when the status says it all
  // "266 (0x10a) row not found: no row after 3", or the message alone for kUnreachable.
  std::string Text() const;
};

// The one result type with a Service Layer status: 0, or the error's.
template <class T>
class [[nodiscard]] Result : public ntorsa::Result<T, Error> {
 public:
  using ntorsa::Result<T, Error>::Result;
  Status status() const { return this->ok() ? kOk : this->error().status; }
};

struct Done {};  // the value of a call that answers nothing but success

// ---------------------------------------------------------------------------- the model

// MIF data types, by their DMI numbers, and access.
using ntorsa::dmi::Access;
using ntorsa::dmi::DataType;

struct EnumerationItem {
  std::int64_t value = 0;
  std::string text;
};

struct AttributeInfo {
  std::int32_t id = 0;
  std::string name;
  std::string description;
  DataType type = DataType::kInteger;
  std::string type_name;      // "integer", "displaystring", ...
  std::int32_t max_size = 0;  // strings: their largest size; 0 otherwise
  Access access = Access::kReadOnly;
  std::string access_name;    // "read-only", "read-write", "write-only"
  bool instrumented = false;  // answered by the instrumentation (else a literal of the MIF)
  bool key = false;
  std::vector<EnumerationItem> enumeration;  // empty when the values have no names
  // The enumeration's text of `value`, or nullptr.
  const std::string* EnumerationText(std::int64_t value) const;
};

struct GroupInfo {
  std::int32_t id = 0;
  std::string name;
  std::string class_name;  // "Varnell|...|002"
  std::string description;
  std::vector<std::int32_t> key;          // the key attribute ids, in key order
  std::vector<AttributeInfo> attributes;  // in the MIF's order
  const AttributeInfo* FindAttribute(std::int32_t id) const;
};

struct ComponentInfo {
  std::int32_t id = 0;
  std::string name;
  std::string description;
  std::string source;                             // where it was installed from
  std::int64_t installed_at_ms = 0;               // when, ms since 1970 (UTC); 0 when not told
  std::vector<std::int32_t> instrumented_groups;  // groups an instrumentation serves now
  // Its indications lost for good (never stored as events) since dmisl started, as their
  // senders told it; in Components() only, 0 from a dmisl that does not count them.
  std::uint64_t indications_lost = 0;
  // The registrations serving it now, by dmisl's handle (Components() only): a registration
  // anew (the service restarted, with what it found then) has another handle.
  std::vector<std::uint32_t> instrumentations;
  // Its alerts the alert library of its instrumentation's process could not keep (lost),
  // likewise.
  std::uint64_t alerts_lost = 0;
  std::vector<GroupInfo> groups;  // filled by Session::Component, empty in Components()
  const GroupInfo* FindGroup(std::int32_t id) const;
  bool Instrumented(std::int32_t group) const;
};

// ---------------------------------------------------------------------------- values

// What a manager gives as a key part or a value to set: a number or a text (a display
// string, a date, octets in hexadecimal).
using Datum = std::variant<std::int64_t, std::string>;
using Key = std::vector<Datum>;

struct Value {
  std::int32_t attribute = 0;
  DataType type = DataType::kInteger;
  // 0 when the value is known; otherwise why not (kAttributeNotFound with `error` "value
  // unknown", "unsupported" or "write-only", or an instrumentation's status).
  Status status = kOk;
  std::string error;
  enum class Kind { kNone, kInteger, kText } kind = Kind::kNone;
  std::int64_t integer = 0;
  // Display strings as DisplayText gives them, dates as text (UTF-8), octets in hexadecimal.
  std::string text;
  std::vector<std::uint8_t> raw;  // the value's bytes as the block carries them, when asked

  bool known() const { return status == kOk && kind != Kind::kNone && !unknown(); }
  // DMI's "unknown" for a 32-bit integer: 0x80000000 (the value is there, its meaning is
  // "not known"). Managers show it as unknown (JSON null), never as -2147483648.
  bool unknown() const {
    return status == kOk && kind == Kind::kInteger && type == DataType::kInteger &&
           integer == -2147483647 - 1;
  }
  // A key part or a value to set with the same content.
  Datum AsDatum() const;
  // The value as a person reads it, without its enumeration text: "42", "SEAGATE", "".
  std::string Display() const;
};

// A display string as every manager shows it (dmictl, dmisnmp's DisplayString, dmiweb's JSON,
// page and metric labels): each control character (NUL, the C0 codes, DEL) becomes a blank,
// then the blanks that pad it at either end are dropped. " VW7700412  " and "STUB" followed by
// twelve NULs read "VW7700412" and "STUB"; a value of blanks alone reads "". The bytes as the
// instrumentation gave them stay in `raw` for those who ask.
std::string DisplayText(std::string_view characters);
// The same in place.
void ToDisplayText(std::string* text);

struct Row {
  Key key;                    // the row's key values, in key order (give it to kNext)
  std::vector<Value> values;  // every attribute of the group, in the MIF's order
  const Value* Find(std::int32_t attribute) const;
};

enum class RowMode { kKey, kFirst, kNext };

// ---------------------------------------------------------------------------- events

struct Event {
  std::int64_t sequence = 0;  // 1, 2, ... in the order dmisl stored them
  std::int64_t time_ms = 0;   // when dmisl stored it, ms since 1970 (UTC)
  std::int32_t component = 0;
  std::int64_t row_key = 0;  // the key of the row the event is about
  std::int32_t severity = 0;
  std::string severity_name;
  std::int32_t event_type = 0;
  std::string associated_group;  // the class string of the group the event is about
  std::string event_class;
  std::vector<std::uint8_t> raw;  // the indication block, when asked
};

// ---------------------------------------------------------------------------- the session

class Session {
 public:
  struct Options {
    // The state directory whose dmisl.sock is used; empty: NTORSA_STATE_DIR, else for root
    // the system instance when it is there, else $XDG_STATE_HOME/ntorsa, else
    // ~/.local/state/ntorsa. Without autostart it is looked for, never made.
    std::filesystem::path state_directory;
    // Start dmisl when none answers (as a session bus is started), from `dmisl_program`, or
    // when that is empty from the folder of the running program.
    bool autostart = false;
    std::filesystem::path dmisl_program;
    // How long one request waits for its answer; negative: as long as dmisl takes (dmisl
    // itself answers a silent instrumentation with kCiTimeout).
    std::chrono::milliseconds timeout{-1};
    // Keep each value's raw bytes (Value::raw, Event::raw).
    bool raw = false;
  };

  static Result<std::unique_ptr<Session>> Connect(const Options& options);
  static Result<std::unique_ptr<Session>> Connect() { return Connect(Options{}); }
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The installed components (without their groups).
  Result<std::vector<ComponentInfo>> Components();
  // A component with its groups, attributes and enumerations. The model is kept for the
  // session: ask again with `refresh` after an install or uninstall.
  Result<std::shared_ptr<const ComponentInfo>> Component(std::int32_t id, bool refresh = false);

  // One group of a component's model, asked for alone when the whole model is not kept yet
  // (cheaper for a program that asks about one group). Kept for the session as well.
  Result<std::shared_ptr<const GroupInfo>> Group(std::int32_t component, std::int32_t group);

  Result<Value> Get(std::int32_t component, std::int32_t group, const Key& key,
                    std::int32_t attribute);
  Result<Row> GetRow(std::int32_t component, std::int32_t group, RowMode mode, const Key& key);

  // Every row of a group, in order, one call of `each` per row; `each` returns false to stop
  // early. Rows are handed over as they come, so a caller that keeps none holds one row at a
  // time. An error after some rows were handed over is still returned. `each` must not call
  // the session: the walk's rows are still arriving on its connection.
  Result<Done> Walk(std::int32_t component, std::int32_t group,
                    const std::function<bool(const Row&)>& each);

  // The walks of several groups, one after the other in the order given: `each` is called
  // per row with its group, `done` once per group with how its walk ended (also when it
  // failed: the next group is walked all the same). Each group is asked for while the one
  // before is still being read, so the instrumentation goes from group to group without
  // waiting for this program. `each` returns false to stop (no further `done`); the error
  // answered is that of a broken connection. Neither callback may call the session.
  Result<Done> WalkGroups(
      std::int32_t component, const std::vector<std::int32_t>& groups,
      const std::function<bool(std::int32_t group, const Row&)>& each,
      const std::function<void(std::int32_t group, const Result<Done>& walked)>& done);

  // `value` is a number or a text, read in the attribute's type.
  Result<Done> Set(std::int32_t component, std::int32_t group, const Key& key,
                   std::int32_t attribute, const Datum& value);
  Result<Done> Reserve(std::int32_t component, std::int32_t group, const Key& key,
                       std::int32_t attribute, const Datum& value);
  Result<Done> Release(std::int32_t component, std::int32_t group, const Key& key,
                       std::int32_t attribute, const Datum& value);

  // Installs a MIF: a Windows path (resolved through the machine's drive map by dmisl), or
  // its text with the name it came from. Answers the new component's id.
  Result<std::int32_t> InstallWindowsPath(const std::string& windows_path);
  Result<std::int32_t> InstallText(const std::string& mif_text, const std::string& source);
  Result<Done> Uninstall(std::int32_t component);

  // Stored events from sequence `from` on, at most `limit`, oldest first.
  Result<std::vector<Event>> Events(std::int64_t from, std::size_t limit);

  // From now on dmisl pushes every new event to this session; answers the sequence of the
  // newest event stored before (0: none), so history up to it and pushed events after it
  // meet without a gap. Idempotent.
  Result<std::int64_t> Subscribe();
  // The next pushed event, waiting at most `timeout` (negative: without limit); nullopt when
  // none came in time. After Subscribe, poll fd() for reading and call this with a zero
  // timeout until it answers nullopt: events may already be read into the session's buffer.
  Result<std::optional<Event>> NextEvent(std::chrono::milliseconds timeout);
  // The history from `from` on, then every new event as it comes, each once and in order,
  // until `each` returns false or the connection fails.
  Result<Done> Follow(std::int64_t from, const std::function<bool(const Event&)>& each);

  // The connection's descriptor, for poll (read readiness); owned by the session.
  int fd() const;
  const std::filesystem::path& state_directory() const;

  struct Impl;

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The default state directory (as Options::state_directory says), made when missing.
std::filesystem::path DefaultStateDirectory();

// The one-line advice for a manager that cannot reach dmisl.
inline constexpr std::string_view kStartAdvice = "start it with `dmisl --daemon`";

}  // namespace ntorsa::manager
