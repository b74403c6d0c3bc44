/*
 * Speaks to dmisl over a Unix socket: Connect checks the directory, starts the daemon if asked and
 * accepts its greeting before a Client is handed out. Requests carry an id and go out as JSON
 * lines; ReadParts collects the replies to one id. What arrives meanwhile is sorted: parts for
 * other posted requests go to `posted_`, messages without an integer id to `pending_`, which Next,
 * Receive and TakeQueued serve first. All input passes through one `reader_`, and `bytes_` holds
 * the raw bytes of the latest message only.
 */
#include "servicelayer/wire/client.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "settings/state_directory.h"
#include "settings/state_file.h"

extern char** environ;

namespace sl::wire {

using nlohmann::json;

Client::Client(Fd fd) : fd_(std::move(fd)) {}
Client::~Client() = default;

namespace {

// How to start the dmisl of `state_directory`, which instance that is, and where root's is for
// a user who might be looking for it.
std::string StartAdvice(const std::filesystem::path& state_directory) {
  namespace settings = ntorsa::settings;
  const std::filesystem::path system = settings::SystemStateDirectory();
  if (state_directory == system) {
    return "; start it with `systemctl start ntorsa-dmisl` (the system instance)";
  }
  std::string advice = "; start it with `dmisl --daemon` (";
  advice += std::string(settings::InstanceKind(state_directory)) == "setting"
                ? "the instance of NTORSA_STATE_DIR"
                : "this user's own instance";
  std::error_code error;
  // With the error_code overload an unreadable path counts as no directory instead of throwing.
  // Root gets no such advice, being able to use that instance already.
  if (std::filesystem::is_directory(system, error) && ::geteuid() != 0) {
    advice += "; the system instance " + system.string() + " is root's: run this as root";
    struct stat status {};
    if (::stat(system.c_str(), &status) == 0 && status.st_gid != 0) {
      // A group without a name entry is given by number. The name is copied at once because
      // getgrgid returns storage that later calls reuse.
      const group* shared = ::getgrgid(status.st_gid);
      advice += " or as a member of group " +
                (shared != nullptr ? std::string(shared->gr_name) : std::to_string(status.st_gid));
    }
  }
  return advice + ")";
}

}  // namespace

// Returns nullptr with the reason in `why`, which must not be null. The directory is judged before
// the socket is touched.
std::unique_ptr<Client> Client::Connect(const std::filesystem::path& state_directory,
                                        const Options& options, std::string* why) {
  // The one state-directory rule: a socket in a directory another user controls could be
  // anyone's. A directory not made yet has no dmisl either: that is said below, as for a
  // missing socket, with the advice that fits.
  std::error_code exists_error;
  // If existence cannot be determined, the directory does not count as missing, so the ownership
  // check still decides.
  const bool missing = !std::filesystem::exists(state_directory, exists_error) && !exists_error;
  // Root's system instance, shared with a group this process is in, is the one exception.
  if (std::string problem = missing || ntorsa::settings::SharedWithThisProcess(state_directory)
                                ? ""
                                : ntorsa::settings::StateDirectoryProblem(state_directory);
      !problem.empty()) {
    // This process's own directory was refused for a reason of its own (no home at all, say):
    // give that, as every other program does.
    const std::string& refusal = ntorsa::settings::StateDirectoryRefusal();
    *why = state_directory == ntorsa::settings::StateDirectory() && !refusal.empty()
               ? refusal
               : std::move(problem);
    return nullptr;
  }
  std::filesystem::path socket = SocketPath(state_directory);
  int error = 0;
  Fd fd = ConnectUnix(socket, &error);
  // Only these two errors mean that nobody is listening: no socket file, or one left without a
  // listener. Starting a daemon would not help with others, such as a denied permission.
  if (!fd.valid() && !options.autostart_program.empty() &&
      (error == ENOENT || error == ECONNREFUSED)) {
    if (!StartDetached(options.autostart_program, state_directory, why)) return nullptr;
    // StartDetached returns before the daemon listens, so the connection is retried every 10 ms
    // until the wait is over; the last attempt's error is the one reported.
    auto deadline = std::chrono::steady_clock::now() + options.autostart_wait;
    while (!fd.valid() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fd = ConnectUnix(socket, &error);
    }
  }
  if (!fd.valid()) {
    *why = "cannot connect to dmisl at " + socket.string() + ": " + std::strerror(error);
    if (options.autostart_program.empty()) *why += StartAdvice(state_directory);
    return nullptr;
  }
  std::unique_ptr<Client> client(new Client(std::move(fd)));
  json greeting;
  bool timed_out = false;
  // The greeting is the first message on a connection and must be taken off here, or the first
  // call would read it as an unsolicited message.
  if (!client->ReadMessage(&greeting, std::chrono::milliseconds(10000), why, &timed_out)) {
    if (timed_out) *why = "dmisl at " + socket.string() + " sent no greeting";
    return nullptr;
  }
  if (std::string refusal = GreetingRefusal(greeting, socket.string()); !refusal.empty()) {
    *why = std::move(refusal);
    return nullptr;
  }
  return client;
}

// An empty result means the greeting is acceptable. An error is looked for first, so that a
// refusal is reported in the daemon's words and not as a missing protocol.
std::string GreetingRefusal(const json& greeting, const std::string& socket) {
  if (auto error = greeting.find("error"); error != greeting.end()) {
    return "dmisl refused the connection: " +
           (error->is_string() ? error->get<std::string>()
                               : error->dump(-1, ' ', false, json::error_handler_t::replace));
  }
  auto protocol = greeting.find("protocol");
  // The type is tested as well as the value because json compares 2.0 equal to 2.
  if (protocol == greeting.end() || !protocol->is_number_integer() ||
      *protocol != kProtocolVersion) {
    return "dmisl at " + socket + " speaks protocol " +
           (protocol == greeting.end()
                ? std::string("(none)")
                : protocol->dump(-1, ' ', false, json::error_handler_t::replace)) +
           ", not " + std::to_string(kProtocolVersion);
  }
  return {};
}

// Reads one line and the raw bytes it announces. The timeout applies to the line and then afresh
// to the bytes. `timed_out` lets callers tell a quiet daemon from a broken connection, since both
// return false. Each call replaces `bytes_`, so a view of it lasts only until the next read.
bool Client::ReadMessage(json* message, std::chrono::milliseconds timeout, std::string* why,
                         bool* timed_out) {
  *timed_out = false;
  std::string line;
  switch (reader_.Read(fd_.get(), &line, timeout)) {
    case LineReader::Outcome::kLine:
      break;
    case LineReader::Outcome::kTimeout:
      *timed_out = true;
      *why = "dmisl did not answer in time";
      return false;
    case LineReader::Outcome::kClosed:
      *why = "dmisl closed the connection";
      return false;
    case LineReader::Outcome::kTooLong:
      *why = "dmisl sent a message that is too long";
      return false;
    case LineReader::Outcome::kError:
      *why = std::string("reading from dmisl failed: ") + std::strerror(errno);
      return false;
  }
  *message = json::parse(line, nullptr, false);
  // Parsing is told not to throw, so malformed text arrives here as a discarded value.
  if (message->is_discarded() || !message->is_object()) {
    *why = "dmisl sent a message that is not a JSON object";
    return false;
  }
  // Bytes announced by the line are read with it, whoever takes the line, so the next line
  // is found where it starts.
  bytes_.clear();
  auto announced = message->find("bytes");
  if (announced == message->end()) return true;
  // The size is checked before anything is read for it; a negative number such as -1 is not
  // unsigned and is refused too.
  if (!announced->is_number_unsigned() || announced->get<std::uint64_t>() > kMaxLineBytes) {
    *why = "dmisl announced bytes that cannot follow a line";
    return false;
  }
  switch (reader_.ReadBytes(fd_.get(), announced->get<std::size_t>(), &bytes_, timeout)) {
    case LineReader::Outcome::kLine:
      return true;
    case LineReader::Outcome::kTimeout:
      *timed_out = true;
      *why = "dmisl did not answer in time";
      return false;
    case LineReader::Outcome::kError:
      *why = std::string("reading from dmisl failed: ") + std::strerror(errno);
      return false;
    default:
      *why = "dmisl closed the connection";
      return false;
  }
}

// Reads a frame from the same buffered reader as the lines. For a frame that is too long the
// reader has already described it in `why`, and that text is extended; read errors count as
// closed.
Client::Wait Client::NextFrame(FrameType* type, std::string* payload,
                               std::chrono::milliseconds timeout, std::string* why) {
  switch (reader_.ReadFrame(fd_.get(), type, payload, timeout, why)) {
    case LineReader::Outcome::kLine:
      return Wait::kMessage;
    case LineReader::Outcome::kTimeout:
      return Wait::kTimeout;
    case LineReader::Outcome::kTooLong:
      *why = "dmisl sent " + *why;
      return Wait::kClosed;
    default:
      *why = "dmisl closed the connection";
      return Wait::kClosed;
  }
}

bool Client::SendBytes(std::string_view bytes, std::string* why) {
  if (WriteAll(fd_.get(), bytes)) return true;
  *why = std::string("cannot write to dmisl: ") + std::strerror(errno);
  return false;
}

bool Client::Send(const json& message, std::string* why) {
  // Invalid UTF-8 is replaced instead of throwing. Compact output escapes newlines within strings,
  // so the one added below is the only one and ends the message.
  std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  if (!WriteAll(fd_.get(), line)) {
    *why = std::string("writing to dmisl failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// If the reply comes in several parts, each overwrites the one before and the last remains;
// CallInParts is for callers who need them all.
bool Client::Call(json request, json* reply, std::string* why, std::chrono::milliseconds timeout) {
  return CallInParts(
      std::move(request),
      [reply](json& part) {
        *reply = std::move(part);
        return true;
      },
      why, timeout);
}

bool Client::CallInParts(json request, const std::function<bool(json& part)>& part,
                         std::string* why, std::chrono::milliseconds timeout) {
  return CallInParts(
      std::move(request), [&part](json& message, std::string_view) { return part(message); }, why,
      timeout);
}

bool Client::CallInParts(json request, const PartWithBytes& part, std::string* why,
                         std::chrono::milliseconds timeout) {
  std::int64_t id = Post(std::move(request), why);
  return id != 0 && ReadParts(id, part, why, timeout);
}

// Sends without waiting, so several requests can be under way at once. The caller collects each
// with ReadParts or gives it up with Forget; 0 means that nothing was posted.
std::int64_t Client::Post(json request, std::string* why) {
  std::int64_t id = next_id_++;
  request["id"] = id;
  if (!Send(request, why)) return 0;
  // Creates an empty entry, which marks the id as expected: ReadParts keeps early parts only for
  // ids found here.
  posted_[id];
  return id;
}

// Like Post, for members already written as JSON: `"a":1` with id 7 is sent as `{"a":1,"id":7}`.
// The text needs at least one member, no braces, no newline and no id of its own, as nothing here
// checks it.
std::int64_t Client::PostMembers(std::string_view members, std::string* why) {
  std::int64_t id = next_id_++;
  std::string line;
  // The additions take at most 28 characters, 9 fixed ones and 19 digits, so the line is built
  // without a second allocation.
  line.reserve(members.size() + 32);
  line.append("{").append(members).append(",\"id\":").append(std::to_string(id)).append("}\n");
  if (!WriteAll(fd_.get(), line)) {
    *why = std::string("writing to dmisl failed: ") + std::strerror(errno);
    return 0;
  }
  posted_[id];
  return id;
}

// Drops the parts kept so far; later ones find no entry and are passed over by ReadParts.
void Client::Forget(std::int64_t id) { posted_.erase(id); }

// Hands over the parts of one reply in order, first those kept earlier, then those read now. It
// returns true after the last part or when `part` returns false to stop; false means that reading
// failed. A negative timeout sets no deadline.
bool Client::ReadParts(std::int64_t id, const PartWithBytes& part, std::string* why,
                       std::chrono::milliseconds timeout) {
  // A part is the last unless it says `more` is true; a missing or non-boolean flag ends the
  // reply.
  auto is_last = [](const json& message) {
    auto flag = message.find("more");
    return !(flag != message.end() && flag->is_boolean() && flag->get<bool>());
  };
  // Parts that came while an earlier request was read.
  if (auto early = posted_.find(id); early != posted_.end()) {
    // Moved out and erased before the callback runs, so a callback that posts or forgets requests
    // cannot disturb this loop.
    auto parts = std::move(early->second);
    posted_.erase(early);
    for (auto& [line, bytes] : parts) {
      json message = json::parse(line);
      if (!part(message, bytes) || is_last(message)) return true;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::chrono::milliseconds left(-1);
    if (timeout.count() >= 0) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A deadline that has passed becomes 0, because a negative value stands for no deadline.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
    }
    json message;
    bool timed_out = false;
    if (!ReadMessage(&message, left, why, &timed_out)) return false;
    if (message.contains("id") && message["id"].is_number_integer()) {
      auto other = message["id"].get<std::int64_t>();
      if (other != id) {
        // Kept for a request posted after this one; parts of an earlier call that gave up,
        // or its late reply, are passed over.
        if (auto later = posted_.find(other); later != posted_.end()) {
          later->second.emplace_back(message.dump(), std::move(bytes_));
        }
        continue;
      }
      if (!part(message, bytes_) || is_last(message)) return true;
      continue;
    }
    // A message without an integer id answers no request; it is kept in order of arrival for Next.
    pending_.push_back(message.dump());
  }
}

// Returns the next unsolicited message, the queued ones first to keep their order. A message with
// an id met here is discarded, even one for a posted request, so replies should be collected
// before this is called.
Client::Wait Client::Next(json* message, std::chrono::milliseconds timeout, std::string* why) {
  if (!pending_.empty()) {
    *message = json::parse(pending_.front());
    pending_.pop_front();
    return Wait::kMessage;
  }
  for (;;) {
    bool timed_out = false;
    // Each read gets the full timeout again, so skipped replies can lengthen the wait.
    if (!ReadMessage(message, timeout, why, &timed_out)) {
      return timed_out ? Wait::kTimeout : Wait::kClosed;
    }
    if (!message->contains("id")) return Wait::kMessage;
  }
}

// Unlike Next, passes on a message whether or not it has an id, for callers who match replies
// themselves.
Client::Wait Client::Receive(json* message, std::chrono::milliseconds timeout, std::string* why) {
  if (!pending_.empty()) return Next(message, timeout, why);
  bool timed_out = false;
  if (!ReadMessage(message, timeout, why, &timed_out)) {
    return timed_out ? Wait::kTimeout : Wait::kClosed;
  }
  return Wait::kMessage;
}

// Never reads the socket. A caller that polls the descriptor should empty this queue first, since
// queued messages no longer make it readable.
bool Client::TakeQueued(json* message) {
  if (pending_.empty()) return false;
  *message = json::parse(pending_.front());
  pending_.pop_front();
  return true;
}

// True means that the daemon was forked, not that it runs: a failing execve ends it with 127,
// which nobody here sees. Connect learns the outcome by trying the socket.
bool StartDetached(const std::filesystem::path& program,
                   const std::filesystem::path& state_directory, std::string* why) {
  // Tested beforehand because a missing or non-executable program could not be reported after the
  // forks.
  if (::access(program.c_str(), X_OK) != 0) {
    *why = "cannot start dmisl: " + program.string() + ": " + std::strerror(errno);
    return false;
  }
  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::string state_setting = "NTORSA_STATE_DIR=" + state_directory.string();
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited setting is left out (17 is the length of the name with its equals sign), so the
    // daemon finds only the one added below.
    if (std::strncmp(*entry, "NTORSA_STATE_DIR=", 17) != 0) environment.push_back(*entry);
  }
  environment.push_back(state_setting.data());
  environment.push_back(nullptr);
  std::string path = program.string();
  char* arguments[] = {path.data(), nullptr};
  // The daemon's own messages go to a log in the state directory, not to our terminal.
  std::string log_path = (state_directory / "dmisl.log").string();
  std::string log_refusal;
  // A log that cannot be opened does not stop the start; the daemon's standard error then goes to
  // /dev/null.
  int log =
      ntorsa::settings::OpenStateFile(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600, &log_refusal);

  pid_t child = ::fork();
  if (child < 0) {
    *why = std::string("cannot start dmisl: fork: ") + std::strerror(errno);
    if (log >= 0) ::close(log);
    return false;
  }
  if (child == 0) {
    // The intermediate child leaves our session and exits, so the daemon is nobody's child
    // here and never becomes our zombie.
    ::setsid();
    pid_t daemon = ::fork();
    // _exit skips exit handlers and the stdio buffers copied from the parent, which would
    // otherwise be written twice. The code tells the waiting parent whether the second fork
    // worked.
    if (daemon != 0) ::_exit(daemon < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(log >= 0 ? log : null, 2);
      // If 0, 1 or 2 was closed, open may have returned that very number, which must then stay
      // open.
      if (null > 2) ::close(null);
    }
    ::execve(path.c_str(), arguments, environment.data());
    ::_exit(127);
  }
  if (log >= 0) ::close(log);
  int status = 0;
  // A signal may interrupt the wait; without the retry the child would stay a zombie and its
  // status unread.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "cannot start dmisl: fork failed";
    return false;
  }
  return true;
}

}  // namespace sl::wire
