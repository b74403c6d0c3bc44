// A client's connection to dmisl: the greeting checked, then requests answered by id. Lines
// that carry no id (pushed events, instrumentation exchanges) are handed back separately.
// Not thread-safe: one user at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "servicelayer/wire/socket.h"

namespace sl::wire {

class Client {
 public:
  struct Options {
    // Start dmisl (the executable at this path) when nothing answers; empty: never.
    std::filesystem::path autostart_program;
    // How long to wait for a started daemon's socket.
    std::chrono::milliseconds autostart_wait{10000};
  };

  // Connects to the dmisl of the state directory. On failure null, and `why` says why in
  // one line.
  static std::unique_ptr<Client> Connect(const std::filesystem::path& state_directory,
                                         const Options& options, std::string* why);
  ~Client();

  // Sends `request` with a fresh "id" and waits for the reply with that id (at most
  // `timeout`; negative: without limit). Lines without an id that come meanwhile are queued
  // for Next. False, with `why`, when the connection fails or the time runs out.
  bool Call(nlohmann::json request, nlohmann::json* reply, std::string* why,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Like Call, for a reply that comes in parts: every line with the request's id goes to
  // `part` as it arrives; a part that says "more": true is followed by further ones. Stops at
  // the last part, or early when `part` returns false (the rest is then read and dropped by
  // later calls). False, with `why`, when the connection fails or the time runs out.
  bool CallInParts(nlohmann::json request, const std::function<bool(nlohmann::json& part)>& part,
                   std::string* why,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  // The same, with the bytes that a part's line announced ("bytes": N) beside it (empty when
  // it announced none).
  using PartWithBytes = std::function<bool(nlohmann::json& part, std::string_view bytes)>;
  bool CallInParts(nlohmann::json request, const PartWithBytes& part, std::string* why,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  // Requests in a pipeline: Post sends one with a fresh id and answers that id (0 when the
  // connection fails, with `why`); ReadParts then takes its reply parts as CallInParts does.
  // Read them in the order posted; parts of a posted request that come while an earlier one is
  // read are kept for it. Forget drops a posted request whose parts are no longer wanted.
  std::int64_t Post(nlohmann::json request, std::string* why);
  // The same for a request written as its JSON members, without the braces and the id
  // (`"op":"get","group":5`): the hot requests are written straight, not built as documents.
  std::int64_t PostMembers(std::string_view members, std::string* why);
  bool ReadParts(std::int64_t id, const PartWithBytes& part, std::string* why,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
  void Forget(std::int64_t id);

  // The next line without an id (queued first), at most `timeout`.
  enum class Wait { kMessage, kTimeout, kClosed };
  Wait Next(nlohmann::json* message, std::chrono::milliseconds timeout, std::string* why);

  // The next line whatever it is (queued ones first), at most `timeout`.
  Wait Receive(nlohmann::json* message, std::chrono::milliseconds timeout, std::string* why);

  // A line without an id queued by Call, without reading the socket; false when none is.
  bool TakeQueued(nlohmann::json* message);

  // Sends one line as it is.
  bool Send(const nlohmann::json& message, std::string* why);

  // Once a registration asked for the binary link (frames.h): the next frame, at most
  // `timeout`; kClosed, with `why`, also for bytes that are not a frame.
  Wait NextFrame(FrameType* type, std::string* payload, std::chrono::milliseconds timeout,
                 std::string* why);
  // Sends bytes as they are: whole frames.
  bool SendBytes(std::string_view bytes, std::string* why);

  int fd() const { return fd_.get(); }

 private:
  explicit Client(Fd fd);
  bool ReadMessage(nlohmann::json* message, std::chrono::milliseconds timeout, std::string* why,
                   bool* timed_out);

  Fd fd_;
  LineReader reader_;
  std::int64_t next_id_ = 1;
  std::deque<std::string> pending_;  // lines without an id, oldest first
  std::string bytes_;                // what the last line read announced after it
  // Posted requests not yet read, and the parts (line, bytes) that came for them early.
  std::map<std::int64_t, std::deque<std::pair<std::string, std::string>>> posted_;
};

// Why a greeting from the socket at `socket` is not that of a dmisl this client speaks with
// (a refusal, another protocol); empty when it is.
std::string GreetingRefusal(const nlohmann::json& greeting, const std::string& socket);

// Starts `program` detached from this process (its own session, standard input and output
// on /dev/null, standard error appended to <state>/dmisl.log), with NTORSA_STATE_DIR set to
// `state_directory`. False, with `why`, when it
// cannot be started.
bool StartDetached(const std::filesystem::path& program,
                   const std::filesystem::path& state_directory, std::string* why);

}  // namespace sl::wire
