/*
 * Answers for the service's neighbours through static callbacks that find the one live FakeHost in
 * an atomic pointer, since plain function pointers carry no context. Callbacks on service threads
 * set flags under the shared mutex and notify one condition variable, on which tests wait. A test
 * can hold a build or a poll at a gate until it opens it. The destructor opens both gates and
 * waits for the threads before it withdraws the pointer.
 */
#include "tests/support/fake_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ci/instance_registry.h"
#include "kernel/byte_fields.h"
#include "kernel/scsi_table.h"
#include "tests/support/fake_platform_calls.h"
#include "tests/support/state_directory_environment.h"

namespace {

std::atomic<FakeHost*> current_host{nullptr};

using fake_platform_calls::kPatience;

}  // namespace

// What the engine, the registry build, the poll and the alert bridge answer to the host.
struct FakeRoomCalls {
  // Dereferences without a null check, so no callback may run outside the lifetime of a FakeHost,
  // and two must not be alive at once.
  static FakeHost& Host() { return *current_host.load(); }

  static std::uint32_t Engine(const char* name, std::uint8_t* request) {
    FakeHost& f = Host();
    // Logs the call's name with the word at offset 4 of the request, so a request must hold at
    // least eight bytes.
    f.Log(std::string(name) + " " + std::to_string(GetWord({request, 8}, 4)));
    // The hook runs before the return and may write a reply into the request.
    if (f.on_engine) f.on_engine(request);
    return f.engine_status;
  }
  static std::uint32_t GetAttribute(CiContext*, std::uint8_t* r) {
    return Engine("GetAttribute", r);
  }
  static std::uint32_t GetRowAttribute(CiContext*, std::uint8_t* r) {
    return Engine("GetRowAttribute", r);
  }
  static std::uint32_t SetAttributes(CiContext*, std::uint8_t* r) {
    return Engine("SetAttributes", r);
  }

  static std::uint32_t BuildInstanceRegistry(CiContext* context) {
    FakeHost& f = Host();
    f.Log("BuildInstanceRegistry");
    {
      std::unique_lock<std::mutex> hold(f.guard);
      // Announced before the gate, so WaitForBuildStarted can return while the build is still
      // held.
      f.build_started_ = true;
      f.changed.notify_all();
      // Waiting releases the mutex, which lets OpenBuildGate take it. The predicate also covers a
      // gate opened before the build got here.
      if (f.hold_build) f.changed.wait(hold, [&] { return f.gate_open_; });
    }
    // What a real build touches: the records, the SCSI table and the monitor list.
    context->Instances->Controllers.LastId = 1;
    context->RowCache->CachedGroup = 0;
    context->ScsiTable->NumberOfAdapters = 0;
    // Stored last with release order, so a thread that loads the list with acquire order also sees
    // the writes above.
    AtomicMonitorList(*context).store(nullptr, std::memory_order_release);
    return f.build_result;
  }
  static void FreeInstanceRegistry(CiContext* context) {
    Host().Log("FreeInstanceRegistry");
    context->Instances->Controllers.LastId = 0;
  }
  static void PollPredictiveFailure(CiContext*) {
    FakeHost& f = Host();
    std::unique_lock<std::mutex> hold(f.guard);
    // The mutex is already held here, so the entry goes straight into the log; the other callbacks
    // call Log before they lock.
    f.log.push_back("PollPredictiveFailure");
    f.poll_started_ = true;
    // Taken before the gate, so time spent held there does not shift the recorded start of the
    // poll.
    f.poll_times_.push_back(GetTickCount64());
    f.changed.notify_all();
    if (f.hold_poll) f.changed.wait(hold, [&] { return f.poll_gate_open_; });
  }
  static std::uint32_t StartAlertBridge() {
    FakeHost& f = Host();
    f.Log("StartAlertBridge");
    std::lock_guard<std::mutex> hold(f.guard);
    f.inventory_done_ = true;
    f.changed.notify_all();
    return f.alert_result;
  }
  static void StopAlertBridge() { Host().Log("StopAlertBridge"); }

  static ServicePlatform Binding() {
    // Starts from the fake platform's table, so whatever is not replaced below keeps its answer
    // from there.
    ServicePlatform calls = FakePlatformWithServiceManager();
    static const int tables = 0;  // stands for the constant tables, never read by the fakes
    calls.GroupTable = reinterpret_cast<const GroupDescriptor*>(&tables);
    calls.KeyedGroups = reinterpret_cast<const std::uint32_t*>(&tables);
    calls.SettableTable = reinterpret_cast<const SettableAttribute*>(&tables);
    calls.GetAttribute = GetAttribute;
    calls.GetRowAttribute = GetRowAttribute;
    calls.SetAttributes = SetAttributes;
    calls.BuildInstanceRegistry = BuildInstanceRegistry;
    calls.FreeInstanceRegistry = FreeInstanceRegistry;
    calls.PollPredictiveFailure = PollPredictiveFailure;
    calls.StartAlertBridge = StartAlertBridge;
    calls.StopAlertBridge = StopAlertBridge;
    return calls;
  }
};

FakeHost::FakeHost() : saved_(CurrentFakePlatform), binding_(FakeRoomCalls::Binding()) {
  log_storage = true;
  sleeps_pass_time = true;
  // These lengths have to match the ones BuildWaits and MailboxWaits ask for.
  counted_pauses = {10, 50};
  current_host.store(this);
  CurrentFakePlatform = this;
}

FakeHost::~FakeHost() {
  // The service's threads may still be waiting at a gate, and they reach this object's fields.
  OpenBuildGate();
  OpenPollGate();
  // The pointers below may be cleared only once the threads have ended, because a late callback
  // would dereference null in Host().
  WaitForThreadsEnded();
  JoinCompletions();
  CurrentFakePlatform = saved_;
  current_host.store(nullptr);
}

void FakeHost::OpenBuildGate() {
  std::lock_guard<std::mutex> hold(guard);
  gate_open_ = true;
  changed.notify_all();
}

void FakeHost::OpenPollGate() {
  std::lock_guard<std::mutex> hold(guard);
  poll_gate_open_ = true;
  changed.notify_all();
}

// Returns a copy made under the lock, since the poll thread may append at the same time.
std::vector<ULONGLONG> FakeHost::poll_times() const {
  std::lock_guard<std::mutex> hold(guard);
  return poll_times_;
}

// Returns false when the patience runs out. The two waits below return nothing, so a timeout there
// shows only in what the test checks next.
bool FakeHost::WaitForPollStarted() {
  std::unique_lock<std::mutex> hold(guard);
  return changed.wait_for(hold, kPatience, [&] { return poll_started_; });
}

void FakeHost::WaitForBuildStarted() {
  std::unique_lock<std::mutex> hold(guard);
  changed.wait_for(hold, kPatience, [&] { return build_started_; });
}

void FakeHost::WaitForInventoryDone() {
  std::unique_lock<std::mutex> hold(guard);
  changed.wait_for(hold, kPatience, [&] { return inventory_done_; });
}

namespace {

// One state directory and a fast clock per test process, set before any call reads them (both
// are read once per process), and removed when the process's tests are done.
::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(
    new ntorsa_testing::StateDirectoryEnvironment("host", {{"NTORSA_CLOCK_SCALE", "1000"}}));

}  // namespace

// Does no work when called: the registration happens during static initialisation. Referring to
// this function makes the linker take this object file from a static library, and the registration
// with it.
void UseFreshStateDirectory() { (void)environment; }
