#include <unistd.h>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "servicelayer/manager/manager.h"
#include "servicelayer/manager/reply_json.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/client.h"
#include "servicelayer/wire/status.h"
#include "servicelayer/wire/table_rows.h"
#include "settings/state_directory.h"

namespace ntorsa::manager {

using nlohmann::json;

std::string_view StatusName(Status status) { return sl::StatusName(status); }
std::string FormatStatus(Status status) { return sl::FormatStatus(status); }

// With kUnreachable the message stands alone, as it already tells what went wrong. Other statuses
// come first, followed by ": " and the message if there is one, so a text can be recognised by its
// FormatStatus prefix.
std::string Error::Text() const {
  if (status == kUnreachable && !message.empty()) return message;
  std::string text = FormatStatus(status);
  if (!message.empty()) text += ": " + message;
  return text;
}

std::filesystem::path DefaultStateDirectory() { return ntorsa::settings::StateDirectory(); }

namespace {

// The folder of the running program, taken from Linux's /proc/self/exe link. If the link cannot be
// read the path is empty, and Connect's OwnFolder() / "dmisl" is then just "dmisl".
std::filesystem::path OwnFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// Starts from an explicit array because a default json is null: an empty key must be sent as [].
// Parts keep their order, and each keeps its kind, so integer 3 and text "3" stay different on the
// wire.
json KeyJson(const Key& key) {
  json list = json::array();
  for (const Datum& part : key) {
    if (const auto* number = std::get_if<std::int64_t>(&part)) {
      list.push_back(*number);
    } else {
      list.push_back(std::get<std::string>(part));
    }
  }
  return list;
}

json DatumJson(const Datum& datum) {
  if (const auto* number = std::get_if<std::int64_t>(&datum)) return *number;
  return std::get<std::string>(datum);
}

}  // namespace

struct Session::Impl {
  std::unique_ptr<sl::wire::Client> client;
  std::filesystem::path state_directory;
  Options options;
  // Shared pointers let a caller go on using a model after Forget has dropped it here.
  std::map<std::int32_t, std::shared_ptr<const ComponentInfo>> models;
  // Groups asked for singly, by component and group id. Group looks here only when the component's
  // whole model is not in `models`.
  std::map<std::pair<std::int32_t, std::int32_t>, std::shared_ptr<const GroupInfo>> groups;
  std::deque<Event> pushed;  // events read while waiting for a reply, oldest first

  // One request and its reply; a status other than 0 becomes the Error.
  Result<json> Call(json request) {
    // Raw bytes travel only to a session that keeps them.
    if (options.raw) request["raw"] = true;
    std::string why;
    // A request that cannot be sent gives id 0. That is not handled here: Await turns it into
    // kUnreachable with the reason in `why`.
    std::int64_t id = client->Post(std::move(request), &why);
    return Await(id, std::move(why));
  }

  // The reply to the request posted as `id` (0: it could not be sent, as `why` says).
  Result<json> Await(std::int64_t id, std::string why) {
    json reply;
    // Takes the JSON part of the reply and ignores any bytes beside it, since only walks use them.
    auto take = [&reply](json& part, std::string_view) {
      reply = std::move(part);
      return true;
    };
    // The id is tested first, so that after a failed post nothing is read and `why` still holds
    // the reason from the post.
    if (id == 0 || !client->ReadParts(id, take, &why, options.timeout)) {
      return Error{kUnreachable, why};
    }
    // Runs before the status is looked at, so events that came during a refused request are kept
    // too.
    TakePending();
    if (auto error = ReplyError(reply)) return *error;
    return reply;
  }

  Result<Done> ReadWalk(std::int64_t id, const std::function<bool(const Row&)>& each,
                        bool* stopped);

  // Drops what is kept of a component's model (of every component: nullopt).
  void Forget(std::optional<std::int32_t> component) {
    for (auto group = groups.begin(); group != groups.end();) {
      group =
          !component || group->first.first == *component ? groups.erase(group) : std::next(group);
    }
    if (component) {
      models.erase(*component);
    } else {
      models.clear();
    }
  }

  // Lines without an id that came meanwhile: pushed events are kept for NextEvent.
  void TakePending() {
    json message;
    // Empties the client's queue. A message without an "event" member is dropped, and the events
    // keep the order in which they came.
    while (client->TakeQueued(&message)) {
      if (message.contains("event")) pushed.push_back(EventOf(message["event"], options.raw));
    }
  }

  // The common body of Set, Reserve and Release, which differ only in `op`. Nothing but the status
  // of the reply matters, so success is a bare Done. The kept models stay as they are, for they
  // describe groups and attributes and not row values.
  Result<Done> Change(const char* op, std::int32_t component, std::int32_t group, const Key& key,
                      std::int32_t attribute, const Datum& value) {
    auto reply = Call({{"op", op},
                       {"component", component},
                       {"group", group},
                       {"key", KeyJson(key)},
                       {"attribute", attribute},
                       {"value", DatumJson(value)}});
    if (!reply) return reply.error();
    return Done{};
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type: unique_ptr cannot delete an incomplete one.
Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::Connect(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->state_directory = options.state_directory;
  if (impl->state_directory.empty()) {
    std::string why;
    // Only a dmisl to be started needs the folder made; looking makes nothing.
    std::optional<std::filesystem::path> located =
        options.autostart ? std::optional(DefaultStateDirectory())
                          : ntorsa::settings::LocateStateDirectory(&why);
    if (!located) return Error{kUnreachable, why};
    impl->state_directory = std::move(*located);
  }
  sl::wire::Client::Options client_options;
  if (options.autostart) {
    client_options.autostart_program =
        options.dmisl_program.empty() ? OwnFolder() / "dmisl" : options.dmisl_program;
  }
  std::string why;
  impl->client = sl::wire::Client::Connect(impl->state_directory, client_options, &why);
  if (!impl->client) return Error{kUnreachable, why};
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

// Events already in the queue have left the socket, so this descriptor does not become readable
// for them. A caller that polls it should first call NextEvent with timeout 0 until it gives
// nothing.
int Session::fd() const { return impl_->client->fd(); }
const std::filesystem::path& Session::state_directory() const { return impl_->state_directory; }

Result<std::vector<ComponentInfo>> Session::Components() {
  auto reply = impl_->Call({{"op", "components"}});
  if (!reply) return reply.error();
  // A reply without this member yields null here, which ComponentsOf takes without throwing.
  return ComponentsOf((*reply)["components"]);
}

Result<std::shared_ptr<const ComponentInfo>> Session::Component(std::int32_t id, bool refresh) {
  if (!refresh) {
    if (auto found = impl_->models.find(id); found != impl_->models.end()) return found->second;
  }
  auto reply = impl_->Call({{"op", "component"}, {"component", id}});
  if (!reply) return reply.error();
  json& body = (*reply)["component"];
  // Must come before the writes below: assigning a member to a null json would quietly turn it
  // into an object, and a missing model would pass for an empty one.
  if (!body.is_object()) return Error{kIllFormed, "dmisl sent no component model"};
  body["id"] = id;
  // dmisl sends this list beside the model and not inside it. It is copied in so that ComponentOf
  // finds everything in one object.
  body["instrumented_groups"] = (*reply).value("instrumented_groups", json::array());
  auto model = std::make_shared<const ComponentInfo>(ComponentOf(body));
  // Also drops groups of this component that were fetched singly, so what Group answers from now
  // on comes from the new model.
  impl_->Forget(id);
  impl_->models[id] = model;
  return model;
}

Result<std::shared_ptr<const GroupInfo>> Session::Group(std::int32_t component,
                                                        std::int32_t group) {
  // A kept component model settles the question alone: a group it lacks is reported as
  // kGroupNotFound without asking dmisl.
  if (auto model = impl_->models.find(component); model != impl_->models.end()) {
    const GroupInfo* found = model->second->FindGroup(group);
    if (found == nullptr) {
      return Error{kGroupNotFound, "component " + std::to_string(component) + " has no group " +
                                       std::to_string(group)};
    }
    // The aliasing constructor: the result points at the group but shares ownership of the whole
    // component, so it stays valid after the model is forgotten.
    return std::shared_ptr<const GroupInfo>(model->second, found);
  }
  if (auto kept = impl_->groups.find({component, group}); kept != impl_->groups.end()) {
    return kept->second;
  }
  auto reply = impl_->Call({{"op", "group"}, {"component", component}, {"group", group}});
  if (!reply) return reply.error();
  if (!(*reply)["group"].is_object()) return Error{kIllFormed, "dmisl sent no group model"};
  auto info = std::make_shared<const GroupInfo>(GroupOf((*reply)["group"]));
  impl_->groups[{component, group}] = info;
  return info;
}

Result<Value> Session::Get(std::int32_t component, std::int32_t group, const Key& key,
                           std::int32_t attribute) {
  // The request most managers make most often is written straight.
  std::string members = "\"op\":\"get\",\"component\":" + std::to_string(component) +
                        ",\"group\":" + std::to_string(group) + ",\"key\":[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) members.push_back(',');
    if (const auto* number = std::get_if<std::int64_t>(&key[i])) {
      members.append(std::to_string(*number));
    } else {
      members.append(
          json(std::get<std::string>(key[i])).dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
  members.append("],\"attribute\":").append(std::to_string(attribute));
  if (impl_->options.raw) members.append(",\"raw\":true");
  std::string why;
  std::int64_t id = impl_->client->PostMembers(members, &why);
  auto reply = impl_->Await(id, std::move(why));
  if (!reply) return reply.error();
  return ValueOf((*reply)["value"], impl_->options.raw);
}

Result<Row> Session::GetRow(std::int32_t component, std::int32_t group, RowMode mode,
                            const Key& key) {
  // The key is sent in every mode, so a kFirst request carries one too, usually empty.
  const char* name = mode == RowMode::kFirst ? "first" : mode == RowMode::kNext ? "next" : "key";
  auto reply = impl_->Call({{"op", "row"},
                            {"component", component},
                            {"group", group},
                            {"mode", name},
                            {"key", KeyJson(key)}});
  if (!reply) return reply.error();
  return RowOf((*reply)["row"], impl_->options.raw);
}

namespace {

// The request of one group's walk: rows as binary parts (a group the MIF answers alone comes
// as one JSON reply).
json WalkRequest(std::int32_t component, std::int32_t group, bool raw) {
  json request = {{"op", "table"},
                  {"component", component},
                  {"group", group},
                  {"stream", true},
                  {"binary", true}};
  if (raw) request["raw"] = true;
  return request;
}

}  // namespace

// Reads the parts of the walk posted as `id`, handing each row to `each`. Answers how the walk
// ended; `stopped` tells whether `each` ended it.
Result<Done> Session::Impl::ReadWalk(std::int64_t id, const std::function<bool(const Row&)>& each,
                                     bool* stopped) {
  WalkPartReader reader(options.raw);
  std::string why;
  bool read = client->ReadParts(
      id, [&](json& part, std::string_view bytes) { return reader.Read(part, bytes, each); }, &why,
      options.timeout);
  TakePending();
  *stopped = reader.stopped();
  if (!read) return Error{kUnreachable, why};
  if (reader.refusal()) return *reader.refusal();
  return Done{};
}

Result<Done> Session::Walk(std::int32_t component, std::int32_t group,
                           const std::function<bool(const Row&)>& each) {
  std::string why;
  std::int64_t id = impl_->client->Post(WalkRequest(component, group, impl_->options.raw), &why);
  if (id == 0) return Error{kUnreachable, why};
  // The flag is needed only for the call: a walk cut short and a full walk both give Done, and the
  // caller knows from its own callback which it was.
  bool stopped = false;
  return impl_->ReadWalk(id, each, &stopped);
}

Result<Done> Session::WalkGroups(
    std::int32_t component, const std::vector<std::int32_t>& groups,
    const std::function<bool(std::int32_t group, const Row&)>& each,
    const std::function<void(std::int32_t group, const Result<Done>& walked)>& done) {
  // Each group's walk is asked for before the one ahead of it is read: the instrumentation
  // is never idle between groups, and little is held that was asked ahead.
  std::vector<std::int64_t> ids(groups.size(), 0);
  std::string why;
  // An index past the end is ignored, so the loop can ask for i + 1 even at the last group. A post
  // that fails leaves 0 in `ids`.
  auto post = [&](std::size_t i) {
    if (i < groups.size()) {
      ids[i] = impl_->client->Post(WalkRequest(component, groups[i], impl_->options.raw), &why);
    }
  };
  // For groups 5, 99, 15 the order is: post 5, post 99, read 5, post 15, read 99, read 15. At most
  // two walks are open at a time.
  post(0);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    post(i + 1);
    // This error stands if the group's request was never sent; otherwise ReadWalk's result
    // replaces it.
    Result<Done> walked = Error{kUnreachable, why};
    bool stopped = false;
    if (ids[i] != 0) {
      walked = impl_->ReadWalk(
          ids[i], [&](const Row& row) { return each(groups[i], row); }, &stopped);
    }
    // The next group's request is already out, so the client is told to forget its reply. `done`
    // is not called for the group that was stopped, nor for those after it.
    if (stopped) {
      if (i + 1 < groups.size()) impl_->client->Forget(ids[i + 1]);
      return Done{};
    }
    done(groups[i], walked);
    // Any other refusal, such as kGroupNotFound, concerns its own group only, and the loop goes
    // on.
    if (walked.status() == kUnreachable) {
      // The connection is gone: every group left says so.
      for (std::size_t rest = i + 1; rest < groups.size(); ++rest) done(groups[rest], walked);
      return walked.error();
    }
  }
  // Done here does not mean that every group was walked: refusals of single groups reach the
  // caller only through `done`.
  return Done{};
}

Result<Done> Session::Set(std::int32_t component, std::int32_t group, const Key& key,
                          std::int32_t attribute, const Datum& value) {
  return impl_->Change("set", component, group, key, attribute, value);
}
Result<Done> Session::Reserve(std::int32_t component, std::int32_t group, const Key& key,
                              std::int32_t attribute, const Datum& value) {
  return impl_->Change("reserve", component, group, key, attribute, value);
}
Result<Done> Session::Release(std::int32_t component, std::int32_t group, const Key& key,
                              std::int32_t attribute, const Datum& value) {
  return impl_->Change("release", component, group, key, attribute, value);
}

Result<std::int32_t> Session::InstallWindowsPath(const std::string& windows_path) {
  auto reply = impl_->Call({{"op", "install"}, {"windows_path", windows_path}});
  if (!reply) return reply.error();
  // Drops all kept models, so the next Component or Group call asks dmisl anew.
  impl_->Forget(std::nullopt);
  return static_cast<std::int32_t>(IntegerOf(*reply, "component"));
}

Result<std::int32_t> Session::InstallText(const std::string& mif_text, const std::string& source) {
  // As bytes: a MIF is ISO 8859-1, which a JSON string would not carry unchanged.
  auto reply = impl_->Call(
      {{"op", "install"},
       {"mif_hex",
        sl::wire::ToHex({reinterpret_cast<const std::uint8_t*>(mif_text.data()), mif_text.size()})},
       {"source", source}});
  if (!reply) return reply.error();
  impl_->Forget(std::nullopt);
  return static_cast<std::int32_t>(IntegerOf(*reply, "component"));
}

Result<Done> Session::Uninstall(std::int32_t component) {
  auto reply = impl_->Call({{"op", "uninstall"}, {"component", component}});
  if (!reply) return reply.error();
  // Reached only on success: after a refused uninstall the component's model stays kept.
  impl_->Forget(component);
  return Done{};
}

Result<std::vector<Event>> Session::Events(std::int64_t from, std::size_t limit) {
  auto reply = impl_->Call({{"op", "events"}, {"from", from}, {"limit", limit}});
  if (!reply) return reply.error();
  return EventsOf((*reply)["events"], impl_->options.raw);
}

Result<std::int64_t> Session::Subscribe() {
  auto reply = impl_->Call({{"op", "subscribe"}});
  if (!reply) return reply.error();
  // The sequence number at which the subscription starts. Follow uses it as the border between
  // history it must list and events that are pushed.
  return IntegerOf(*reply, "last_sequence");
}

// A negative timeout sets no deadline, and 0 only takes what is already there. An empty optional
// means that the time ran out; an Error means that the connection closed.
Result<std::optional<Event>> Session::NextEvent(std::chrono::milliseconds timeout) {
  // Queued events were read before anything still on the connection, so they go first to keep the
  // order.
  if (!impl_->pushed.empty()) {
    Event event = std::move(impl_->pushed.front());
    impl_->pushed.pop_front();
    return std::optional<Event>(std::move(event));
  }
  // Fixed once, so that other messages do not lengthen the wait: with 5000 ms, one that comes
  // after 2000 ms leaves about 3000.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::chrono::milliseconds left = timeout;
    if (timeout.count() >= 0) {
      // Held at 0 or above, because a negative rest would look like the caller's request to wait
      // without a deadline.
      left = std::max(std::chrono::milliseconds(0),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()));
    }
    json message;
    std::string why;
    switch (impl_->client->Next(&message, left, &why)) {
      case sl::wire::Client::Wait::kTimeout:
        return std::optional<Event>();
      case sl::wire::Client::Wait::kClosed:
        return Error{kUnreachable, why};
      case sl::wire::Client::Wait::kMessage:
        if (message.contains("event")) {
          return std::optional<Event>(EventOf(message["event"], impl_->options.raw));
        }
        break;  // some other push: wait on
    }
  }
}

Result<Done> Session::Follow(std::int64_t from, const std::function<bool(const Event&)>& each) {
  // Subscribing comes before the history is read. The other way round, an event stored between the
  // two steps would be neither listed nor pushed. Events that arrive both ways are told apart by
  // their sequence.
  auto last = Subscribe();
  if (!last) return last.error();
  // The highest sequence already dealt with. With `from` 7 it starts at 6, so the first page is
  // asked for from 7.
  std::int64_t shown = from - 1;
  // The history up to the subscription, in pages.
  while (shown < *last) {
    auto page = Events(shown + 1, 1000);
    if (!page) return page.error();
    // Ends the loop when dmisl has nothing more to list although `last` was not reached; otherwise
    // the same page would be asked for forever.
    if (page->empty()) break;
    for (const Event& event : *page) {
      if (event.sequence <= shown) continue;
      shown = event.sequence;
      if (!each(event)) return Done{};
    }
  }
  // Covers both ends: after an empty page it moves up to `last`, and if `from` lies beyond `last`
  // it stays at from - 1, so earlier pushes are skipped below.
  shown = std::max(shown, *last);
  for (;;) {
    // Also delivers events that were queued while the pages were being read. Those already shown
    // from a page are dropped by the sequence test.
    auto next = NextEvent(std::chrono::milliseconds(-1));
    if (!next) return next.error();
    if (!next->has_value() || (*next)->sequence <= shown) continue;
    shown = (*next)->sequence;
    if (!each(**next)) return Done{};
  }
}

}  // namespace ntorsa::manager
