#include "dmiapi/src/ci_session.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "dmiapi/src/block_extent.h"
#include "dmiapi/src/connection.h"
#include "dmiapi/src/exchange.h"
#include "logging/log.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/frames.h"
#include "servicelayer/wire/status.h"
#include "settings/state_directory.h"
#include "win32/parking.h"

namespace dmiapi {
namespace {

using nlohmann::json;

// How often a session whose dmisl went away looks for a new one.
constexpr std::chrono::milliseconds kReconnectPause(500);

// How long the session waits for the thread that answered a request to be ready for the
// next one. It is ready within nanoseconds unless the scheduler took its processor; past this
// the next request is posted anyway and the mailbox's own retry takes over.
constexpr std::chrono::milliseconds kAnswererReadyWait(20);

struct Session {
  std::uint32_t component_id = 0;
  std::vector<std::uint32_t> groups;
  std::uint32_t ci_handle = 0;  // the handle the service holds; stays across dmisl restarts
  DmiRequestCallback request_callback = nullptr;
  ExchangeBuffers buffers;

  std::mutex mutex;
  std::condition_variable ended_changed;  // for the reconnect pause
  // Replaced only by the session thread, under mutex; read by that thread without it.
  std::unique_ptr<sl::wire::Client> client;
  std::uint32_t remote_handle = 0;  // guarded by mutex: dmisl's handle for this registration
  bool waiting = false;             // guarded by mutex: a request is with the instrumentation
  std::optional<std::uint32_t> reply_status;  // guarded by mutex
  bool ended = false;                         // guarded by mutex: unregistered
  // Guarded by mutex: the waits of the thread that gave the reply, and how many it had begun
  // then (null when it replied on the session thread or never waits through the substitutes).
  std::shared_ptr<const win32::ThreadWaits> answerer;
  std::uint32_t answerer_waits = 0;

  // The session thread waits on `replied` for each reply; TakeReply wakes it.
  win32::Parker replied;
  std::thread::id session_thread;  // written once under mutex, before the first request
  // Session thread only.
  win32::SpinBudget reply_spin;
  win32::Parker answerer_ready;  // woken when the answering thread begins its next wait
  win32::SpinBudget answerer_spin;
  // The thread that answered the last request, the likeliest to answer the next one: the
  // waits for it spin only while it is awake.
  std::shared_ptr<const win32::ThreadWaits> last_answerer;
  std::uint32_t last_answerer_waits = 0;
  bool answerer_pending = false;  // the last answerer has not yet been seen waiting again
};

struct Sessions {
  std::mutex mutex;
  std::map<std::uint32_t, Session*> by_handle;         // guarded by mutex
  std::map<const std::uint8_t*, Session*> by_request;  // guarded by mutex
};

Sessions& AllSessions() {
  static Sessions* sessions = new Sessions;
  return *sessions;
}

// The ReplyCallback every request carries: finds the session whose request is answered.
std::uint32_t TakeReply(void* ci_reply) {
  if (ci_reply == nullptr) return sl::kStatusIllFormed;
  std::span<const std::uint8_t> reply(static_cast<const std::uint8_t*>(ci_reply), ci_reply::kSize);
  if (*sl::wire::ReadWord(reply, ci_reply::kLevelCheck) != DMI_LEVEL_CHECK) {
    return sl::kStatusIllFormed;
  }
  auto* request = static_cast<const std::uint8_t*>(
      DmiAddressOf(*sl::wire::ReadWord(reply, ci_reply::kRequest)));
  std::uint32_t status = *sl::wire::ReadWord(reply, ci_reply::kStatus);
  // A request block belongs to its session for good (neither is ever freed), so the thread
  // that answers keeps the last pair it found.
  thread_local const std::uint8_t* kept_request = nullptr;
  thread_local Session* kept_session = nullptr;
  Session* session = kept_request == request ? kept_session : nullptr;
  if (session == nullptr) {
    Sessions& sessions = AllSessions();
    std::lock_guard lock(sessions.mutex);
    auto found = sessions.by_request.find(request);
    if (found == sessions.by_request.end()) return sl::kStatusIllegalHandle;
    session = found->second;
    kept_request = request;
    kept_session = session;
  }
  bool wake_now = true;
  {
    std::lock_guard lock(session->mutex);
    if (!session->waiting || session->reply_status) return sl::kStatusIllegalHandle;
    session->reply_status = status;
    session->answerer.reset();
    if (std::this_thread::get_id() != session->session_thread) {
      std::shared_ptr<const win32::ThreadWaits> waits = win32::CurrentThreadWaits();
      std::uint32_t begun = waits->begun.load(std::memory_order_acquire);
      if (begun != 0) {
        // The session can post the next request only once this thread waits again (its
        // mailbox is free then): one wake at that moment does for both. This thread sets
        // its own watcher, so nobody else's is in the way.
        waits->watcher.store(&session->replied, std::memory_order_seq_cst);
        wake_now = false;
        session->answerer = std::move(waits);
        session->answerer_waits = begun;
      }
    }
  }
  if (wake_now) session->replied.Wake();
  return 0;
}

// The service's dispatcher frees its one mailbox slot only after the reply callback has
// returned. Posting the next request before that would meet a busy mailbox and its 50 ms
// retry; the answering thread is ready once it has begun its next wait.
void WaitForAnswerer(Session* session) {
  if (!session->answerer_pending) return;
  session->answerer_pending = false;
  const win32::ThreadWaits* answerer = session->last_answerer.get();
  auto ready = [&] {
    return answerer->begun.load(std::memory_order_seq_cst) != session->last_answerer_waits;
  };
  if (ready()) return;
  // Woken by the answering thread as its next wait begins; the deadline only guards against
  // a thread that never waits again.
  session->answerer_ready.Arm();
  answerer->watcher.store(&session->answerer_ready, std::memory_order_seq_cst);
  if (!ready()) {
    session->answerer_ready.Wait(std::chrono::steady_clock::now() + kAnswererReadyWait,
                                 &session->answerer_spin, answerer);
  }
  // Whoever did not take it leaves no pointer behind for a later wait to wake.
  win32::Parker* expected = &session->answerer_ready;
  answerer->watcher.compare_exchange_strong(expected, nullptr);
}

std::uint32_t Deliver(Session* session, std::uint8_t* request) {
  WaitForAnswerer(session);
  {
    std::lock_guard lock(session->mutex);
    if (session->ended) return sl::kStatusNotRegistered;
    session->waiting = true;
    session->reply_status.reset();
    session->replied.Arm();
  }
  std::uint32_t taken = session->request_callback(request);
  if (taken != 0) {
    std::lock_guard lock(session->mutex);
    session->waiting = false;
    return taken;
  }
  for (;;) {
    {
      std::lock_guard lock(session->mutex);
      if (session->reply_status) {
        session->waiting = false;
        session->answerer_pending = session->answerer != nullptr;
        if (session->answerer) {
          session->last_answerer = std::move(session->answerer);
          session->last_answerer_waits = session->answerer_waits;
        }
        return *session->reply_status;
      }
      if (session->ended) return sl::kStatusNotRegistered;  // the request stays held
      // Armed again under the lock: a reply taken after this look wakes the wait below, and
      // a wake left over from an earlier request does not end it.
      session->replied.Arm();
    }
    // Bounded: an answering thread that never waits again leaves its reply unannounced.
    session->replied.Wait(std::chrono::steady_clock::now() + kAnswererReadyWait,
                          &session->reply_spin, session->last_answerer.get());
  }
}

std::vector<KeySlot> SlotsOf(const std::vector<sl::wire::SlotFrame>& frames) {
  std::vector<KeySlot> slots;
  slots.reserve(frames.size());
  for (const sl::wire::SlotFrame& frame : frames)
    slots.push_back({frame.id, frame.type, frame.raw});
  return slots;
}

// Answers go out in batches of about this many bytes: one write per batch, not per row.
constexpr std::size_t kAnswerBatchBytes = 32 * 1024;

// The frames of one exchange's answer, written as they fill a batch.
class Answer {
 public:
  Answer(sl::wire::Client* client, std::uint64_t xid) : client_(client), xid_(xid) {}
  void Row(std::uint32_t status, std::vector<ValueOut>&& values) {
    sl::wire::RowFrame frame{xid_, status, {}};
    frame.values.reserve(values.size());
    for (ValueOut& value : values) {
      frame.values.push_back(
          {value.attribute_id, value.data_type, value.status, std::move(value.raw)});
    }
    sl::wire::AppendFrame(frame, &batch_);
    if (batch_.size() >= kAnswerBatchBytes) Flush();
  }
  bool End(std::uint32_t status) {
    sl::wire::AppendFrame(sl::wire::EndFrame{xid_, status}, &batch_);
    return Flush();
  }

 private:
  bool Flush() {
    std::string why;
    bool sent = ok_ && client_->SendBytes(batch_, &why);
    if (ok_ && !sent) ntorsa::log::ReportWarning("dmiapi: " + why);
    ok_ = sent;
    batch_.clear();
    return ok_;
  }
  sl::wire::Client* client_;
  std::uint64_t xid_;
  std::string batch_;
  bool ok_ = true;
};

// One exchange dmisl asked for, run request by request; rows go back as they are read.
bool RunExchange(Session* session, const sl::wire::ExchangeFrame& message) {
  using Kind = sl::wire::ExchangeKind;
  Exchange exchange(session->component_id, DmiHandleOf(&TakeReply), &session->buffers,
                    [session](std::uint8_t* request) { return Deliver(session, request); });
  std::vector<KeySlot> keys = SlotsOf(message.keys);
  std::vector<KeySlot> attributes = SlotsOf(message.attributes);
  Answer answer(session->client.get(), message.xid);
  switch (message.kind) {
    case Kind::kGet: {
      if (attributes.size() != 1) return answer.End(sl::kStatusIllFormed);
      ValueOut value = exchange.GetAttribute(message.group, keys, attributes[0].attribute_id,
                                             attributes[0].data_type);
      std::uint32_t status = value.status;
      if (status == 0) answer.Row(0, {std::move(value)});
      return answer.End(status);
    }
    case Kind::kRow: {
      RowOut row = exchange.GetRow(message.command, message.group, keys, attributes);
      std::uint32_t status = row.status;
      if (status == 0) answer.Row(0, std::move(row.values));
      return answer.End(status);
    }
    case Kind::kWalk: {
      std::uint32_t status =
          exchange.Walk(message.group, keys, attributes, message.max_rows,
                        [&](RowOut&& row) { answer.Row(row.status, std::move(row.values)); });
      return answer.End(status);
    }
    case Kind::kSet: {
      std::vector<SetItemIn> items;
      for (const sl::wire::SetItemFrame& entry : message.items) {
        items.push_back({entry.group, entry.keys, entry.attribute, entry.raw});
      }
      return answer.End(exchange.Set(message.command, items));
    }
  }
  return answer.End(sl::kStatusIllegalCommand);
}

// Registers the session's groups on a fresh connection, asking for the binary link: dmisl's
// handle, or 0 on failure. A refusal is told on standard error unless `told` says it was
// already (a registration made again after dmisl came back is retried without end).
std::uint32_t Register(sl::wire::Client& client, const Session& session, std::uint32_t* status,
                       bool* told = nullptr) {
  json reply;
  std::string why;
  if (!client.Call({{"op", "register_ci"},
                    {"component", session.component_id},
                    {"groups", session.groups},
                    {"link", "binary"}},
                   &reply, &why, std::chrono::milliseconds(60000))) {
    ntorsa::log::ReportError("dmiapi: " + why);
    *status = sl::kStatusUnreachable;
    return 0;
  }
  *status = reply.value("status", sl::kStatusIllFormed);
  if (*status != 0 && !(told && *told)) {
    ntorsa::log::ReportError(
        "dmiapi: dmisl refused the instrumentation of component " +
            std::to_string(session.component_id) + ": " + reply.value("error", std::string()) +
            " (" + sl::FormatStatus(*status) + ")",
        {{"COMPONENT", std::to_string(session.component_id)}, {"STATUS", std::to_string(*status)}});
    if (told) *told = true;
  }
  return *status == 0 ? reply.value("ci_handle", 0u) : 0;
}

void Serve(Session* session) {
  for (;;) {
    sl::wire::FrameType type;
    std::string payload, why;
    auto wait = session->client->NextFrame(&type, &payload, std::chrono::milliseconds(-1), &why);
    if (wait != sl::wire::Client::Wait::kMessage) {
      // Unregistering closes the link on purpose; only a link lost while registered is news.
      bool ended = false;
      {
        std::lock_guard lock(session->mutex);
        ended = session->ended;
      }
      if (!why.empty() && !ended) ntorsa::log::ReportWarning("dmiapi: " + why);
      return;
    }
    if (type != sl::wire::FrameType::kExchange) continue;
    auto message = sl::wire::ParseExchange(payload, &why);
    if (!message) {
      // dmisl's frames are never malformed; if one is, the link cannot be trusted past it.
      ntorsa::log::ReportError("dmiapi: dmisl sent an exchange that cannot be read: " + why);
      return;
    }
    if (!RunExchange(session, *message)) return;
  }
}

void RunSession(Session* session) {
  {
    std::lock_guard lock(session->mutex);
    session->session_thread = std::this_thread::get_id();
  }
  for (;;) {
    Serve(session);
    // dmisl went away (restarted, say): the registration is made again with the next one, so
    // the instrumentation keeps serving without knowing.
    bool told = false;
    for (;;) {
      {
        std::unique_lock lock(session->mutex);
        session->ended_changed.wait_for(lock, kReconnectPause, [&] { return session->ended; });
        if (session->ended) return;
      }
      std::string why;
      auto client = sl::wire::Client::Connect(ntorsa::settings::StateDirectory(), {}, &why);
      if (!client) continue;
      std::uint32_t status = 0;
      std::uint32_t remote = Register(*client, *session, &status, &told);
      if (remote == 0) continue;
      std::lock_guard lock(session->mutex);
      if (session->ended) return;
      session->client = std::move(client);
      session->remote_handle = remote;
      break;
    }
  }
}

}  // namespace

std::uint32_t RegisterCiSession(std::uint32_t component_id,
                                const std::vector<std::uint32_t>& groups,
                                DmiRequestCallback request_callback, std::uint32_t* ci_handle) {
  if (request_callback == nullptr) return sl::kStatusIllegalHandle;
  auto session = std::make_unique<Session>();
  session->component_id = component_id;
  session->groups = groups;
  session->request_callback = request_callback;
  session->client = ConnectToServiceLayer();
  if (!session->client) return sl::kStatusUnreachable;
  std::uint32_t status = 0;
  session->remote_handle = Register(*session->client, *session, &status);
  if (status != 0) return status;
  static std::atomic<std::uint32_t> next_handle{1};
  session->ci_handle = next_handle.fetch_add(1, std::memory_order_relaxed);
  *ci_handle = session->ci_handle;

  Session* raw = session.release();  // lives until exit: the instrumentation may hold a request
  RegisterBlock(raw->buffers.request.data(), raw->buffers.request.size());
  RegisterBlock(raw->buffers.reply.data(), raw->buffers.reply.size());
  {
    Sessions& sessions = AllSessions();
    std::lock_guard lock(sessions.mutex);
    sessions.by_handle[raw->ci_handle] = raw;
    sessions.by_request[raw->buffers.request.data()] = raw;
  }
  std::thread(RunSession, raw).detach();
  return 0;
}

std::uint32_t UnregisterCiSession(std::uint32_t ci_handle) {
  Session* session = nullptr;
  {
    Sessions& sessions = AllSessions();
    std::lock_guard lock(sessions.mutex);
    auto found = sessions.by_handle.find(ci_handle);
    if (found == sessions.by_handle.end()) return sl::kStatusIllegalHandle;
    session = found->second;
    sessions.by_handle.erase(found);
  }
  std::uint32_t remote = 0;
  {
    std::lock_guard lock(session->mutex);
    session->ended = true;
    remote = session->remote_handle;
  }
  json reply;
  std::uint32_t status = CallServiceLayer({{"op", "unregister_ci"}, {"ci_handle", remote}}, &reply,
                                          /*may_start=*/false);
  std::lock_guard lock(session->mutex);
  // Closing our side ends the session thread; dmisl drops the registration with it anyway.
  if (session->client) ::shutdown(session->client->fd(), SHUT_RDWR);
  session->ended_changed.notify_all();
  session->replied.Wake();
  return status;
}

}  // namespace dmiapi
