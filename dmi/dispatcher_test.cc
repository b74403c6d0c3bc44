// The mailbox and the dispatcher: routing by command, the build wait, the reply.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "dmi/dmi_client.h"
#include "tests/support/fake_host.h"
#include "kernel/byte_fields.h"
#include "kernel/service_state.h"
#include "tests/support/wait_until.h"

namespace {

struct Reply {
  std::uint32_t LevelCheck;
  std::uint32_t Request;
  std::uint32_t Status;
  std::uint32_t MailboxBusy;  // as the callback saw it
};

// RecordReply appends here on whichever thread runs DispatchRequest, while the test thread may be
// reading.
std::mutex replies_lock;
std::vector<Reply> replies;
// Runs inside the reply callback, so a test can hold the dispatcher there while the mailbox is
// still claimed. Empty means no hook.
std::function<void()> while_replying;

std::uint32_t RecordReply(void* ci_reply) {
  auto* reply = static_cast<std::uint8_t*>(ci_reply);
  const std::span<const std::uint8_t> words(reply, CI_REPLY_SIZE);
  const std::uint32_t busy = AtomicWord(CurrentState->MailboxBusy).load();
  // The hook runs before replies_lock is taken, so a hook that waits does not block a test that is
  // reading replies.
  if (while_replying) while_replying();
  std::lock_guard<std::mutex> hold(replies_lock);
  replies.push_back({GetWord(words, 0), GetWord(words, 4), GetWord(words, 8), busy});
  return 0;
}

// A CiRequest as the Service Layer hands it over: its command and its reply routine.
struct Request {
  std::array<std::uint8_t, 96> Bytes{};
  Request(FakeHost& fake, std::uint32_t command) {
    PutWord(Bytes, 4, command);
    // Stored as a handle, since Answer turns this word back into an address with DmiAddressOf
    // before calling it.
    PutWord(Bytes, 60, fake.HandleOf(reinterpret_cast<const void*>(RecordReply)));
    fake.SetExtent(Bytes.data(), Bytes.size());
  }
  std::uint8_t* data() { return Bytes.data(); }
};

// Publishes an initialised, built state through CurrentState and leaves the worker's part to the
// tests, which wait for the event and call DispatchRequest themselves.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFreshStateDirectory();
    events_.StopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Manual reset: the event stays set after a wait returns, so whoever waits has to reset it.
    events_.RequestEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state_.Events = &events_;
    state_.Initialised = 1;
    state_.Contexts[1].BuildState = BUILD_DONE;
    CurrentState = &state_;
    replies.clear();
    while_replying = nullptr;
  }
  void TearDown() override {
    CurrentState = nullptr;
    CloseHandle(events_.StopEvent);
    CloseHandle(events_.RequestEvent);
    while_replying = nullptr;
  }

  // What the worker's loop does when the request event fires.
  void Post(std::uint8_t* request) {
    ASSERT_EQ(RequestCallback(request), 0u);
    ASSERT_EQ(WaitForSingleObject(events_.RequestEvent, INFINITE), WAIT_OBJECT_0);
    // Reset before dispatching: DispatchRequest frees the mailbox, after which another thread may
    // post and set the event again, and a later reset would lose that request.
    ResetEvent(events_.RequestEvent);
    DispatchRequest(&state_);
  }

  FakeHost fake_;
  ServiceState state_{};
  EventPair events_{};
};

struct RouteCase {
  std::uint32_t Command;
  const char* EngineCall;  // null: no engine call
  std::uint32_t Status;
};

class RouteTest : public DispatcherTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTest, ByCommand) {
  const RouteCase& c = GetParam();
  // 42 differs from the dispatcher's own 514, so the status shows which of the two answered.
  fake_.engine_status = 42;
  Request request(fake_, c.Command);
  Post(request.data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].LevelCheck, DMI_LEVEL_CHECK);
  EXPECT_EQ(replies[0].Request, fake_.HandleOf(request.data()));
  EXPECT_EQ(replies[0].Status, c.Status);
  EXPECT_EQ(replies[0].MailboxBusy, 1u) << "the mailbox stays claimed while the reply runs";
  const auto log = fake_.LogSnapshot();
  if (c.EngineCall == nullptr) {
    EXPECT_TRUE(log.empty());
  } else {
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::string(c.EngineCall) + " " + std::to_string(c.Command));
  }
  EXPECT_EQ(state_.PendingRequest, nullptr);
  EXPECT_EQ(state_.MailboxBusy, 0u);
}

// 767 and 775 lie just outside the routed range 768 to 774. They and 0 get the dispatcher's 514
// with no engine call.
INSTANTIATE_TEST_SUITE_P(
    Commands, RouteTest,
    ::testing::Values(RouteCase{767, nullptr, 514}, RouteCase{768, "GetAttribute", 42},
                      RouteCase{769, "SetAttributes", 42}, RouteCase{770, "SetAttributes", 42},
                      RouteCase{771, "SetAttributes", 42}, RouteCase{772, "GetRowAttribute", 42},
                      RouteCase{773, "GetRowAttribute", 42}, RouteCase{774, "GetRowAttribute", 42},
                      RouteCase{775, nullptr, 514}, RouteCase{0, nullptr, 514}),
    [](const auto& info) { return "Command" + std::to_string(info.param.Command); });

// With a finished build 775 would be answered 514, but the failed build is tested before the
// command is routed, so it gets 65539 like the others.
TEST_F(DispatcherTest, FailedBuildAnswersNotReadyEvenToABadCode) {
  state_.Contexts[1].BuildState = BUILD_FAILED;
  for (std::uint32_t command : {768u, 773u, 775u}) {
    Request request(fake_, command);
    Post(request.data());
  }
  ASSERT_EQ(replies.size(), 3u);
  for (const Reply& reply : replies) EXPECT_EQ(reply.Status, 65539u);
  EXPECT_TRUE(fake_.LogSnapshot().empty()) << "no engine call";
}

// Only BUILD_IN_PROGRESS and BUILD_FAILED keep a request from being routed. With nothing found,
// 773 still reaches the engine and its 266 comes back unchanged.
TEST_F(DispatcherTest, NothingFoundStillDispatches) {
  state_.Contexts[1].BuildState = BUILD_NOTHING_FOUND;
  fake_.engine_status = 266;
  Request request(fake_, 773);
  Post(request.data());
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Status, 266u);
}

TEST_F(DispatcherTest, RequestDuringTheBuildIsAnsweredAfterIt) {
  state_.Contexts[1].BuildState = BUILD_IN_PROGRESS;
  Request request(fake_, 768);
  ASSERT_EQ(RequestCallback(request.data()), 0u);
  // Answer polls BuildState until the build ends, so the dispatch needs its own thread while the
  // test changes that state.
  std::thread worker([&] { DispatchRequest(&state_); });
  ASSERT_TRUE(ntorsa_testing::WaitUntil([&] { return fake_.BuildWaits() >= 3; }));
  {
    std::lock_guard<std::mutex> hold(replies_lock);
    EXPECT_TRUE(replies.empty()) << "no answer while the registry is being built";
  }
  EXPECT_TRUE(fake_.LogSnapshot().empty());
  AtomicWord(state_.Contexts[1].BuildState).store(BUILD_DONE, std::memory_order_release);
  worker.join();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Status, 0u);
  EXPECT_EQ(fake_.LogSnapshot(), std::vector<std::string>{"GetAttribute 768"});
}

TEST_F(DispatcherTest, TwoServiceLayerThreadsPostAtOnce) {
  Request first(fake_, 768);
  Request second(fake_, 772);
  // The first answer is held until the other poster has waited at least one 50 ms step.
  while_replying = [&] {
    while_replying = nullptr;
    EXPECT_TRUE(ntorsa_testing::WaitUntil([&] { return fake_.MailboxWaits() >= 1; }));
  };
  std::thread a([&] { RequestCallback(first.data()); });
  std::thread b([&] { RequestCallback(second.data()); });
  // The test thread acts as the worker. The second poster can claim the mailbox only after the
  // first DispatchRequest has released it, so each pass answers one request.
  for (int answered = 0; answered < 2; ++answered) {
    ASSERT_EQ(WaitForSingleObject(events_.RequestEvent, INFINITE), WAIT_OBJECT_0);
    ResetEvent(events_.RequestEvent);
    DispatchRequest(&state_);
  }
  a.join();
  b.join();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].Request, replies[1].Request) << "each request answered once";
  // Either thread may win the mailbox first, so the order of the two replies is left open.
  for (const Reply& reply : replies) {
    EXPECT_TRUE(reply.Request == fake_.HandleOf(first.data()) ||
                reply.Request == fake_.HandleOf(second.data()));
  }
  EXPECT_GE(fake_.MailboxWaits(), 1);
}

TEST_F(DispatcherTest, NothingPendingOrNotInitialisedFreesTheMailbox) {
  state_.MailboxBusy = 1;
  DispatchRequest(&state_);
  EXPECT_EQ(state_.MailboxBusy, 0u);

  Request request(fake_, 768);
  ASSERT_EQ(RequestCallback(request.data()), 0u);
  // The request is already in the mailbox when the service stops being initialised.
  // DispatchRequest then skips the answer but still releases the claim, so no poster is left
  // waiting.
  state_.Initialised = 0;
  DispatchRequest(&state_);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(state_.MailboxBusy, 0u);
}

TEST_F(DispatcherTest, EnvelopeTooShortIsNotRead) {
  Request request(fake_, 768);
  // The reply routine's handle occupies bytes 60 to 63. Answer returns before routing, yet
  // DispatchRequest still drops the request and frees the mailbox.
  fake_.SetExtent(request.data(), 60);  // ends before its reply routine
  Post(request.data());
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(fake_.LogSnapshot().empty());
  EXPECT_EQ(state_.MailboxBusy, 0u);
}

}  // namespace
