// dmisl's replies as the manager library reads them: the first line is a reply (or the
// greeting), the rest the bytes a part of a binary walk announced. Every field may be of any
// JSON kind and any size; the library must turn each into its records or an error, never
// throw, and hand over no more rows than the bytes hold.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "servicelayer/manager/reply_json.h"
#include "servicelayer/wire/client.h"

namespace {

using nlohmann::json;
namespace mgr = ntorsa::manager;

const json& Field(const json& reply, const char* name) {
  static const json kNull;
  auto found = reply.find(name);
  return found == reply.end() ? kNull : *found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view line = input.substr(0, newline);
  std::string_view bytes =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return 0;

  (void)sl::wire::GreetingRefusal(reply, "dmisl.sock");
  (void)mgr::ReplyError(reply);
  (void)mgr::ValueOf(Field(reply, "value"), true);
  (void)mgr::RowOf(Field(reply, "row"), true);
  (void)mgr::GroupOf(Field(reply, "group"));
  (void)mgr::ComponentOf(Field(reply, "component"));
  (void)mgr::EventOf(Field(reply, "event"), true);
  (void)mgr::ComponentsOf(Field(reply, "components"));
  (void)mgr::EventsOf(Field(reply, "events"), false);

  mgr::WalkPartReader walk(true);
  std::size_t handed = 0;
  (void)walk.Read(reply, bytes, [&](const mgr::Row& row) {
    // A row can be no smaller than its counts: what a part claims is bounded by its bytes.
    if (++handed > bytes.size() / 8 + Field(reply, "rows").size()) __builtin_trap();
    (void)row.values.size();
    return true;
  });
  return 0;
}
