// dmisl's replies (JSON) turned into the library's records. A field of the wrong JSON kind or
// out of its range reads as absent: nothing here throws, whatever the reply holds.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "servicelayer/manager/manager.h"
#include "servicelayer/wire/table_rows.h"

namespace ntorsa::manager {

ComponentInfo ComponentOf(const nlohmann::json& component);
GroupInfo GroupOf(const nlohmann::json& group);
Value ValueOf(const nlohmann::json& value, bool keep_raw);
Row RowOf(const nlohmann::json& row, bool keep_raw);
Event EventOf(const nlohmann::json& event, bool keep_raw);
std::vector<ComponentInfo> ComponentsOf(const nlohmann::json& list);
std::vector<Event> EventsOf(const nlohmann::json& list, bool keep_raw);

// The error a reply carries: its status when that is not 0 (with its "error" text), or
// kIllFormed when the status is no 32-bit number; nullopt for success.
std::optional<Error> ReplyError(const nlohmann::json& reply);

// A reply's integer field, `otherwise` when it is absent or not an integer.
std::int64_t IntegerOf(const nlohmann::json& reply, const char* field, std::int64_t otherwise = 0);

// The parts of one walk as they come: each part's rows (binary, after its line, or "rows" in
// JSON) handed to `each`, the storage of one row reused for the next.
class WalkPartReader {
 public:
  explicit WalkPartReader(bool keep_raw) : keep_raw_(keep_raw) {}
  // False once the walk is over early: `each` stopped it (stopped()), or the part is a
  // refusal or holds rows that cannot be read (refusal()).
  bool Read(const nlohmann::json& part, std::string_view bytes,
            const std::function<bool(const Row&)>& each);
  bool stopped() const { return stopped_; }
  const std::optional<Error>& refusal() const { return refusal_; }

 private:
  bool keep_raw_;
  Row row_;
  sl::wire::TableRow wire_row_;
  bool stopped_ = false;
  std::optional<Error> refusal_;
};

}  // namespace ntorsa::manager
