/*
 * Offers the C++ manager session to C callers. Each request clears the previous error and texts
 * with Begin, calls the session, and returns 0 or the status that Fail took from the error.
 * Strings in the results are borrowed: they point into the texts, model or event kept in
 * dmimgr_session, so a caller must copy what it wants to keep beyond the next request.
 */
#include "servicelayer/manager/dmimgr.h"

#include <cstring>
#include <deque>
#include <string>

#include "servicelayer/manager/manager.h"

using ntorsa::manager::Datum;
using ntorsa::manager::Error;
using ntorsa::manager::Key;
using ntorsa::manager::Session;
using ntorsa::manager::Value;

// Owns the session and the storage behind the pointers handed out. It has no lock, so calls on one
// session must not overlap.
struct dmimgr_session {
  std::unique_ptr<Session> session;
  std::string last_error;
  // What the texts handed out point into, kept until the next call.
  std::deque<std::string> texts;
  // Reused for each row of a walk; the array passed to the row function is this vector's data.
  std::vector<dmimgr_value> row;
  // The last component asked about, or null if it could not be fetched; enumeration texts point
  // into it.
  std::shared_ptr<const ntorsa::manager::ComponentInfo> model;
  ntorsa::manager::Event event;

  void Begin() {
    last_error.clear();
    texts.clear();
  }
  dmimgr_status Fail(const Error& error) {
    last_error = error.Text();
    return error.status;
  }
  // A deque does not move its elements when it grows at the end, so pointers from earlier calls
  // stay good until texts is cleared.
  const char* Keep(std::string text) { return texts.emplace_back(std::move(text)).c_str(); }
};

namespace {

// A kind other than DMIMGR_INTEGER is taken as text, and a null text as an empty one. With a count
// of 0 the key pointer is not read.
Key KeyOf(const dmimgr_datum* key, size_t count) {
  Key parts;
  for (size_t i = 0; i < count; ++i) {
    if (key[i].kind == DMIMGR_INTEGER) {
      parts.emplace_back(key[i].integer);
    } else {
      parts.emplace_back(std::string(key[i].text != nullptr ? key[i].text : ""));
    }
  }
  return parts;
}

// The model gives enumeration texts; it is fetched before a request, never during a walk.
void LoadModel(dmimgr_session* session, int32_t component) {
  // The model is kept while requests stay on one component, so repeated reads do not fetch it
  // again.
  if (session->model && session->model->id == component) return;
  auto model = session->session->Component(component);
  // A failure here is not reported: the request goes on without enumeration texts, and the next
  // one tries the fetch again.
  session->model = model ? *model : nullptr;
}

// Null when the value is no integer, or when the model, group, attribute or number is not found.
const char* EnumerationText(dmimgr_session* session, int32_t group, const Value& value) {
  if (value.kind != Value::Kind::kInteger || !session->model) return nullptr;
  const auto* info = session->model->FindGroup(group);
  const auto* attribute = info != nullptr ? info->FindAttribute(value.attribute) : nullptr;
  const std::string* text =
      attribute != nullptr ? attribute->EnumerationText(value.integer) : nullptr;
  return text != nullptr ? text->c_str() : nullptr;
}

dmimgr_value CValue(dmimgr_session* session, int32_t group, const Value& value) {
  dmimgr_value out{};
  out.attribute = value.attribute;
  out.type = static_cast<int32_t>(value.type);
  out.status = value.status;
  out.kind = value.kind == Value::Kind::kInteger ? DMIMGR_INTEGER
             : value.kind == Value::Kind::kText  ? DMIMGR_TEXT
                                                 : DMIMGR_NONE;
  out.integer = value.integer;
  // Kept for values of each kind, so text is never null; enumeration_text may be.
  out.text = session->Keep(value.text);
  out.enumeration_text = EnumerationText(session, group, value);
  return out;
}

}  // namespace

extern "C" {

dmimgr_status dmimgr_connect(const char* state_directory, int autostart, dmimgr_session** session,
                             char* why, size_t why_size) {
  *session = nullptr;
  Session::Options options;
  if (state_directory != nullptr) options.state_directory = state_directory;
  options.autostart = autostart != 0;
  auto connected = Session::Connect(options);
  if (!connected) {
    // There is no session to hold the error yet, so its text goes to the caller's buffer, if one
    // was given.
    if (why != nullptr && why_size > 0) {
      std::string text = connected.error().Text();
      // strncpy adds no terminator when the text is too long, so the next line sets one: a
      // why_size of 8 keeps at most 7 characters.
      std::strncpy(why, text.c_str(), why_size - 1);
      why[why_size - 1] = '\0';
    }
    return connected.error().status;
  }
  *session = new dmimgr_session{};
  (*session)->session = std::move(*connected);
  return 0;
}

// Frees the kept texts, model and event too, so pointers into them end here. A null session is
// allowed.
void dmimgr_close(dmimgr_session* session) { delete session; }

const char* dmimgr_last_error(const dmimgr_session* session) { return session->last_error.c_str(); }

const char* dmimgr_status_name(dmimgr_status status) {
  // The names are string literals, so the view's data ends in a terminator.
  return ntorsa::manager::StatusName(status).data();
}

dmimgr_status dmimgr_get(dmimgr_session* session, int32_t component, int32_t group,
                         const dmimgr_datum* key, size_t key_count, int32_t attribute,
                         dmimgr_value* value) {
  session->Begin();
  LoadModel(session, component);
  auto got = session->session->Get(component, group, KeyOf(key, key_count), attribute);
  // On failure the caller's value is left as it was.
  if (!got) return session->Fail(got.error());
  *value = CValue(session, group, *got);
  return 0;
}

dmimgr_status dmimgr_walk(dmimgr_session* session, int32_t component, int32_t group,
                          dmimgr_row_function row, void* context) {
  session->Begin();
  LoadModel(session, component);
  auto walked = session->session->Walk(component, group, [&](const ntorsa::manager::Row& each) {
    // Texts live for one row only, which keeps a long walk from piling them up. The row function
    // must copy what it needs, and must not start another request on this session, as Begin would
    // clear the texts it is reading.
    session->texts.clear();
    session->row.clear();
    for (const Value& value : each.values) {
      session->row.push_back(CValue(session, group, value));
    }
    // A return of 0 from the row function becomes true for Walk, and other numbers become false.
    return row(context, session->row.data(), session->row.size()) == 0;
  });
  if (!walked) return session->Fail(walked.error());
  return 0;
}

dmimgr_status dmimgr_set(dmimgr_session* session, int32_t component, int32_t group,
                         const dmimgr_datum* key, size_t key_count, int32_t attribute,
                         const dmimgr_datum* value) {
  session->Begin();
  Datum datum = value->kind == DMIMGR_INTEGER
                    ? Datum(value->integer)
                    : Datum(std::string(value->text != nullptr ? value->text : ""));
  auto done = session->session->Set(component, group, KeyOf(key, key_count), attribute, datum);
  if (!done) return session->Fail(done.error());
  return 0;
}

dmimgr_status dmimgr_subscribe(dmimgr_session* session, int64_t* last_sequence) {
  session->Begin();
  auto last = session->session->Subscribe();
  if (!last) return session->Fail(last.error());
  *last_sequence = *last;
  return 0;
}

dmimgr_status dmimgr_next_event(dmimgr_session* session, int timeout_ms, dmimgr_event* event,
                                int* got) {
  session->Begin();
  *got = 0;
  auto next = session->session->NextEvent(std::chrono::milliseconds(timeout_ms));
  if (!next) return session->Fail(next.error());
  // No event within the timeout is not an error: the status is 0 and got stays 0, so callers must
  // look at both.
  if (!next->has_value()) return 0;
  // The event is moved into the session first, because the C struct below borrows its severity
  // name and group text. They last until a later event replaces this one.
  session->event = std::move(**next);
  const auto& kept = session->event;
  *event = dmimgr_event{kept.sequence,   kept.time_ms,
                        kept.component,  kept.row_key,
                        kept.severity,   kept.severity_name.c_str(),
                        kept.event_type, kept.associated_group.c_str()};
  *got = 1;
  return 0;
}

int dmimgr_fd(const dmimgr_session* session) { return session->session->fd(); }

}  // extern "C"
