// The tests' one stand-in for the platform behind the service's seam: a Service Layer (its handle
// table with block extents and named addresses, DmiInvoke answering from a script and completing
// on threads of its own, indications), storage, the clock, threads and semaphores, the storage
// devices, the context's Lock, the alert library, and the service manager with the event log.
// Each answers from the settings below and records what was asked of it.
//
// A test points CurrentFakePlatform at its own record, binds FakePlatformBinding() (or one of
// the other two bindings) with a ScopedPlatform and overrides what else it needs. The record is
// safe to share with the threads the code under test starts: every call locks `guard`; a test
// reads the fields directly once those threads are done, or through the locked accessors while
// they run.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dmi/command_blocks.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"

struct CiContext;

struct FakeSenseAnswer {
  std::uint32_t result;
  std::uint8_t bytes[3];
};

struct FakeAppendedParameter {
  std::string name;
  std::string value;  // value_length bytes as handed over, terminator included
  std::uint16_t value_length;
};

struct FakeAlertCall {
  std::string kind;  // "register" or "issue"
  std::string originator;
  std::uint16_t source_length;
  std::string source;
  std::uint32_t time;
  std::uint8_t severity;
  std::uint8_t sequence;
  std::vector<FakeAppendedParameter> parameters;
};

// How the Service Layer answers one command.
struct FakeCommandAnswer {
  std::uint32_t Invoke = 0;  // DmiInvoke's own result
  std::uint32_t Status = 0;  // the block's Status, for the commands that complete later
  std::uint32_t Value = 0;   // management handle, component id or CI handle
};

struct FakePlatform {
  FakePlatform() = default;
  // Waits for the threads it started and its completions, forgets the addresses it named and
  // frees the storage still allocated.
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Held by every call while it touches the record; `changed` is notified under it.
  mutable std::mutex guard;
  std::condition_variable changed;

  // Everything that happened, in order: "lock", "unlock", "sense a/d", "indicate", "issue",
  // "register", "sleep N", "load NAME", "resolve NAME", "free-library", "unregister",
  // "DmiInvoke N", "CreateThread N", "thread ended", the service manager's calls, and, with
  // log_storage, "Allocate #n SIZE", "Allocate #n failed" and "Release #n" ...
  std::vector<std::string> log;
  void Log(std::string entry);
  std::vector<std::string> LogSnapshot() const;
  bool Logged(const std::string& entry) const;
  void ClearLog();

  CiContext* context = nullptr;  // whose Lock the devices and indications expect held

  // The devices, as discovery and the SCSI command layer reach them.
  std::uint32_t DiscoverResult = 0;
  std::map<std::pair<int, int>, std::uint32_t> Support;    // absent: 0 (supported)
  std::map<std::pair<int, int>, std::uint32_t> UnitReady;  // absent: 0 (ready)
  std::uint32_t SetPredictionResult = 0;
  struct Switch {
    int Adapter, Device, On;
  };
  std::vector<Switch> SetPredictionCalls;
  int SupportTestCalls = 0;
  int TestUnitReadyCalls = 0;
  // Sense answers by (adapter index, device index); a device not listed cannot be opened.
  std::map<std::pair<int, int>, FakeSenseAnswer> devices;
  std::vector<std::pair<int, int>> asked;
  bool lock_held_at_every_sense = true;
  bool lock_held_at_every_indicate = true;

  // The Service Layer's indications.
  std::uint32_t indicate_result = 0;
  std::vector<std::vector<std::uint8_t>> indicated;  // copies of every block handed over
  std::vector<void*> indicated_blocks;
  std::vector<std::uint32_t> named;  // handles of addresses that are not blocks, as first asked

  // The Service Layer's commands. DmiInvoke records each block, answers from `answers` and, for
  // the commands that complete later, writes Status and the response on a thread of its own and
  // calls the completion routine that REGISTER_MGMT handed over.
  std::map<std::uint32_t, FakeCommandAnswer> answers = {{REGISTER_MGMT, {0, 0, 77}},
                                                        {FIND_COMPONENT_BY_CLASS, {0, 0, 5}},
                                                        {INSTALL_COMPONENT, {0, 0, 6}},
                                                        {REGISTER_CI, {0, 0, 99}}};
  struct SentBlock {
    std::uint32_t Command;
    std::array<std::uint8_t, COMMAND_BUFFER_SIZE> Buffer;  // CommandBuffer as DmiInvoke saw it
  };
  std::vector<SentBlock> sent() const;
  // The completion routine, as a REGISTER_MGMT would have given it.
  void SetCompletion(std::uint32_t handle) { completion_handle.store(handle); }
  // Waits until every completion thread started so far has finished.
  void JoinCompletions();
  // The handle table, naming for this record: what it names is forgotten with it.
  std::uint32_t HandleOf(const void* address);
  void* AddressOf(std::uint32_t handle) const;
  void SetExtent(const void* block, std::uint32_t size);
  std::uint32_t Extent(const void* pointer) const;

  // Storage. Requests are numbered from 0; the log names them from #1.
  int Allocations = 0;            // storage requests so far
  int FailAllocation = -1;        // the number of the one request that fails (counted from 0)
  int allocations_to_refuse = 0;  // the next n requests fail
  int AllocationFill = 0;         // the byte new storage is filled with
  bool log_storage = false;       // requests and releases go into the log
  std::map<void*, int> live;      // storage not yet released, with its request's number
  std::map<void*, int> frees;
  bool WaitForAllReleased();  // every allocation has been released (bounded)

  // The clock: sleeps are recorded, not slept, unless sleeps_pass_time.
  std::uint32_t Now = 1'700'000'000;
  std::vector<DWORD> sleeps;
  std::function<void()> on_sleep;
  bool sleeps_pass_time = false;  // a sleep also waits on the platform's (scaled) clock
  // Pauses of these lengths are only counted: the pauses between looks at a busy word are no
  // part of any sequence worth checking.
  std::set<DWORD> counted_pauses;
  int Pauses(DWORD milliseconds) const;

  // Semaphores and threads: the n-th semaphore fails (counted from 1; 0 never), and so does
  // every thread when fail_thread; the threads started are counted until they return.
  int fail_semaphore = 0;
  bool fail_thread = false;
  bool WaitForThreadsEnded();  // every thread started through CreateThread has returned

  // The alert library.
  bool library_present = true;
  std::set<std::string> missing_entry_points;
  std::deque<int> originator_results;  // then 1
  std::deque<int> append_results;      // -1 or absent: succeed
  std::deque<int> register_results;    // then 1
  std::deque<int> issue_results;       // then 1
  std::vector<FakeAppendedParameter> pending_parameters;
  std::vector<FakeAlertCall> alerts;
  int libraries_loaded = 0;
  int library_calls = 0;  // calls of any entry point

  // The service manager, from the service's side, and the event log.
  std::vector<SERVICE_STATUS> reports() const;
  bool WaitForReport(DWORD state, int occurrence = 1);  // bounded
  int refuse_report = 0;                                // the n-th SetServiceStatus is refused
  DWORD refuse_error = ERROR_INVALID_HANDLE;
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
  std::vector<DWORD> query_states;  // answered in turn; the last one repeats; 0 fails
  bool delete_succeeds = true;
  DWORD module_length = 0;  // 0: the real path
  std::string installed_path;

  // System messages: a text for a code overrides the real table.
  std::map<DWORD, std::string> messages;

  // Kept by the calls themselves.
  std::vector<SentBlock> sent_blocks;
  std::vector<std::thread> completions;
  std::atomic<std::uint32_t> completion_handle{0};
  std::set<const void*> named_addresses;
  int semaphores_created = 0;
  int threads_running = 0;
  std::map<DWORD, int> pause_counts;
  std::vector<SERVICE_STATUS> status_reports;
  std::vector<EventEntry> event_entries;
  std::size_t query_index = 0;
};
extern FakePlatform* CurrentFakePlatform;

// Only the handle table and the clock: the devices, the Lock, storage, indications and the
// loader are the real ones (the hardware is then the machine substitute's).
ServicePlatform FakePlatformOverMachine();
// The Service Layer, storage, the clock, threads and semaphores, the devices, the Lock and the
// alert library, over BasePlatform; the service manager and the event log are the real ones.
ServicePlatform FakePlatformBinding();
// All of the above, with the service manager, the event log, system messages and the
// executable's path as well.
ServicePlatform FakePlatformWithServiceManager();

// The handle table, which outlives any one record: a block is named with its extent; any other
// address is named on first use.
// Names and extents may be asked for from any thread.
std::uint32_t FakeNameBlock(std::uint8_t* base, std::size_t size);
void FakeSetExtent(const void* base, std::size_t size);  // names base if it has no name yet
void FakeForgetBlock(const void* base);
std::uint32_t FakeHandleOf(const void* address);
void* FakeAddressOf(std::uint32_t handle);
std::uint32_t FakeBlockExtent(const void* pointer);
