// The host's and the dispatcher's tests: the fake platform, service manager and event log
// included, with what the other rooms would answer in their place: the engine, the registry
// build, the poll and the alert bridge. One FakeHost binds itself for its lifetime, keeps the
// storage log and passes the time of its sleeps; every call is recorded in order in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernel/platform.h"
#include "kernel/service_state.h"
#include "tests/support/fake_platform.h"

class FakeHost : public FakePlatform {
 public:
  FakeHost();
  ~FakeHost();

  ServicePlatform& calls() { return binding_.calls(); }
  void Rebind() { BindPlatform(&binding_.calls()); }

  // The pauses between looks at a busy word: 10 ms (the build) and 50 ms (the mailbox).
  int BuildWaits() const { return Pauses(10); }
  int MailboxWaits() const { return Pauses(50); }

  // The registry build: result, and an optional gate that holds it until OpenBuildGate().
  std::uint32_t build_result = BUILD_DONE;
  bool hold_build = false;
  void OpenBuildGate();
  void WaitForBuildStarted();
  void WaitForInventoryDone();  // the thread has reached its last step (the bridge)
  std::uint32_t alert_result = ALERT_READY;

  // The poll: an optional gate that holds the first poll until OpenPollGate().
  bool hold_poll = false;
  // When each poll came, in milliseconds of the service's clock (GetTickCount64).
  std::vector<ULONGLONG> poll_times() const;
  void OpenPollGate();
  bool WaitForPollStarted();

  // The engine.
  std::uint32_t engine_status = 0;
  std::function<void(std::uint8_t* request)> on_engine;

 private:
  FakePlatform* saved_;
  ScopedPlatform binding_;
  bool gate_open_ = false;
  bool build_started_ = false;
  bool poll_gate_open_ = false;
  bool poll_started_ = false;
  std::vector<ULONGLONG> poll_times_;
  bool inventory_done_ = false;

  friend struct FakeRoomCalls;
};

// A state directory of its own and a fast clock for the whole test binary.
void UseFreshStateDirectory();
