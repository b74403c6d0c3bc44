// Doubles for everything the host and the dispatcher call through the seam: a small Service Layer (handle table,
// scripted answers to the six commands, completion on a thread of its own), the engine, the
// registry build, the monitor, memory, and the service manager and event log. One FakeHost
// binds itself for its lifetime; every call is recorded in order in log().
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/platform.h"
#include "kernel/service_state.h"

struct CommandAnswer {
  std::uint32_t Invoke = 0;  // DmiInvoke's own result
  std::uint32_t Status = 0;  // the block's Status, for the commands that complete later
  std::uint32_t Value = 0;   // management handle, component id or CI handle
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  ServicePlatform& calls() { return calls_; }
  void Rebind() { BindPlatform(&calls_); }

  // The ordered record of calls ("DmiInvoke 256", "Release #2", "StopAlertBridge", ...).
  std::vector<std::string> log() const;
  void Log(std::string entry);
  void ClearLog();
  bool Logged(const std::string& entry) const;

  // The Service Layer.
  std::map<std::uint32_t, CommandAnswer> answers;
  struct SentBlock {
    std::uint32_t Command;
    std::array<std::uint8_t, COMMAND_BUFFER_SIZE> Buffer;  // CommandBuffer as DmiInvoke saw it
  };
  std::vector<SentBlock> sent() const;
  std::uint32_t HandleOf(const void* address);
  void* AddressOf(std::uint32_t handle);
  void SetExtent(const void* block, std::uint32_t size);
  std::uint32_t Extent(const void* pointer);
  // The completion routine, as a REGISTER_MGMT would have given it.
  void SetCompletion(std::uint32_t handle) { completion_handle_ = handle; }
  // Waits until every completion thread started so far has finished.
  void JoinCompletions();

  // Memory and platform failures: the n-th call fails (1-based; 0 never).
  int fail_allocation = 0;
  int fail_semaphore = 0;
  bool fail_thread = false;

  // The registry build: result, and an optional gate that holds it until OpenBuildGate().
  std::uint32_t build_result = BUILD_DONE;
  bool hold_build = false;
  void OpenBuildGate();
  void WaitForBuildStarted();
  void WaitForInventoryDone();  // the thread has reached its last step (the bridge)
  bool WaitForAllReleased();    // every allocation has been released
  bool WaitForThreadsEnded();   // every thread started through CreateThread has returned
  std::uint32_t alert_result = ALERT_READY;

  // The poll: an optional gate that holds the first poll until OpenPollGate().
  bool hold_poll = false;
  // When each poll came, in milliseconds of the service's clock (GetTickCount64).
  std::vector<ULONGLONG> poll_times() const;
  void OpenPollGate();
  bool WaitForPollStarted();

  // Pauses between looks at a busy word: 10 ms (the build) and 50 ms (the mailbox).
  std::atomic<int> build_waits{0};
  std::atomic<int> mailbox_waits{0};

  // The engine.
  std::uint32_t engine_status = 0;
  std::function<void(std::uint8_t* request)> on_engine;

  // Service control.
  std::vector<SERVICE_STATUS> reports() const;
  bool WaitForReport(DWORD state, int occurrence = 1);
  int refuse_report = 0;  // the n-th SetServiceStatus is refused
  DWORD refuse_error = ERROR_INVALID_HANDLE;
  std::function<void(const SERVICE_STATUS&)> on_report;
  LPHANDLER_FUNCTION control_handler = nullptr;
  bool refuse_handler_registration = false;
  struct EventEntry {
    WORD Type;
    std::vector<std::string> Strings;
  };
  std::vector<EventEntry> events() const;
  bool dispatcher_result = FALSE;
  DWORD dispatcher_error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;

  // The installer's service manager.
  bool scm_open = true;
  DWORD scm_error = ERROR_ACCESS_DENIED;
  bool service_exists = true;
  bool create_succeeds = true;
  DWORD create_error = ERROR_SERVICE_EXISTS;
  bool stop_accepted = true;
  std::vector<DWORD> query_states;  // answered in turn; the last one repeats
  bool delete_succeeds = true;
  DWORD module_length = 0;  // 0: the real path
  std::string installed_path;

  // System messages: a text for a code overrides the real table.
  std::map<DWORD, std::string> messages;

 private:
  ServicePlatform calls_{};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<SentBlock> sent_;
  void Remember(const void* address);
  std::set<const void*> named_;  // in the fake platform's handle table
  std::vector<std::thread> completions_;
  std::atomic<std::uint32_t> completion_handle_{0};
  std::map<void*, int> allocations_;
  int allocation_count_ = 0;
  int semaphore_count_ = 0;
  int threads_running_ = 0;
  bool gate_open_ = false;
  bool build_started_ = false;
  bool poll_gate_open_ = false;
  bool poll_started_ = false;
  std::vector<ULONGLONG> poll_times_;
  bool inventory_done_ = false;
  std::vector<SERVICE_STATUS> reports_;
  std::vector<EventEntry> events_;
  std::size_t query_index_ = 0;

  friend struct FakePlatformCalls;
};

FakeHost& Fake();

// A state directory of its own and a fast clock for the whole test binary.
void UseFreshStateDirectory();
