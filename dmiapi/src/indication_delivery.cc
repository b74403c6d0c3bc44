#include "dmiapi/src/indication_delivery.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dmiapi/src/connection.h"
#include "dmiapi/src/indication_spool.h"
#include "logging/log.h"
#include "servicelayer/wire/blocks.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/client.h"
#include "servicelayer/wire/socket.h"
#include "servicelayer/wire/status.h"
#include "settings/state_directory.h"

namespace dmiapi {
namespace {

using nlohmann::json;

// How many indications the spool keeps at most before the oldest are dropped.
constexpr std::size_t kDefaultSpoolLimit = 10000;
constexpr std::chrono::milliseconds kReconnectPause(200);
constexpr std::chrono::microseconds kGatherPause(200);
// How long indications dmisl could not store (its disk full, say) wait before they are sent
// again: doubled at each refusal up to the longest, back to the first once one is stored.
constexpr std::chrono::milliseconds kFirstStoreRetry(1000);
constexpr std::chrono::milliseconds kLongestStoreRetry(30000);
// How long the process's end waits for dmisl to take the count of what it lost.
constexpr std::chrono::milliseconds kLastWordWait(2000);

std::size_t SpoolLimit() {
  const char* value = std::getenv("NTORSA_INDICATION_SPOOL_MAX");
  if (value == nullptr) return kDefaultSpoolLimit;
  char* end = nullptr;
  unsigned long long limit = std::strtoull(value, &end, 10);
  return end != value && *end == '\0' && limit > 0 ? static_cast<std::size_t>(limit)
                                                   : kDefaultSpoolLimit;
}

// A name no other process gives an indication: a random token per process and a count.
std::string ProcessToken() {
  std::random_device random;
  std::uint64_t token = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(token));
  return text;
}

struct Pending {
  std::uint64_t number = 0;  // the request id on the wire
  SpooledIndication indication;
  std::function<void()> release;  // empty for one left by an earlier process
  bool spooled = false;
  bool sent = false;   // on the current connection
  bool again = false;  // dmisl could not store it once: sent again, it lets dmisl store again
};

bool PlainOrigin(const std::string& origin) {
  return origin.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// The request for one indication, written out directly: this is the hot path of a poll in
// which hundreds of disks predict, and the line's shape is fixed. Our origins are hexadecimal
// digits, a dash and a count; one read from the spool that is anything else goes the slow way.
void AppendRequestLine(const Pending& item, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (!PlainOrigin(item.indication.origin)) {
    json request = {{"op", "indicate"},
                    {"id", item.number},
                    {"origin", item.indication.origin},
                    {"raw", sl::wire::ToHex(item.indication.raw)}};
    if (item.again) request["again"] = true;
    *out += request.dump(-1, ' ', false, json::error_handler_t::replace);
    out->push_back('\n');
    return;
  }
  *out += R"({"op":"indicate","id":)";
  *out += std::to_string(item.number);
  *out += R"(,"origin":")";
  *out += item.indication.origin;
  *out += R"(","raw":")";
  std::size_t at = out->size();
  out->resize(at + 2 * item.indication.raw.size());
  for (std::uint8_t byte : item.indication.raw) {
    (*out)[at++] = kDigits[byte >> 4];
    (*out)[at++] = kDigits[byte & 15];
  }
  *out += item.again ? "\",\"again\":true}\n" : "\"}\n";
}

// Tells dmisl each of `losses` (lost requests without op and id) and answers those it did
// not answer. Plain calls only: at exit the wire's client cannot be used, the waits it notes
// live in this thread's storage, which is gone by then.
json TellAtExit(const json& losses, std::string* why) {
  int error = 0;
  sl::wire::Fd fd =
      sl::wire::ConnectUnix(sl::wire::SocketPath(ntorsa::settings::StateDirectory()), &error);
  if (!fd.valid()) {
    *why = std::string("cannot connect to dmisl: ") + std::strerror(error);
    return losses;
  }
  std::string lines;
  std::map<std::uint64_t, const json*> waiting;
  std::uint64_t number = 1;
  for (const json& entry : losses) {
    json request = entry;
    request["op"] = "lost";
    request["id"] = number;
    waiting[number++] = &entry;
    lines += request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
  if (!sl::wire::WriteAll(fd.get(), lines)) {
    *why = std::string("cannot write to dmisl: ") + std::strerror(errno);
    return losses;
  }
  auto deadline = std::chrono::steady_clock::now() + kLastWordWait;
  std::string input;
  *why = "dmisl did not answer in time";
  while (!waiting.empty()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready = {fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got <= 0) {
      *why = "dmisl closed the connection";
      break;
    }
    input.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      json reply = json::parse(std::string_view(input).substr(0, end), nullptr, false);
      if (reply.is_object() && reply.contains("id") && reply["id"].is_number_unsigned()) {
        waiting.erase(reply["id"].get<std::uint64_t>());
      }
    }
  }
  json left = json::array();
  for (const auto& [id, entry] : waiting) left.push_back(*entry);
  return left;
}

class Delivery;
Delivery& TheDelivery();

class Delivery {
 public:
  std::uint32_t Take(std::span<const std::uint8_t> raw, std::function<void()> release) {
    std::vector<std::function<void()>> dropped;
    std::uint32_t status = 0;
    {
      std::lock_guard lock(mutex_);
      StartLocked(/*connect_now=*/false);
      Pending item;
      item.number = next_number_++;
      item.indication.origin = token_ + "-" + std::to_string(item.number);
      item.indication.raw.assign(raw.begin(), raw.end());
      item.release = std::move(release);
      if (!connected_ || SpooledCountLocked() > 0) {
        status = SpoolLocked(&item, &dropped);
      } else if (store_refused_) {
        DropHeldBeyondLimitLocked(&dropped);
      }
      if (status == 0) {
        queue_.push_back(std::move(item));
      } else {
        // Its caller releases the block: the event is gone for good.
        CountLostLocked(item.indication, "indications are not taken: " + refusal_);
      }
    }
    for (auto& release_dropped : dropped) PostCompletion(std::move(release_dropped));
    if (status == 0) Wake();
    return status;
  }

  // From DmiInvoke: the first call also connects before it returns, so that the service's
  // first poll finds the connection there (the registration that follows needs dmisl anyway).
  void Start() {
    std::lock_guard lock(mutex_);
    StartLocked(/*connect_now=*/true);
  }

  // The process ends: what is neither spooled nor on the wire would end with it. It goes to
  // the spool while that can still take it; what it cannot is lost, counted and said, and
  // dmisl is told on a connection of its own (the delivery thread may be writing on its one).
  void AtExit() {
    json untold = json::array();
    {
      std::lock_guard lock(mutex_);
      auto unsent = [](const Pending& item) { return !item.spooled && !item.sent; };
      if (std::any_of(queue_.begin(), queue_.end(), unsent)) {
        std::string why;
        if (!spool_ || !RewriteLocked(&why)) {
          for (auto it = queue_.begin(); it != queue_.end();) {
            if (!unsent(*it)) {
              ++it;
              continue;
            }
            CountLostLocked(it->indication,
                            "the process ends with indications neither delivered nor spooled");
            it = queue_.erase(it);
          }
        }
      }
      EndLossEpisodeLocked("the process ends");
      untold = carried_;
      if (lost_told_ != lost_total_) untold.push_back(LostRequestLocked());
    }
    if (untold.empty()) return;
    std::string why;
    json left = TellAtExit(untold, &why);
    std::lock_guard lock(mutex_);
    if (left.empty()) {
      if (!carried_.empty()) spool_->ForgetLosses();
      return;
    }
    std::string saved;
    if (spool_ && spool_->SaveLosses(left.dump(), &saved)) {
      ntorsa::log::ReportWarning("dmiapi: dmisl was not told the indications lost (" + why +
                                 "); the next process that starts delivery tells it");
    } else {
      ntorsa::log::ReportError("dmiapi: dmisl was not told the indications lost (" + why +
                               "), nor can they be kept for later: " +
                               (spool_ ? saved : std::string("there is no spool")));
    }
  }

 private:
  // The first caller opens the spool, queues what it holds, and starts the thread, which
  // connects unless `connect_now` has done so already.
  void StartLocked(bool connect_now) {
    if (started_) return;
    started_ = true;
    token_ = ProcessToken();
    limit_ = SpoolLimit();
    wake_ = sl::wire::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    std::string why;
    std::vector<SpooledIndication> left;
    const std::filesystem::path& state = ntorsa::settings::StateDirectory();
    spool_ = IndicationSpool::Open(state / "indications.spool", &left, &why);
    if (!spool_) ntorsa::log::ReportError("dmiapi: " + why);
    if (spool_) {
      json carried = json::parse(spool_->LoadLosses(), nullptr, false);
      if (carried.is_array()) carried_ = std::move(carried);
    }
    if (!left.empty()) {
      ntorsa::log::ReportNotice("dmiapi: " + std::to_string(left.size()) +
                                    " indications wait in the spool from an earlier run",
                                {{"SPOOLED", std::to_string(left.size())}});
    }
    for (SpooledIndication& indication : left) {
      Pending item;
      item.number = next_number_++;
      item.indication = std::move(indication);
      item.spooled = true;
      queue_.push_back(std::move(item));
    }
    std::atexit([] { TheDelivery().AtExit(); });
    if (connect_now) {
      // Before the thread exists, client_ is still this thread's to set.
      client_ = sl::wire::Client::Connect(state, {}, &why);
      connected_ = client_ != nullptr;
    }
    std::thread([this] { Run(); }).detach();
  }

  std::size_t SpooledCountLocked() const {
    std::size_t count = 0;
    for (const Pending& item : queue_) count += item.spooled ? 1 : 0;
    return count;
  }

  // Makes `item` durable in the spool behind everything spooled before it; at the limit the
  // oldest spooled ones are dropped (their blocks released into `dropped`) and counted.
  std::uint32_t SpoolLocked(Pending* item, std::vector<std::function<void()>>* dropped) {
    if (!spool_) {
      refusal_ = "dmisl cannot be reached and there is no spool";
      return sl::kStatusDatabaseError;
    }
    if (SpooledCountLocked() >= limit_) {
      while (SpooledCountLocked() >= limit_) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (!it->spooled) continue;
          DropLocked(it, dropped,
                     "the indication spool is full (" + std::to_string(limit_) +
                         "): the oldest are dropped");
          break;
        }
      }
      if (!RewriteLocked(&refusal_)) return sl::kStatusDatabaseError;
    }
    if (!spool_->Append(item->indication, &refusal_)) return sl::kStatusDatabaseError;
    item->spooled = true;
    return 0;
  }

  // While dmisl cannot store them, indications wait in memory: at the spool's limit the
  // oldest are dropped, their blocks released, and counted.
  void DropHeldBeyondLimitLocked(std::vector<std::function<void()>>* dropped) {
    while (queue_.size() >= limit_) {
      if (queue_.front().spooled) spool_dirty_ = true;
      DropLocked(queue_.begin(), dropped,
                 std::to_string(limit_) +
                     " indications wait for dmisl to store them: the oldest are dropped");
    }
  }

  // An indication given up for good: its block released, and counted as lost.
  void DropLocked(std::deque<Pending>::iterator it, std::vector<std::function<void()>>* dropped,
                  const std::string& why) {
    if (it->release) dropped->push_back(std::move(it->release));
    CountLostLocked(it->indication, why);
    queue_.erase(it);
  }

  // Every indication lost is counted once, by its component, and told to dmisl (the totals
  // of this process, so telling them again after a reconnection counts nothing twice). The
  // log says when losing begins (and why, when the reason changes) and, once dmisl stores
  // again or the process ends, how many were lost meanwhile: a line per episode, not per
  // indication.
  void CountLostLocked(const SpooledIndication& indication, const std::string& why) {
    std::uint32_t component =
        sl::wire::ReadWord(indication.raw, sl::blocks::indication::kComponentId).value_or(0);
    ++lost_[component];
    ++lost_total_;
    ++lost_in_episode_;
    if (why != episode_reason_) {
      episode_reason_ = why;
      ntorsa::log::ReportError("dmiapi: " + why + "; lost indications are counted (" +
                                   std::to_string(lost_total_) + " in this run so far)",
                               {{"LOST", std::to_string(lost_total_)}});
    }
  }

  // The end of an episode of losses: how many it lost, in one line.
  void EndLossEpisodeLocked(const char* how) {
    if (lost_in_episode_ == 0) return;
    ntorsa::log::ReportError(
        "dmiapi: " + std::to_string(lost_in_episode_) +
            " indications were lost, never stored as events; " + how + " (" +
            std::to_string(lost_total_) + " lost in this run)",
        {{"LOST", std::to_string(lost_in_episode_)}, {"LOST_TOTAL", std::to_string(lost_total_)}});
    lost_in_episode_ = 0;
    episode_reason_.clear();
  }

  // The request that tells dmisl this process's losses so far, by component.
  json LostRequestLocked() {
    json counts = json::array();
    for (const auto& [component, count] : lost_) {
      counts.push_back({{"component", component}, {"indications", count}});
    }
    lost_told_ = lost_total_;
    return {{"sender", token_}, {"lost", std::move(counts)}};
  }

  // A lost request on the wire: this process's losses, or those an earlier one carried.
  std::uint64_t AppendLostLineLocked(json losses, std::string* out) {
    std::uint64_t number = next_number_++;
    losses["op"] = "lost";
    losses["id"] = number;
    *out += losses.dump(-1, ' ', false, json::error_handler_t::replace);
    out->push_back('\n');
    return number;
  }

  // The spool made to hold every queued indication in order (all of them spooled after).
  bool RewriteLocked(std::string* why) {
    std::vector<SpooledIndication> all;
    for (const Pending& item : queue_) all.push_back(item.indication);
    if (!spool_->Rewrite(all, why)) return false;
    for (Pending& item : queue_) item.spooled = true;
    return true;
  }

  // One write of the eventfd per round of the delivery thread, not one per indication: a
  // poll in which hundreds of disks predict then costs its thread a few system calls.
  void Wake() {
    if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  // ------------------------------------------------------------ the delivery thread

  void Run() {
    for (;;) {
      // Cleared before the queue is looked at, so an indication queued after this round's
      // look wakes the next one.
      wake_pending_.exchange(false, std::memory_order_acq_rel);
      if (!client_) Connect();
      int timeout = client_ ? -1 : static_cast<int>(kReconnectPause.count());
      if (client_) {
        auto wait = UntilRetry();
        if (wait.count() > 0) {
          timeout = static_cast<int>(wait.count());
        } else if (!SendUnsent()) {
          Lost("sending to dmisl failed");
        }
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {client_ ? client_->fd() : -1, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        while (::read(wake_.get(), &count, sizeof count) > 0) {
        }
        // A poll hands indications tens of microseconds apart: waiting a moment sends them
        // in one write, and spares the poll thread a wake-up of this thread for each.
        std::this_thread::sleep_for(kGatherPause);
      }
      if (client_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) ReadAnswers();
    }
  }

  void Connect() {
    std::string why;
    auto client = sl::wire::Client::Connect(ntorsa::settings::StateDirectory(), {}, &why);
    std::lock_guard lock(mutex_);
    if (!client) {
      // Said once there is something to wait: the library's caller reports its own failures.
      if (!reported_unreachable_ && !queue_.empty()) {
        ntorsa::log::ReportWarning("dmiapi: " + why + "; indications wait in the spool");
        reported_unreachable_ = true;
      }
      return;
    }
    client_ = std::move(client);
    connected_ = true;
    reported_unreachable_ = false;
    lost_told_ = 0;  // a new dmisl may not know them: the totals go again
    carried_sent_ = false;
    carried_waiting_.clear();
    input_.clear();
    for (Pending& item : queue_) item.sent = false;
  }

  // How long indications dmisl could not store still wait before they are sent again (and
  // every one taken since with them, in order); zero when nothing holds them back.
  std::chrono::milliseconds UntilRetry() {
    std::lock_guard lock(mutex_);
    if (!store_refused_) return std::chrono::milliseconds(0);
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  // Writes every queued indication not yet on this connection, oldest first.
  bool SendUnsent() {
    std::string lines;
    {
      std::lock_guard lock(mutex_);
      for (Pending& item : queue_) {
        if (item.sent) continue;
        item.sent = true;
        AppendRequestLine(item, &lines);
      }
      if (lost_told_ != lost_total_) AppendLostLineLocked(LostRequestLocked(), &lines);
      if (!carried_sent_) {
        carried_sent_ = true;
        for (const json& losses : carried_) {
          carried_waiting_.insert(AppendLostLineLocked(losses, &lines));
        }
      }
    }
    return lines.empty() || sl::wire::WriteAll(client_->fd(), lines);
  }

  void ReadAnswers() {
    char chunk[65536];
    ssize_t got = ::read(client_->fd(), chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) return Lost("dmisl closed the connection");
    input_.append(chunk, static_cast<std::size_t>(got));
    // Parsed before the lock is taken: a poll's DmiIndicate calls wait for it meanwhile.
    std::vector<json> answers;
    std::size_t start = 0;
    for (std::size_t end; (end = input_.find('\n', start)) != std::string::npos; start = end + 1) {
      json answer =
          json::parse(std::string_view(input_).substr(start, end - start), nullptr, false);
      if (answer.is_object()) answers.push_back(std::move(answer));
    }
    input_.erase(0, start);
    std::vector<std::function<void()>> released;
    {
      std::lock_guard lock(mutex_);
      for (const json& answer : answers) AnsweredLocked(answer, &released);
      if (SpooledCountLocked() == 0 && spool_dirty_) {
        std::string why;
        if (spool_->Clear(&why)) {
          spool_dirty_ = false;
        } else {
          ntorsa::log::ReportWarning("dmiapi: " + why);
        }
      }
    }
    for (auto& release : released) PostCompletion(std::move(release));
  }

  void AnsweredLocked(const json& answer, std::vector<std::function<void()>>* released) {
    auto id = answer.find("id");
    if (id == answer.end() || !id->is_number_unsigned()) return;
    std::uint64_t number = id->get<std::uint64_t>();
    // Whatever dmisl answered, earlier processes' losses were told (or cannot be counted).
    if (carried_waiting_.erase(number) > 0) {
      if (carried_waiting_.empty()) {
        carried_ = json::array();
        spool_->ForgetLosses();
      }
      return;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->number != number) continue;
      std::uint32_t status = answer.value("status", sl::kStatusIllFormed);
      if (status == sl::kStatusDatabaseError) return HoldLocked(&*it, answer);
      if (status == 0 && store_refused_) Resumed();
      if (status == 0) EndLossEpisodeLocked("dmisl stores indications again");
      if (it->spooled) spool_dirty_ = true;
      if (status != 0) {
        // dmisl logs it too; it will not take this block however often it is sent.
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", status);
        DropLocked(it, released,
                   std::string("dmisl refuses indications (status ") + code +
                       "): " + answer.value("error", std::string()));
        return;
      }
      if (it->release) released->push_back(std::move(it->release));
      queue_.erase(it);
      return;
    }
  }

  // dmisl could not store it (its disk is full, say): it stays here, block and all, and goes
  // again with whatever else waits once the pause is over. Said once until dmisl stores again.
  void HoldLocked(Pending* item, const json& answer) {
    item->sent = false;
    item->again = true;
    auto now = std::chrono::steady_clock::now();
    if (store_refused_ && now < retry_at_) return;  // one of the round already held back
    if (!store_refused_) {
      ntorsa::log::ReportError("dmiapi: dmisl could not store an indication (" +
                                   answer.value("error", std::string()) +
                                   "); indications wait here and are sent again until it can",
                               {{"STATUS", std::to_string(sl::kStatusDatabaseError)}});
    }
    store_refused_ = true;
    retry_at_ = now + retry_pause_;
    retry_pause_ = std::min(retry_pause_ * 2, kLongestStoreRetry);
  }

  void Resumed() {
    store_refused_ = false;
    retry_pause_ = kFirstStoreRetry;
    ntorsa::log::ReportNotice("dmiapi: dmisl stores indications again; those held back follow");
  }

  // The connection broke: whatever it had not answered is made durable here and sent again.
  void Lost(const char* why) {
    std::lock_guard lock(mutex_);
    ntorsa::log::ReportWarning(std::string("dmiapi: ") + why +
                               "; unanswered indications go to the spool");
    client_.reset();
    connected_ = false;
    bool all_spooled = true;
    for (Pending& item : queue_) {
      item.sent = false;
      all_spooled = all_spooled && item.spooled;
    }
    std::string problem;
    if (!all_spooled && (!spool_ || !RewriteLocked(&problem))) {
      ntorsa::log::ReportError("dmiapi: " + (spool_ ? problem : std::string("there is no spool")) +
                               "; they are kept in memory only");
    }
    spool_dirty_ = true;
  }

  std::mutex mutex_;
  // Guarded by mutex_:
  bool started_ = false;
  bool connected_ = false;
  bool reported_unreachable_ = false;
  bool spool_dirty_ = false;    // the spool file may hold records already delivered
  bool store_refused_ = false;  // dmisl could not store one: sending waits for retry_at_
  std::chrono::steady_clock::time_point retry_at_;
  std::chrono::milliseconds retry_pause_ = kFirstStoreRetry;
  std::string token_;
  std::size_t limit_ = kDefaultSpoolLimit;
  std::uint64_t next_number_ = 1;
  // Indications lost for good in this run, by component, and how many of them dmisl was
  // told on the current connection; the episode under way (see CountLostLocked).
  std::map<std::uint32_t, std::uint64_t> lost_;
  std::uint64_t lost_total_ = 0;
  std::uint64_t lost_told_ = 0;
  std::uint64_t lost_in_episode_ = 0;
  std::string episode_reason_;
  std::string refusal_;  // why the last indication could not be spooled
  // What earlier processes lost and could not tell dmisl (requests without op and id), from
  // the file beside the spool; whether they went on this connection, and the ids unanswered.
  json carried_ = json::array();
  bool carried_sent_ = false;
  std::set<std::uint64_t> carried_waiting_;
  std::deque<Pending> queue_;  // oldest first
  std::unique_ptr<IndicationSpool> spool_;
  sl::wire::Fd wake_;  // written by any thread, read by the delivery thread
  // Set by the taker that writes wake_, cleared by the delivery thread as a round begins.
  std::atomic<bool> wake_pending_{false};
  // The delivery thread's alone:
  std::unique_ptr<sl::wire::Client> client_;
  std::string input_;
};

Delivery& TheDelivery() {
  static Delivery* delivery = new Delivery;  // its thread runs until exit
  return *delivery;
}

}  // namespace

std::uint32_t DeliverIndication(std::span<const std::uint8_t> raw, std::function<void()> release) {
  return TheDelivery().Take(raw, std::move(release));
}

void StartIndicationDelivery() {
  // Connected from the first DmiInvoke on: an indication that found no connection yet would
  // go through the spool, one sync each.
  TheDelivery().Start();
}

}  // namespace dmiapi
