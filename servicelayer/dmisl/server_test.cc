// The daemon's side of the protocol, driven by hand: an instrumentation of the test's own
// that sees every exchange dmisl sends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "servicelayer/testing/fixed_table_ci.h"
#include "servicelayer/testing/processes.h"
#include "servicelayer/wire/bytes.h"
#include "servicelayer/wire/client.h"
#include "servicelayer/wire/frames.h"
#include "servicelayer/wire/socket.h"
#include "servicelayer/wire/table_rows.h"
#include "tests/support/temporary_directory.h"

namespace sl::dmisl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace sl::testing;
using std::chrono::milliseconds;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.path().empty());
    state_ = directory_.path();
    ::setenv("NTORSA_STATE_DIR", state_.c_str(), 1);
    daemon_ = Spawn({"dmisl", "--ci-timeout", ci_timeout_});
    for (int i = 0; i < 2000 && !fs::exists(wire::SocketPath(state_)); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    manager_ = Connect();
    ci_ = Connect();
    ASSERT_TRUE(manager_ && ci_);
    json reply =
        Call(*manager_, {{"op", "install"}, {"windows_path", "c:\\dmi\\varnell\\varorsa.mif"}});
    ASSERT_EQ(reply["status"], 0) << reply.dump();
    reply = Call(*ci_,
                 {{"op", "register_ci"}, {"component", 1}, {"groups", {1, 5}}, {"link", "binary"}});
    ASSERT_EQ(reply["status"], 0) << reply.dump();
    ci_handle_ = reply["ci_handle"];
  }

  // A test's own instrumentation of group 5 on the binary link, once the fixture's has gone.
  std::unique_ptr<wire::Client> BinaryInstrumentation() {
    if (ci_handle_ != 0) {
      EXPECT_EQ(Call(*manager_, {{"op", "unregister_ci"}, {"ci_handle", ci_handle_}})["status"], 0);
      ci_handle_ = 0;
    }
    auto binary = Connect();
    if (!binary) return binary;
    // A link the test closed a moment ago holds the group until dmisl has seen it go.
    json reply;
    for (int i = 0; i < 1000; ++i) {
      reply = Call(*binary,
                   {{"op", "register_ci"}, {"component", 1}, {"groups", {5}}, {"link", "binary"}});
      if (reply["status"] != 0x211) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(reply["status"], 0) << reply.dump();
    binary_handle_ = reply.value("ci_handle", 0u);
    return binary;
  }

  void TearDown() override {
    ::kill(daemon_.pid, SIGTERM);
    EXPECT_EQ(Wait(daemon_), 0);
  }

  std::unique_ptr<wire::Client> Connect() {
    std::string why;
    auto client = wire::Client::Connect(state_, {}, &why);
    EXPECT_TRUE(client) << why;
    return client;
  }

  static json Call(wire::Client& client, json request) {
    json reply;
    std::string why;
    EXPECT_TRUE(client.Call(std::move(request), &reply, &why, milliseconds(5000))) << why;
    return reply;
  }

  // The next exchange dmisl sends the instrumentation, or nullopt when none comes in time.
  std::optional<wire::ExchangeFrame> NextExchange(milliseconds wait = milliseconds(5000)) {
    wire::FrameType type;
    std::string payload, why;
    if (ci_->NextFrame(&type, &payload, wait, &why) != wire::Client::Wait::kMessage) {
      return std::nullopt;
    }
    EXPECT_EQ(type, wire::FrameType::kExchange);
    auto exchange = wire::ParseExchange(payload, &why);
    EXPECT_TRUE(exchange) << why;
    return exchange;
  }

  // The instrumentation's answer to exchange `xid`: its rows, then its end with `status`.
  void AnswerExchange(std::uint64_t xid, std::uint32_t status,
                      std::vector<wire::RowFrame> rows = {}) {
    std::string bytes;
    for (wire::RowFrame& row : rows) {
      row.xid = xid;
      wire::AppendFrame(row, &bytes);
    }
    wire::AppendFrame(wire::EndFrame{xid, status}, &bytes);
    std::string why;
    ASSERT_TRUE(ci_->SendBytes(bytes, &why)) << why;
  }

  // Sends a manager's request without waiting for its reply.
  void Ask(const json& request) {
    std::string why;
    ASSERT_TRUE(manager_->Send(request, &why)) << why;
  }

  const char* ci_timeout_ = "0.3";
  ntorsa_testing::TemporaryDirectory directory_{"dmisl-server-test"};
  fs::path state_;
  Child daemon_;
  std::unique_ptr<wire::Client> manager_, ci_;
  std::uint32_t ci_handle_ = 0;
  std::uint32_t binary_handle_ = 0;  // the last BinaryInstrumentation's
};

json GetCapacity(int id) {
  return {{"op", "get"}, {"id", id},   {"component", 1},
          {"group", 5},  {"key", {2}}, {"attribute", 8}};
}

// The manager's requests here go out with ids of their own: their replies are read as they
// come.
json ReadReply(wire::Client& client) {
  json reply;
  std::string why;
  EXPECT_EQ(client.Receive(&reply, milliseconds(5000), &why), wire::Client::Wait::kMessage) << why;
  return reply;
}

// The same with a time-out that a test's pauses never reach.
class PatientServerTest : public ServerTest {
 protected:
  PatientServerTest() { ci_timeout_ = "60"; }
};

TEST_F(ServerTest, ExchangeCarriesTheMifsIdsAndTypes) {
  Ask(GetCapacity(7));
  auto exchange = NextExchange();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->kind, wire::ExchangeKind::kGet);
  EXPECT_EQ(exchange->group, 5u);
  ASSERT_EQ(exchange->keys.size(), 1u);
  EXPECT_EQ(exchange->keys[0].id, 1u);
  EXPECT_EQ(exchange->keys[0].type, 5u);
  EXPECT_EQ(exchange->keys[0].raw, (wire::Bytes{2, 0, 0, 0}));
  ASSERT_EQ(exchange->attributes.size(), 1u);
  EXPECT_EQ(exchange->attributes[0].id, 8u);
  EXPECT_EQ(exchange->attributes[0].type, 6u);
  EXPECT_TRUE(exchange->attributes[0].raw.empty());
  AnswerExchange(exchange->xid, 0, {{0, 0, {{8, 6, 0, {1, 0, 0, 0, 2, 0, 0, 0}}}}});
  json reply = ReadReply(*manager_);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["status"], 0);
  EXPECT_EQ(reply["value"]["value"], (std::int64_t{2} << 32) + 1);
  // Names and raw bytes are not repeated with every value: the model has the names, and the
  // bytes come to a manager that asks for them.
  EXPECT_EQ(reply["value"], json::parse(R"({"id":8,"type":6,"value":8589934593})"));
}

// An instrumentation on the binary link: the exchange comes as a frame, the answer goes back
// as rows and an end; a frame that cannot be read fails the request and closes the link, and
// the daemon serves on.
TEST_F(ServerTest, BinaryLinkCarriesRawValuesAndRefusesBadFrames) {
  auto binary = BinaryInstrumentation();
  ASSERT_TRUE(binary);
  auto next_exchange = [&]() -> std::optional<wire::ExchangeFrame> {
    wire::FrameType type;
    std::string payload, why;
    if (binary->NextFrame(&type, &payload, milliseconds(5000), &why) !=
        wire::Client::Wait::kMessage) {
      ADD_FAILURE() << why;
      return std::nullopt;
    }
    EXPECT_EQ(type, wire::FrameType::kExchange);
    auto frame = wire::ParseExchange(payload, &why);
    EXPECT_TRUE(frame) << why;
    return frame;
  };

  Ask(GetCapacity(7));
  auto exchange = next_exchange();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->kind, wire::ExchangeKind::kGet);
  ASSERT_EQ(exchange->keys.size(), 1u);
  EXPECT_EQ(exchange->keys[0].raw, (wire::Bytes{2, 0, 0, 0}));
  std::string answer;
  wire::AppendFrame(wire::RowFrame{exchange->xid, 0, {{8, 6, 0, {1, 0, 0, 0, 2, 0, 0, 0}}}},
                    &answer);
  wire::AppendFrame(wire::EndFrame{exchange->xid, 0}, &answer);
  std::string why;
  ASSERT_TRUE(binary->SendBytes(answer, &why)) << why;
  json reply = ReadReply(*manager_);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["status"], 0);
  EXPECT_EQ(reply["value"]["value"], (std::int64_t{2} << 32) + 1);

  Ask(GetCapacity(8));
  ASSERT_TRUE(next_exchange());
  ASSERT_TRUE(binary->SendBytes(std::string("\xff\xff\xff\xff\x02", 5), &why)) << why;
  reply = ReadReply(*manager_);
  EXPECT_EQ(reply["id"], 8);
  EXPECT_EQ(reply["status"], 0x210);
  // The link is closed; group 5 has no instrumentation now, and the daemon still answers.
  json message;
  EXPECT_EQ(binary->Receive(&message, milliseconds(5000), &why), wire::Client::Wait::kClosed);
  EXPECT_EQ(Call(*manager_, GetCapacity(9))["status"], 0x10b);
}

// What the daemon wrote on its standard error so far (waiting up to `wait` for `wanted`).
std::string DaemonLog(Child& daemon, std::string* seen, const std::string& wanted,
                      milliseconds wait = milliseconds(3000), std::size_t from = 0) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (seen->find(wanted, from) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd ready{daemon.err, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(daemon.err, chunk, sizeof chunk);
    if (got <= 0) break;
    seen->append(chunk, static_cast<std::size_t>(got));
  }
  return *seen;
}

// Answers over the binary link that are no sound answer to a get of attribute 8 (integer64)
// of group 5: the manager gets the bad-value status, never 0 with no value or with another
// attribute's value, and the log names the instrumentation. A frame that cannot be read also
// closes the link.
TEST_F(ServerTest, BadBinaryAnswersAreToldAsSuchAndLogged) {
  using wire::EndFrame;
  using wire::RowFrame;
  auto frames = [](std::uint64_t xid, std::vector<RowFrame> rows, bool end) {
    std::string bytes;
    for (RowFrame& row : rows) {
      row.xid = xid;
      wire::AppendFrame(row, &bytes);
    }
    if (end) wire::AppendFrame(EndFrame{xid, 0}, &bytes);
    return bytes;
  };
  const wire::Bytes kEight = {1, 0, 0, 0, 2, 0, 0, 0};
  const struct Case {
    const char* what;
    std::function<std::string(std::uint64_t xid)> answer;
    bool closes;
  } cases[] = {
      {"odd length",
       [&](auto x) {
         return frames(x, {{0, 0, {{8, 6, 0, {1, 0, 0}}}}}, true);
       },
       false},
      {"unknown type",
       [&](auto x) {
         return frames(x, {{0, 0, {{8, 99, 0, kEight}}}}, true);
       },
       false},
      {"another attribute",
       [&](auto x) {
         return frames(x, {{0, 0, {{9, 6, 0, kEight}}}}, true);
       },
       false},
      {"no row", [&](auto x) { return frames(x, {}, true); }, false},
      {"two rows",
       [&](auto x) {
         return frames(x, {{0, 0, {{8, 6, 0, kEight}}}, {0, 0, {{8, 6, 0, kEight}}}}, true);
       },
       true},
      {"a count that lies",
       [&](auto x) {
         std::string bytes = frames(x, {{0, 0, {{8, 6, 0, kEight}}}}, true);
         bytes[4 + 1 + 12] = 2;  // two values in a row frame that holds one
         return bytes;
       },
       true},
      {"a truncated row",
       [&](auto x) {
         std::string row = frames(x, {{0, 0, {{8, 6, 0, kEight}}}}, false);
         row.resize(row.size() - 3);
         row[0] = static_cast<char>(row.size() - 4);
         return row + frames(x, {}, true);
       },
       true},
      {"a frame of unknown type", [](auto) { return std::string("\x01\x00\x00\x00\x09", 5); },
       true},
      {"a frame above the bound", [](auto) { return std::string("\x01\x00\x50\x00\x02", 5); },
       true},
  };
  std::string log;
  int id = 100;
  for (const Case& c : cases) {
    auto binary = BinaryInstrumentation();
    ASSERT_TRUE(binary);
    std::string name = "instrumentation " + std::to_string(binary_handle_) + " of component 1 ";
    Ask(GetCapacity(++id));
    wire::FrameType type;
    std::string payload, why;
    ASSERT_EQ(binary->NextFrame(&type, &payload, milliseconds(5000), &why),
              wire::Client::Wait::kMessage)
        << why;
    auto exchange = wire::ParseExchange(payload, &why);
    ASSERT_TRUE(exchange) << why;
    ASSERT_TRUE(binary->SendBytes(c.answer(exchange->xid), &why)) << why;
    json reply = ReadReply(*manager_);
    EXPECT_EQ(reply["id"], id) << c.what;
    EXPECT_EQ(reply["status"], 0x210) << c.what << ": " << reply;
    EXPECT_FALSE(reply.contains("value") && !reply["value"].value("value", json()).is_null())
        << c.what << ": " << reply;
    EXPECT_NE(DaemonLog(daemon_, &log, name).find(name), std::string::npos)
        << c.what << ": " << log;
    json message;
    auto after = binary->Receive(&message, milliseconds(c.closes ? 5000 : 50), &why);
    EXPECT_EQ(after == wire::Client::Wait::kClosed, c.closes) << c.what;
  }
  // The daemon serves on.
  EXPECT_EQ(Call(*manager_, {{"op", "components"}})["status"], 0);
}

// A walk answered whole (the manager did not ask for binary rows) that grows past what one
// reply can carry fails alone: the instrumentation's link serves on.
TEST_F(PatientServerTest, AnAnswerTooLargeToHoldFailsItsRequestOnly) {
  auto binary = BinaryInstrumentation();
  ASSERT_TRUE(binary);
  auto next_xid = [&]() -> std::uint64_t {
    wire::FrameType type;
    std::string payload, why;
    if (binary->NextFrame(&type, &payload, milliseconds(5000), &why) !=
        wire::Client::Wait::kMessage) {
      return 0;
    }
    auto exchange = wire::ParseExchange(payload, &why);
    return exchange ? exchange->xid : 0;
  };
  Ask({{"op", "table"}, {"id", 1}, {"component", 1}, {"group", 5}});
  std::uint64_t xid = next_xid();
  ASSERT_NE(xid, 0u);
  wire::Bytes text(4 + 3 * 1024 * 1024, 't');
  text[0] = 0, text[1] = 0, text[2] = 48, text[3] = 0;  // the count: 3 MiB
  std::string answer;
  for (std::uint8_t key = 1; key <= 8; ++key) {
    wire::AppendFrame(wire::RowFrame{xid, 0, {{1, 5, 0, {key, 0, 0, 0}}, {3, 8, 0, text}}},
                      &answer);
  }
  wire::AppendFrame(wire::EndFrame{xid, 0}, &answer);
  std::string why;
  std::thread sender([&] { binary->SendBytes(answer, &why); });
  json reply = ReadReply(*manager_);
  sender.join();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["status"], 0x210) << reply.value("error", "");
  // The link still carries the next exchange.
  Ask(GetCapacity(2));
  xid = next_xid();
  ASSERT_NE(xid, 0u);
  answer.clear();
  wire::AppendFrame(wire::EndFrame{xid, 266}, &answer);
  ASSERT_TRUE(binary->SendBytes(answer, &why)) << why;
  reply = ReadReply(*manager_);
  EXPECT_EQ(reply["id"], 2);
  EXPECT_EQ(reply["status"], 266);
}

// A walk asked for in binary rows: the rows go out as they come, and a walk the
// instrumentation leaves unfinished ends with the time-out in its last part.
TEST_F(ServerTest, BinaryWalksComeInPartsAndEndWithTheirStatus) {
  const json walk = {
      {"op", "table"}, {"component", 1}, {"group", 5}, {"stream", true}, {"binary", true}};
  struct Seen {
    std::vector<std::int64_t> keys;
    std::vector<bool> more;
    std::uint32_t status = 999;
  };
  auto read = [&](std::int64_t id) {
    Seen seen;
    std::string why;
    EXPECT_TRUE(manager_->ReadParts(
        id,
        [&](json& part, std::string_view bytes) {
          // A refusal made by dmisl itself (the time-out) is a line alone.
          if (!bytes.empty()) {
            wire::TableRowsReader rows(bytes);
            wire::TableRow row;
            while (rows.Next(&row)) seen.keys.push_back(row.key.at(0).integer);
            EXPECT_FALSE(rows.failed()) << rows.why();
          }
          seen.more.push_back(part.value("more", false));
          seen.status = part.value("status", 999u);
          return true;
        },
        &why, milliseconds(5000)))
        << why;
    return seen;
  };
  std::vector<std::int64_t> expected;

  std::string why;
  std::int64_t id = manager_->Post(walk, &why);
  auto exchange = NextExchange();
  ASSERT_TRUE(exchange);
  ASSERT_EQ(exchange->kind, wire::ExchangeKind::kWalk);
  std::vector<wire::RowFrame> rows;
  for (std::uint8_t key = 1; key <= 70; ++key) {
    rows.push_back({0, 0, {{1, 5, 0, {key, 0, 0, 0}}}});
    expected.push_back(key);
  }
  AnswerExchange(exchange->xid, 0, std::move(rows));
  Seen whole = read(id);
  EXPECT_EQ(whole.keys, expected);
  EXPECT_FALSE(whole.more.back());
  EXPECT_EQ(whole.status, 0u);

  auto binary = BinaryInstrumentation();
  ASSERT_TRUE(binary);
  id = manager_->Post(walk, &why);
  wire::FrameType type;
  std::string payload;
  ASSERT_EQ(binary->NextFrame(&type, &payload, milliseconds(5000), &why),
            wire::Client::Wait::kMessage)
      << why;
  auto frame = wire::ParseExchange(payload, &why);
  ASSERT_TRUE(frame) << why;
  std::string answer;
  for (std::uint8_t key = 1; key <= 3; ++key) {
    wire::AppendFrame(wire::RowFrame{frame->xid, 0, {{1, 5, 0, {key, 0, 0, 0}}}}, &answer);
  }
  ASSERT_TRUE(binary->SendBytes(answer, &why)) << why;
  Seen cut = read(id);
  EXPECT_EQ(cut.keys, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(cut.more.size() >= 2 && cut.more.front() && !cut.more.back());
  EXPECT_EQ(cut.status, 0x20au);

  // Its late end is no answer to anything; the instrumentation serves on.
  answer.clear();
  wire::AppendFrame(wire::EndFrame{frame->xid, 0}, &answer);
  ASSERT_TRUE(binary->SendBytes(answer, &why)) << why;
  id = manager_->Post(walk, &why);
  ASSERT_EQ(binary->NextFrame(&type, &payload, milliseconds(5000), &why),
            wire::Client::Wait::kMessage)
      << why;
  frame = wire::ParseExchange(payload, &why);
  ASSERT_TRUE(frame) << why;
  answer.clear();
  wire::AppendFrame(wire::EndFrame{frame->xid, 266}, &answer);
  ASSERT_TRUE(binary->SendBytes(answer, &why)) << why;
  Seen refused = read(id);
  EXPECT_TRUE(refused.keys.empty());
  EXPECT_EQ(refused.status, 266u);
}

// A registration is its connection's: another peer can neither take its groups nor end it,
// and a refused registrant that goes away takes nothing with it.
TEST_F(ServerTest, AGroupHasOneInstrumentationAndOnlyItsOwnerEndsIt) {
  auto rival = Connect();
  ASSERT_TRUE(rival);
  json reply = Call(
      *rival, {{"op", "register_ci"}, {"component", 1}, {"groups", {3, 5}}, {"link", "binary"}});
  EXPECT_EQ(reply["status"], 0x211) << reply;
  EXPECT_NE(reply.value("error", "").find("group 5 of component 1 is served by instrumentation"),
            std::string::npos)
      << reply;
  // From another process, the fixture's handle is not the peer's to end.
  int status_pipe[2];
  ASSERT_EQ(::pipe(status_pipe), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string why;
    auto other = wire::Client::Connect(state_, {}, &why);
    json answer;
    std::uint32_t status = 1;
    if (other && other->Call({{"op", "unregister_ci"}, {"ci_handle", ci_handle_}}, &answer, &why,
                             milliseconds(5000))) {
      status = answer.value("status", 1u);
    }
    ssize_t written = ::write(status_pipe[1], &status, sizeof status);
    ::_exit(written == sizeof status ? 0 : 1);
  }
  ::close(status_pipe[1]);
  std::uint32_t foreign_status = 0;
  EXPECT_EQ(::read(status_pipe[0], &foreign_status, sizeof foreign_status),
            static_cast<ssize_t>(sizeof foreign_status));
  ::close(status_pipe[0]);
  int exit_status = 0;
  ASSERT_EQ(::waitpid(child, &exit_status, 0), child);
  EXPECT_EQ(foreign_status, 0x203u);
  rival.reset();

  // The fixture's instrumentation still has group 5.
  Ask(GetCapacity(1));
  auto exchange = NextExchange();
  ASSERT_TRUE(exchange);
  AnswerExchange(exchange->xid, 266);
  EXPECT_EQ(ReadReply(*manager_)["status"], 266);

  // Once its owner has ended it, the group is free for the next, under a handle of its own
  // (managers see the handles in the component list).
  const std::uint32_t first_handle = ci_handle_;
  EXPECT_EQ(Call(*manager_, {{"op", "components"}})["components"][0]["instrumentations"],
            json::array({first_handle}));
  EXPECT_EQ(Call(*manager_, {{"op", "unregister_ci"}, {"ci_handle", ci_handle_}})["status"], 0);
  ci_handle_ = 0;
  EXPECT_TRUE(BinaryInstrumentation());
  EXPECT_NE(binary_handle_, first_handle);
}

// A daemon that may open only 64 descriptors tells every connection beyond what it can hold
// why it is refused, says so once in its log and serves again once some close; the same when
// descriptors it inherited leave it fewer than it counts on, with the one it keeps in reserve.
TEST(ServerLimitTest, ConnectionsBeyondItsDescriptorsAreRefusedWithAWord) {
  struct {
    int inherited;
    const char* says;
  } cases[] = {{0, "connections, its limit"}, {24, "no file descriptor left"}};
  for (const auto& c : cases) {
    ntorsa_testing::TemporaryDirectory directory{"dmisl-limit-test"};
    ASSERT_FALSE(directory.path().empty());
    const fs::path state = directory.path();
    ::setenv("NTORSA_STATE_DIR", state.c_str(), 1);
    const fs::path log = state / "daemon.log";
    const std::string program = Program("dmisl").string();
    pid_t daemon = ::fork();
    ASSERT_GE(daemon, 0);
    struct Reaper {
      pid_t& pid;
      ~Reaper() {
        if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      }
    } reaper{daemon};
    if (daemon == 0) {
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      rlimit limit{64, 64};
      ::setrlimit(RLIMIT_NOFILE, &limit);
      for (int i = 0; i < c.inherited; ++i) ::open("/dev/null", O_RDONLY);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 2000 && !fs::exists(wire::SocketPath(state)); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::vector<std::unique_ptr<wire::Client>> held;
    std::string refusal;
    for (int i = 0; i < 100; ++i) {
      std::string why;
      if (auto client = wire::Client::Connect(state, {}, &why)) {
        held.push_back(std::move(client));
      } else {
        refusal = why;
      }
    }
    EXPECT_FALSE(held.empty()) << c.says;
    EXPECT_LT(held.size(), 64u) << c.says;
    EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    ToolRun components = RunTool({"dmictl", "components"});
    EXPECT_NE(components.code, 0);
    EXPECT_NE(components.err.find(c.says), std::string::npos) << components.err;

    held.clear();
    json reply = json::object();
    for (int i = 0; i < 1000 && reply.value("status", -1) != 0; ++i) {
      std::string why;
      if (auto client = wire::Client::Connect(state, {}, &why)) {
        client->Call({{"op", "components"}}, &reply, &why, milliseconds(5000));
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    EXPECT_EQ(reply.value("status", -1), 0) << "served again once the others closed";
    ::kill(daemon, SIGTERM);
    ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
    daemon = 0;
    std::ifstream in(log);
    std::string line;
    int told = 0;
    while (std::getline(in, line))
      told += line.find("are refused until some close") != std::string::npos;
    // Once per time it starts refusing, not once per connection refused (dozens here): a
    // descriptor the daemon closes of its own meanwhile (its database's) may end one such time
    // and start another.
    EXPECT_GE(told, 1) << c.says;
    EXPECT_LE(told, 3) << c.says;
  }
}

// At its limit the daemon makes room by closing the connection idle longest, never one that
// holds a registration; while none has been idle long enough, the new one is refused.
TEST(ServerLimitTest, AtTheLimitTheLongestIdleConnectionMakesRoom) {
  for (const char* idle_timeout : {"0.2", "1000"}) {
    ntorsa_testing::TemporaryDirectory directory{"dmisl-idle-test"};
    ASSERT_FALSE(directory.path().empty());
    const fs::path state = directory.path();
    ::setenv("NTORSA_STATE_DIR", state.c_str(), 1);
    Child daemon = Spawn({"dmisl", "--max-connections", "3", "--idle-timeout", idle_timeout});
    for (int i = 0; i < 2000 && !fs::exists(wire::SocketPath(state)); ++i) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::string why;
    auto ci = wire::Client::Connect(state, {}, &why);
    ASSERT_TRUE(ci) << why;
    json reply;
    ASSERT_TRUE(ci->Call({{"op", "install"}, {"windows_path", "c:\\dmi\\varnell\\varorsa.mif"}},
                         &reply, &why, milliseconds(5000)));
    ASSERT_TRUE(ci->Call(
        {{"op", "register_ci"}, {"component", 1}, {"groups", json::array({1})}, {"link", "binary"}},
        &reply, &why, milliseconds(5000)));
    ASSERT_EQ(reply["status"], 0) << reply;
    auto oldest = wire::Client::Connect(state, {}, &why);
    auto younger = wire::Client::Connect(state, {}, &why);
    ASSERT_TRUE(oldest && younger) << why;
    std::this_thread::sleep_for(milliseconds(300));  // both idle past the shorter time

    auto newcomer = wire::Client::Connect(state, {}, &why);
    json message;
    if (std::string(idle_timeout) == "1000") {
      EXPECT_FALSE(newcomer);
      EXPECT_NE(why.find("its limit"), std::string::npos) << why;
      EXPECT_EQ(oldest->Receive(&message, milliseconds(50), &why), wire::Client::Wait::kTimeout);
    } else {
      EXPECT_TRUE(newcomer) << why;
      EXPECT_EQ(oldest->Receive(&message, milliseconds(5000), &why), wire::Client::Wait::kClosed);
      EXPECT_EQ(younger->Receive(&message, milliseconds(50), &why), wire::Client::Wait::kTimeout);
    }
    // The registration is still there.
    younger.reset();
    newcomer.reset();
    reply = json::object();
    for (int i = 0; i < 1000 && !reply.contains("components"); ++i) {
      if (auto checker = wire::Client::Connect(state, {}, &why)) {
        checker->Call({{"op", "components"}}, &reply, &why, milliseconds(5000));
      } else {
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    EXPECT_EQ(reply["components"][0]["instrumented_groups"], json::array({1})) << reply;
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(Wait(daemon), 0);
  }
}

// A peer that stops sending after a last request without its newline is still answered; a
// line past 16 MiB is answered with why and closes the connection, which the log says.
TEST_F(ServerTest, TheLastLineCountsAndAnOverlongOneIsToldOf) {
  auto greeted = [&](wire::Fd& fd) {
    int error = 0;
    fd = wire::ConnectUnix(wire::SocketPath(state_), &error);
    std::string line;
    char c = 0;
    while (fd.valid() && ::read(fd.get(), &c, 1) == 1 && c != '\n') line += c;
    return line.find("\"protocol\"") != std::string::npos;
  };
  auto rest = [](int fd) {
    std::string text;
    char chunk[4096];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 5000) > 0) {
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
  };
  wire::Fd last;
  ASSERT_TRUE(greeted(last));
  ASSERT_TRUE(wire::WriteAll(last.get(), R"({"op":"components","id":41})"));
  ::shutdown(last.get(), SHUT_WR);
  json reply = json::parse(rest(last.get()), nullptr, false);
  EXPECT_EQ(reply["id"], 41) << reply;
  EXPECT_EQ(reply["status"], 0) << reply;

  wire::Fd overlong;
  ASSERT_TRUE(greeted(overlong));
  std::thread writer([&] {
    std::string line(wire::kMaxLineBytes + 1024, 'x');
    (void)wire::WriteAll(overlong.get(), line);
  });
  std::string told = rest(overlong.get());
  writer.join();
  EXPECT_NE(told.find("request line too long"), std::string::npos) << told.substr(0, 200);
  std::string log;
  EXPECT_NE(DaemonLog(daemon_, &log, "sent a line of more than").find("sent a line of more than"),
            std::string::npos)
      << log;
}

TEST_F(ServerTest, OneExchangeAtATimeEvenAfterATimeOut) {
  Ask(GetCapacity(1));
  auto first = NextExchange();
  ASSERT_TRUE(first);
  Ask(GetCapacity(2));
  json timed_out = ReadReply(*manager_);
  EXPECT_EQ(timed_out["id"], 1);
  EXPECT_EQ(timed_out["status"], 0x20a);  // the first timed out
  // The instrumentation still holds the first: the second is not sent meanwhile.
  EXPECT_FALSE(NextExchange(milliseconds(100)));
  timed_out = ReadReply(*manager_);
  EXPECT_EQ(timed_out["id"], 2) << "each request is answered once";
  EXPECT_EQ(timed_out["status"], 0x20a);  // so the second times out waiting
  AnswerExchange(first->xid, 0);
  // After the late answer the instrumentation serves again.
  Ask(GetCapacity(3));
  auto third = NextExchange();
  ASSERT_TRUE(third);
  AnswerExchange(third->xid, 266);
  json reply = ReadReply(*manager_);
  EXPECT_EQ(reply["id"], 3);
  EXPECT_EQ(reply["status"], 266);  // the instrumentation's status, unchanged
  // Nothing more: neither the late answer nor a time-out told again.
  std::string why;
  EXPECT_EQ(manager_->Receive(&reply, milliseconds(500), &why), wire::Client::Wait::kTimeout)
      << reply;
}

TEST_F(ServerTest, MalformedInputFailsOnlyItsRequest) {
  Ask(GetCapacity(1));
  auto exchange = NextExchange();
  ASSERT_TRUE(exchange);
  // A value of another type than the MIF's.
  AnswerExchange(exchange->xid, 0, {{0, 0, {{8, 5, 0, {1, 0, 0, 0}}}}});
  EXPECT_EQ(ReadReply(*manager_)["status"], 0x210);

  ASSERT_TRUE(wire::WriteAll(manager_->fd(), "this is not json\n"));
  EXPECT_EQ(ReadReply(*manager_)["status"], 0x201);
  ASSERT_TRUE(wire::WriteAll(manager_->fd(), "{\"op\":\"fly\",\"id\":5}\n"));
  EXPECT_EQ(ReadReply(*manager_)["status"], 0x202);
  ASSERT_TRUE(wire::WriteAll(manager_->fd(), "{\"op\":\"get\",\"id\":6,\"component\":\"one\"}\n"));
  EXPECT_EQ(ReadReply(*manager_)["status"], 0x201);

  EXPECT_EQ(Call(*manager_, {{"op", "register_ci"}, {"component", 1}, {"groups", {99}}})["status"],
            0x104);
  EXPECT_EQ(Call(*manager_, {{"op", "unregister_ci"}, {"ci_handle", 77}})["status"], 0x203);
  EXPECT_EQ(Call(*manager_, {{"op", "indicate"}, {"raw", "30324d44"}})["status"], 0x201);

  // And the instrumentation still serves.
  Ask(GetCapacity(9));
  exchange = NextExchange();
  ASSERT_TRUE(exchange);
  AnswerExchange(exchange->xid, 266);
  EXPECT_EQ(ReadReply(*manager_)["status"], 266);
}

// Lines a hostile peer may send: each is refused with the status given and the daemon
// serves on (it once died on the first, ran out of stack on the deep ones and answered the
// large and fractional numbers as other components and groups).
TEST_F(ServerTest, HostileLinesAreRefusedAndTheDaemonServesOn) {
  auto deep = [](const std::string& open, const std::string& close) {
    std::string nest;
    for (int i = 0; i < 100000; ++i) nest += open;
    nest += "1";
    for (int i = 0; i < 100000; ++i) nest += close;
    return nest;
  };
  static const std::string kDeepArray = deep("[", "]");
  static const std::string kDeepObject = deep("{\"a\":", "}");
  const struct {
    std::string line;
    int status;
  } cases[] = {
      {R"({"op":5,"id":1})", 0x201},
      {R"({"op":null,"id":1})", 0x201},
      {R"({"op":["components"],"id":1})", 0x201},
      {R"({"op":"components","id":{"a":1}})", 0x201},
      {R"({"op":"components","id":)" + kDeepArray + "}", 0x201},
      {R"({"op":"register_ci","component":1,"groups":)" + kDeepArray + "}", 0x201},
      {R"({"op":"set","component":1,"group":15,"attribute":2,"key":[1],"value":)" + kDeepObject +
           "}",
       0x201},
      {R"({"op":"get","id":2,"component":1,"group":4294967301,"key":[2],"attribute":8})", 0x201},
      {R"({"op":"get","id":3,"component":4294967297,"group":5,"key":[2],"attribute":8})", 0x201},
      {R"({"op":"get","id":4,"component":1.9,"group":5,"key":[2],"attribute":8})", 0x201},
      {R"({"op":"get","id":5,"component":1,"group":5,"key":[2.5],"attribute":8})", 0x105},
      {R"({"op":"get","id":6,"component":1,"group":5,"key":[2],"attribute":-8})", 0x201},
      {R"({"op":"get","id":7,"component":2147483648,"group":5,"key":[2],"attribute":8})", 0x102},
      {R"({"op":"row","id":8,"component":1,"group":5,"mode":"sideways"})", 0x201},
      {R"({"op":"events","id":9,"from":-1,"limit":-1})", 0x201},
      {R"({"op":"unregister_ci","id":10,"ci_handle":"1"})", 0x201},
      {R"({"op":"register_ci","id":11,"component":1,"groups":[5],"link":5})", 0x201},
      {R"({"op":"register_ci","id":12,"component":1,"groups":[5],"link":"smoke"})", 0x201},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(wire::WriteAll(manager_->fd(), c.line + "\n"));
    json reply = ReadReply(*manager_);
    EXPECT_EQ(reply.value("status", -1), c.status) << c.line.substr(0, 120) << " -> " << reply;
    EXPECT_TRUE(reply.contains("error")) << reply;
    // A valid id is answered, whatever else is wrong, so that its caller is not left waiting.
    json sent = json::parse(c.line, nullptr, false);
    if (sent.is_object() && sent.contains("id") && sent["id"].is_number()) {
      EXPECT_EQ(reply["id"], sent["id"]) << c.line.substr(0, 120);
    }
  }
  // No exchange went out for any of them, and the daemon still answers.
  EXPECT_FALSE(NextExchange(milliseconds(50)));
  EXPECT_EQ(Call(*manager_, {{"op", "components"}})["status"], 0);
  // A refused registration took nothing: group 5 is still its instrumentation's.
  Ask(GetCapacity(13));
  EXPECT_TRUE(NextExchange());
}

// While one manager pipelines walks and gets, another's get is sent next, ahead of the first's
// waiting walks and in turn with its gets: nobody waits behind everything another has asked.
TEST_F(PatientServerTest, ManagersTakeTurnsAndGetsGoAheadOfWalks) {
  auto other = Connect();
  ASSERT_TRUE(other);
  const json walk = {{"op", "table"}, {"component", 1}, {"group", 5}};
  for (int id : {1, 2, 3}) {
    json request = walk;
    request["id"] = id;
    Ask(request);
  }
  Ask(GetCapacity(4));
  Ask(GetCapacity(5));
  auto first = NextExchange();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->kind, wire::ExchangeKind::kWalk);
  std::string why;
  ASSERT_TRUE(other->Send(GetCapacity(6), &why)) << why;
  // dmisl has read the get before the answer: a request behind it on the same connection,
  // which dmisl answers itself, has come back.
  EXPECT_EQ(Call(*other, {{"op", "components"}})["status"], 0);
  // The order the exchanges go in once the walk in flight is answered: the other's get, the
  // first's two gets, then its walks.
  using Kind = wire::ExchangeKind;
  std::vector<Kind> order;
  auto exchange = first;
  for (int i = 0; i < 5; ++i) {
    AnswerExchange(exchange->xid, 266);
    exchange = NextExchange();
    ASSERT_TRUE(exchange) << i;
    order.push_back(exchange->kind);
  }
  EXPECT_EQ(order,
            (std::vector<Kind>{Kind::kGet, Kind::kGet, Kind::kGet, Kind::kWalk, Kind::kWalk}));
  AnswerExchange(exchange->xid, 266);
  json reply = ReadReply(*other);
  EXPECT_EQ(reply["id"], 6);
  // The first manager's replies come as its requests were served, each with its id.
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(ReadReply(*manager_).value("id", 0));
  EXPECT_EQ(ids, (std::vector<int>{1, 4, 5, 2, 3}));
}

// Every indication dmisl refuses is on record with why, whichever rule refused it: its
// sender may have nowhere else to keep it.
TEST_F(ServerTest, EveryRefusedIndicationIsLoggedWithWhy) {
  std::string sound = wire::ToHex(SampleIndication(1, 2, 32, 0));
  auto cut = SampleIndication(1, 2, 32, 0);
  cut.resize(200);
  const struct {
    json request;
    const char* why;  // in the log line
  } cases[] = {
      {{{"op", "indicate"}, {"raw", "not hex"}}, "is not hexadecimal"},
      {{{"op", "indicate"}, {"raw", wire::ToHex(cut)}}, "length word does not match its size"},
      {{{"op", "indicate"}, {"raw", 42}}, "\"raw\" must be a string"},
      {{{"op", "indicate"}, {"raw", sound}, {"origin", std::string(5000, 'o')}},
       "longer than 4096 bytes"},
  };
  std::string log;
  for (const auto& c : cases) {
    std::size_t seen = log.size();
    json reply = Call(*manager_, c.request);
    EXPECT_NE(reply.value("status", 0), 0) << c.why;
    DaemonLog(daemon_, &log, "dmisl: refused an indication", milliseconds(3000), seen);
    DaemonLog(daemon_, &log, "\n", milliseconds(3000), log.find("refused an indication", seen));
    std::size_t line = log.find("dmisl: refused an indication", seen);
    ASSERT_NE(line, std::string::npos) << c.why << "\n" << log.substr(seen);
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.why), std::string::npos)
        << c.why << "\n"
        << log.substr(seen);
  }
  // A sound one is stored.
  EXPECT_EQ(Call(*manager_, {{"op", "indicate"}, {"raw", sound}})["status"], 0);
}

// What senders tell of their losses: each count rises only to the larger told (told again
// after a reconnection, it counts nothing twice), per sender and component, summed over the
// senders; alerts go to the component the sender's process instruments. A malformed report
// is refused and changes nothing.
TEST_F(ServerTest, LossesToldAreCountedOnceBySenderAndComponent) {
  auto lost = [](const char* sender, int component, json count) {
    return json{{"op", "lost"},
                {"sender", sender},
                {"lost", {{{"component", component}, {"indications", count}}}}};
  };
  auto alerts = [](const char* sender, json count) {
    return json{{"op", "lost"}, {"sender", sender}, {"alerts", count}};
  };
  const struct {
    json request;
    int status;
    std::uint64_t indications, alerts;  // of component 1 afterwards
  } cases[] = {
      {lost("a", 1, 5), 0, 5, 0},
      {lost("a", 1, 3), 0, 5, 0},  // an older total, told late
      {lost("a", 1, 7), 0, 7, 0},
      {lost("b", 1, 2), 0, 9, 0},
      {lost("b", 2, 4), 0, 9, 0},  // another component's
      {alerts("c", 3), 0, 9, 3},
      {alerts("c", 3), 0, 9, 3},
      {lost("", 1, 50), 0x201, 9, 3},
      {{{"op", "lost"}, {"lost", {{{"component", 1}, {"indications", 50}}}}}, 0x201, 9, 3},
      {{{"op", "lost"}, {"sender", "a"}, {"lost", "many"}}, 0x201, 9, 3},
      {{{"op", "lost"}, {"sender", "a"}, {"lost", {{{"component", 1}}}}}, 0x201, 9, 3},
      {lost("a", -1, 50), 0x201, 9, 3},
      {lost("a", 1, -50), 0x201, 9, 3},
      {lost("a", 1, 1.5), 0x201, 9, 3},
      {alerts("c", -4), 0x201, 9, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(*manager_, c.request).value("status", -1), c.status) << c.request.dump();
    json listed = Call(*manager_, {{"op", "components"}});
    ASSERT_EQ(listed["components"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["components"][0].value("indications_lost", -1), c.indications)
        << c.request.dump();
    EXPECT_EQ(listed["components"][0].value("alerts_lost", -1), c.alerts) << c.request.dump();
  }
}

// A manager that sends far more than it reads is slowed, not dropped and not served before
// others: its replies wait until it reads them, in order, while another manager is answered.
TEST_F(ServerTest, AFloodThatIsNotReadHoldsUpOnlyItsSender) {
  constexpr int kRequests = 1200;  // about 40 MiB of replies, more than one peer may leave unread
  auto flooder = Connect();
  ASSERT_TRUE(flooder);
  std::thread writer([fd = flooder->fd()] {
    for (int i = 1; i <= kRequests; ++i) {
      std::string line = R"({"op":"component","component":1,"id":)" + std::to_string(i) + "}\n";
      if (!wire::WriteAll(fd, line)) return;
    }
  });
  // Answered while the flood waits.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Call(*manager_, {{"op", "components"}})["status"], 0);
  int next = 1;
  for (; next <= kRequests; ++next) {
    json reply = ReadReply(*flooder);
    if (reply.value("id", 0) != next || reply.value("status", -1) != 0) break;
  }
  writer.join();
  EXPECT_EQ(next, kRequests + 1) << "replies stopped or came out of order";
}

// A manager that asks for large walks and never reads them is dropped once too much waits
// for it, and then for good: the rest of the walk in flight does not keep it open, and the
// walks it left queued are not run for nobody while another manager waits behind them.
TEST_F(PatientServerTest, AWalkerThatNeverReadsIsDroppedAndItsWalksAreNotRun) {
  if (NTORSA_SANITIZED) {
    GTEST_SKIP() << "runs in the release configuration only (NTORSA_SANITIZE is set): it "
                    "moves more than 32 MiB through the daemon";
  }
  auto binary = BinaryInstrumentation();
  ASSERT_TRUE(binary);
  // Each walk: 40 rows of a 1 MiB text, more than one manager may leave unread.
  std::atomic<int> served{0};
  std::atomic<bool> stop{false};
  std::thread instrumentation([&] {
    wire::Bytes text(4 + 1024 * 1024, 'v');
    text[0] = 0, text[1] = 0, text[2] = 16, text[3] = 0;  // the count: 1 MiB
    while (!stop) {
      wire::FrameType type;
      std::string payload, why;
      auto got = binary->NextFrame(&type, &payload, milliseconds(50), &why);
      if (got == wire::Client::Wait::kClosed) return;
      if (got != wire::Client::Wait::kMessage) continue;
      auto exchange = wire::ParseExchange(payload, &why);
      if (!exchange) return;
      std::string answer;
      for (std::uint8_t key = 1; key <= 40; ++key) {
        wire::AppendFrame(
            wire::RowFrame{exchange->xid, 0, {{1, 5, 0, {key, 0, 0, 0}}, {3, 8, 0, text}}},
            &answer);
      }
      wire::AppendFrame(wire::EndFrame{exchange->xid, 0}, &answer);
      if (!binary->SendBytes(answer, &why)) return;
      ++served;
    }
  });
  auto walker = Connect();
  ASSERT_TRUE(walker);
  std::string flood;
  for (int i = 1; i <= 16; ++i) {
    flood += R"({"op":"table","component":1,"group":5,"stream":true,"binary":true,"id":)" +
             std::to_string(i) + "}\n";
  }
  ASSERT_TRUE(wire::WriteAll(walker->fd(), flood));
  // Closed by the daemon (seen without reading what it holds): within 20 s, or never.
  pollfd hang_up{walker->fd(), POLLRDHUP, 0};
  for (int i = 0; i < 200 && (hang_up.revents & (POLLHUP | POLLRDHUP)) == 0; ++i) {
    ::poll(&hang_up, 1, 100);
  }
  std::string log;
  EXPECT_NE(hang_up.revents & (POLLHUP | POLLRDHUP), 0)
      << "the walker is still connected; walks served " << served << "\n"
      << DaemonLog(daemon_, &log, "never", milliseconds(100));
  int served_when_dropped = served;
  // Another manager's walk comes next, not after the dropped one's.
  std::string why;
  int rows = 0;
  EXPECT_TRUE(manager_->CallInParts(
      {{"op", "table"}, {"component", 1}, {"group", 5}, {"stream", true}, {"binary", true}},
      [&](json& part, std::string_view bytes) {
        wire::TableRowsReader reader(bytes);
        wire::TableRow row;
        while (reader.Next(&row)) ++rows;
        return part.value("status", 0) == 0;
      },
      &why, milliseconds(10000)))
      << why;
  EXPECT_EQ(rows, 40);
  EXPECT_LE(served, served_when_dropped + 2) << "the dropped manager's walks were run";
  stop = true;
  instrumentation.join();
}

}  // namespace
}  // namespace sl::dmisl
