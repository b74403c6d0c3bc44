/*
 * Carries one run of the service from start-up to release. RunWorker creates the events, StartUp
 * allocates memory, registers with DMI, starts the inventory thread and binds the component, and
 * MainLoop then polls and dispatches requests until a stop leads to Teardown. The worker and the
 * inventory thread share one WorkerLifetime, and the last to let go deletes it. Teardown does not
 * wait for a running inventory build: it leaves the release to that thread. Flags under the
 * lifetime's mutex make sure the release happens once.
 */
#include "service/worker.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dmi/dmi_client.h"
#include "kernel/platform.h"
#include "kernel/scsi_table.h"
#include "kernel/service_names.h"
#include "service/status_report.h"

// Allocated on the heap so that an inventory build can outlast RunWorker. The worker and the
// inventory thread each end with one LetGo.
struct WorkerLifetime : StateHolder {
  ServiceState State{};
  SCSITable Table{};
  EventPair Events{};

  // Guards the four flags below, which together decide which thread releases the state.
  std::mutex Mutex;
  bool InventoryRunning = false;  // from thread start until InventoryThread has returned
  bool ReleasePending = false;    // Teardown found the thread running and left the release
  bool BridgeStopped = false;
  bool Released = false;
};

namespace {

// SignalStop and the closing of StopEvent exclude each other.
std::mutex stop_event_lock;

// Whether the last RunWorker left before its main loop; read once it has returned.
std::atomic<bool> start_failed{false};

// What a start-up result code means, for the console of a debug run.
std::string StartUpCause(std::uint32_t rc) {
  switch (rc) {
    case STARTUP_NO_COMMAND_BUFFER:  // also STARTUP_NO_COMPONENT
      return "the component was neither found nor installed from " + MifPath(MIF_FILE_NAME) +
             " (or no memory for the command buffer)";
    case STARTUP_NO_RESPONSE_BUFFER:
    case STARTUP_NO_INSTANCES:
    case STARTUP_NO_ROW_CACHE:
    // Contexts[0] reports the same failures with the offset added, so both contexts share one
    // message.
    case STARTUP_NO_INSTANCES + STARTUP_SPARE_CONTEXT_OFFSET:
    case STARTUP_NO_ROW_CACHE + STARTUP_SPARE_CONTEXT_OFFSET:
      return "no memory for the buffers and context records";
    case STARTUP_NO_COMPLETION_SEMAPHORE:
    case STARTUP_NO_SPARE_SEMAPHORE:
      return "a semaphore could not be created";
    case STARTUP_NO_INVENTORY_THREAD:
      return "the inventory thread could not be started";
    case COMMAND_BLOCK_TOO_LONG:
      return "the MIF path " + MifPath(MIF_FILE_NAME) + " is too long for a command block";
    default: {
      char status[48];
      std::snprintf(status, sizeof status, "the DMI Service Layer answered 0x%x",
                    static_cast<unsigned>(rc));
      return status;
    }
  }
}

// A debug run has no service manager to take the stop-pending exit code: it is printed.
void ReportStartUpFailure(std::uint32_t rc) {
  if (!DebugMode) return;
  std::printf("%s failed to start - %s (0x%x)\n", DISPLAY_NAME, StartUpCause(rc).c_str(),
              static_cast<unsigned>(STARTUP_FAILURE_BIT | rc));
  std::fflush(stdout);
}

// Stops the bridge once, if it was started, then frees the state's memory.
void FinishRelease(WorkerLifetime* lifetime, ServiceState* state) {
  bool stop_bridge = false;
  {
    std::lock_guard<std::mutex> hold(lifetime->Mutex);
    // Retire comes here again after a normal Teardown, and this check makes that second call do
    // nothing.
    if (lifetime->Released) return;
    lifetime->Released = true;
    // A bridge that never became ready is not stopped. The acquire pairs with the release store at
    // the end of InventoryThread.
    stop_bridge = !lifetime->BridgeStopped &&
                  AtomicWord(state->AlertState).load(std::memory_order_acquire) == ALERT_READY;
    lifetime->BridgeStopped = true;
  }
  if (stop_bridge) Platform().StopAlertBridge();
  ReleaseState(state);
}

// Called by the last holder. A start-up that failed after the thread had started ran no
// teardown: what the state still holds goes now, when nothing uses it any more.
void Retire(StateHolder* holder) {
  auto* lifetime = static_cast<WorkerLifetime*>(holder);
  FinishRelease(lifetime, &lifetime->State);
  delete lifetime;
}

void LetGo(WorkerLifetime* lifetime) { LetGoHolder(lifetime); }

DWORD InventoryThreadEntry(LPVOID parameter) {
  auto* lifetime = static_cast<WorkerLifetime*>(parameter);
  InventoryThread(&lifetime->State);
  bool release;
  {
    // Clearing one flag and reading the other under a single lock leaves no gap: Teardown either
    // sees the thread running and its request is picked up here, or sees it finished and releases
    // the state itself.
    std::lock_guard<std::mutex> hold(lifetime->Mutex);
    lifetime->InventoryRunning = false;
    release = lifetime->ReleasePending;
  }
  if (release) FinishRelease(lifetime, &lifetime->State);
  // Must stay last, because it may delete the lifetime.
  LetGo(lifetime);
  return 0;
}

bool TeardownPending(ServiceState* state) {
  auto* lifetime = static_cast<WorkerLifetime*>(state->Lifetime);
  if (lifetime == nullptr) return false;
  std::lock_guard<std::mutex> hold(lifetime->Mutex);
  return lifetime->ReleasePending;
}

void* AllocateZeroed(std::size_t size) {
  void* memory = Platform().Allocate(size);
  // Null is passed through for the caller to test.
  if (memory != nullptr) std::memset(memory, 0, size);
  return memory;
}

void ReleaseIfHeld(void* memory) {
  if (memory != nullptr) Platform().Release(memory);
}

// What is left of the minute that ends at minute_end, for the next wait.
DWORD RemainingOf(ULONGLONG minute_end) {
  const ULONGLONG now = GetTickCount64();
  // The subtraction is unsigned, so a late call would wrap to a huge wait without the check. With
  // minute_end at 60000, a call at 45000 gives 15000 and one at 60010 gives 0.
  return now >= minute_end ? 0 : static_cast<DWORD>(minute_end - now);
}

// A poll tick comes once a minute whatever the requests: a request only interrupts the wait,
// which then resumes for what remains of the minute. A new minute starts when a poll is done.
void MainLoop(ServiceState* state, HANDLE stop_event, HANDLE request_event) {
  // When both events are set the wait returns the lower index, so a stop wins over a pending
  // request.
  const HANDLE events[2] = {stop_event, request_event};
  ULONGLONG minute_end = GetTickCount64() + POLL_TICK_MILLISECONDS;
  for (;;) {
    const DWORD woken = WaitForMultipleObjects(2, events, FALSE, RemainingOf(minute_end));
    if (woken == WAIT_TIMEOUT) {
      Platform().PollPredictiveFailure(&state->Contexts[1]);
      minute_end = GetTickCount64() + POLL_TICK_MILLISECONDS;
    } else if (woken == WAIT_OBJECT_0 + 1) {
      // The event is manual-reset. Resetting it before the dispatch means that a request signalled
      // during the dispatch wakes the loop again; resetting it afterwards could lose that signal.
      ResetEvent(request_event);
      DispatchRequest(state);
    } else if (woken == WAIT_OBJECT_0) {
      Teardown();
      return;
    }
  }
}

}  // namespace

bool WorkerStartFailed() { return start_failed.load(); }

void SignalStop() {
  std::lock_guard<std::mutex> hold(stop_event_lock);
  // Null before RunWorker publishes its event and after it withdraws it. The event is
  // manual-reset, so a stop signalled before MainLoop starts to wait is still found there.
  if (StopEvent != nullptr) SetEvent(StopEvent);
}

void RunWorker(DWORD, LPSTR*) {
  auto* lifetime = new WorkerLifetime;
  lifetime->Owned = &lifetime->State;
  lifetime->Finish = Retire;
  HANDLE stop_event = nullptr;
  HANDLE request_event = nullptr;
  // Assumed failed until the running report is accepted, so no early return below has to set it.
  start_failed.store(true);

  // The steps sit in a lambda so that a return from any of them still reaches the clean-up after
  // it.
  [&] {
    if (!ReportStatus(SERVICE_START_PENDING, NO_ERROR, 3000)) return;
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (stop_event == nullptr) return;
    {
      std::lock_guard<std::mutex> hold(stop_event_lock);
      StopEvent = stop_event;
    }
    if (!ReportStatus(SERVICE_START_PENDING, NO_ERROR, 3000)) return;
    request_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (request_event == nullptr) return;
    if (!ReportStatus(SERVICE_START_PENDING, NO_ERROR, 3000)) return;

    lifetime->Events = {stop_event, request_event};
    const std::uint32_t rc =
        StartUp(&lifetime->State, &lifetime->Table, &lifetime->Events, lifetime);
    if (rc != 0) {
      // A result of 0x305, for example, is reported as 0x20000305.
      ReportStatus(SERVICE_STOP_PENDING, STARTUP_FAILURE_BIT | rc, 0);
      ReportStartUpFailure(rc);
      return;
    }
    if (!ReportStatus(SERVICE_RUNNING, NO_ERROR, 0)) return;
    start_failed.store(false);
    MainLoop(&lifetime->State, stop_event, request_event);
  }();

  if (stop_event != nullptr) {
    std::lock_guard<std::mutex> hold(stop_event_lock);
    // Withdrawn and closed under one lock, so a later stop control finds null and not a closed
    // handle.
    StopEvent = nullptr;
    CloseHandle(stop_event);
  }
  if (request_event != nullptr) CloseHandle(request_event);
  // The lifetime may be gone after this, unless the inventory thread still holds it.
  LetGo(lifetime);
}

std::uint32_t StartUp(ServiceState* state, SCSITable* table, EventPair* events,
                      WorkerLifetime* lifetime) {
  *state = ServiceState{};
  // Set before the state is published, so that a Teardown which finds the state also finds its
  // lifetime.
  state->Lifetime = lifetime;
  PublishCurrentState(state);
  AtomicWord(state->Initialised).store(1);
  state->Events = events;

  if (const std::uint32_t rc = AllocateState(state); rc != 0) {
    Teardown();
    return rc;
  }
  if (const std::uint32_t rc = RegisterWithDmi(state); rc != 0) {
    Teardown();
    return rc;
  }

  CiContext* context = &state->Contexts[1];
  context->ScsiTable = table;
  AtomicWord(context->BuildState).store(BUILD_IN_PROGRESS);
  // Both progress words are set before the thread exists; set later, they could overwrite the
  // results it stores.
  AtomicWord(state->AlertState).store(ALERT_STARTING);

  // Counted before the thread starts. Otherwise a thread that finished quickly could drop the last
  // hold while the worker is still using the state.
  lifetime->Holders.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(lifetime->Mutex);
    lifetime->InventoryRunning = true;
  }
  // The platform raises the 100-byte stack commitment to a full page and grows it on demand.
  HANDLE thread = Platform().CreateThread(nullptr, 100, InventoryThreadEntry, lifetime, 0, nullptr);
  if (thread == nullptr) {
    {
      std::lock_guard<std::mutex> hold(lifetime->Mutex);
      // Left set, the flag would make Teardown hand the release to a thread that does not exist.
      lifetime->InventoryRunning = false;
    }
    lifetime->Holders.fetch_sub(1);  // the worker still holds it
    return STARTUP_NO_INVENTORY_THREAD;
  }
  // Closing the handle does not end the thread. Nothing waits on it; InventoryRunning and the
  // holder count keep track of it instead.
  CloseHandle(thread);

  // Gives the inventory thread a head start before the component is bound. The build may still be
  // running afterwards, and BuildState tells whether it is.
  Platform().Sleep(500);
  return BindComponent(state);
}

// Returns at the first failure and leaves what it has already obtained in the state, where
// StartUp's call to Teardown finds it for release.
std::uint32_t AllocateState(ServiceState* state) {
  PublishCurrentState(state);
  AtomicWord(state->Initialised).store(1);
  state->CommandBuffer = static_cast<std::uint8_t*>(Platform().Allocate(COMMAND_BUFFER_SIZE));
  if (state->CommandBuffer == nullptr) return STARTUP_NO_COMMAND_BUFFER;
  state->ResponseBuffer = static_cast<std::uint8_t*>(Platform().Allocate(RESPONSE_BUFFER_SIZE));
  if (state->ResponseBuffer == nullptr) return STARTUP_NO_RESPONSE_BUFFER;
  if (const std::uint32_t rc = AllocateContextRecords(&state->Contexts[1]); rc != 0) return rc;
  if (const std::uint32_t rc = AllocateContextRecords(&state->Contexts[0]); rc != 0) {
    // The offset tells a failure in Contexts[0] from the same failure in Contexts[1].
    return rc + STARTUP_SPARE_CONTEXT_OFFSET;
  }
  state->CompletionSemaphore = Platform().CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (state->CompletionSemaphore == nullptr) return STARTUP_NO_COMPLETION_SEMAPHORE;
  state->SpareSemaphore = Platform().CreateSemaphoreA(nullptr, 0, 0x7FFFFFFF, nullptr);
  if (state->SpareSemaphore == nullptr) return STARTUP_NO_SPARE_SEMAPHORE;
  return 0;
}

std::uint32_t AllocateContextRecords(CiContext* context) {
  context->Instances = static_cast<InstanceRegistry*>(AllocateZeroed(INSTANCES_RECORD_SIZE));
  if (context->Instances == nullptr) return STARTUP_NO_INSTANCES;
  context->RowCache = static_cast<RowCacheRecord*>(AllocateZeroed(sizeof(RowCacheRecord)));
  // Instances stays in the context here, and ReleaseState frees it.
  if (context->RowCache == nullptr) return STARTUP_NO_ROW_CACHE;
  return 0;
}

std::uint32_t RegisterWithDmi(ServiceState* state) {
  std::uint32_t management_handle = 0;
  if (const std::uint32_t rc = RegisterManagement(state, &management_handle); rc != 0) return rc;
  std::uint32_t component_id = 0;
  const std::uint32_t found = FindOrInstallComponent(state, MIF_FILE_NAME, COMPONENT_CLASS,
                                                     management_handle, &component_id);
  // An ID of 0 marks a missing component: BindComponent turns it into STARTUP_NO_COMPONENT and
  // Teardown skips UnregisterCi.
  state->Contexts[1].ComponentId = found == 0 ? component_id : 0;
  const std::uint32_t unregistered = UnregisterManagement(state, management_handle);
  // A component that was neither found nor installed surfaces in BindComponent.
  if (unregistered == 0) return 0;
  // The earlier error wins. With found 5 and unregistered 7 the result is 5, and with found 0 it
  // is 7; found 5 with unregistered 0 has already returned 0 above.
  return found != 0 ? found : unregistered;
}

std::uint32_t BindComponent(ServiceState* state) {
  const std::uint32_t component_id = state->Contexts[1].ComponentId;
  if (component_id == 0) return STARTUP_NO_COMPONENT;
  return RegisterCi(component_id, static_cast<std::uint32_t>(NUMBER_OF_GROUPS), RequestCallback);
}

void InventoryThread(ServiceState* state) {
  CiContext* context = &state->Contexts[1];
  context->NumberOfGroups = NUMBER_OF_GROUPS;
  context->GroupTable = Platform().GroupTable;
  context->KeyedGroups = Platform().KeyedGroups;
  context->NumberOfSettable = 4;
  context->SettableTable = Platform().SettableTable;

  // The release store comes after the group and settable tables are filled in, so a thread that
  // reads the result with acquire also sees them.
  AtomicWord(context->BuildState)
      .store(Platform().BuildInstanceRegistry(context), std::memory_order_release);
  // A stop that came during the build has torn the service down: no bridge is started for it.
  const std::uint32_t alert_state = TeardownPending(state) ? ALERT_NONE : Platform().StartAlertBridge();
  // A stop can still arrive between the check above and this store. ReleasePending is then set,
  // and InventoryThreadEntry stops the bridge through FinishRelease once this function returns.
  AtomicWord(state->AlertState).store(alert_state, std::memory_order_release);
}

void Teardown() {
  ServiceState* state = std::atomic_ref<ServiceState*>(CurrentState).load();
  // No state has been published, so there is nothing to tear down.
  if (state == nullptr) return;
  AtomicWord(state->Initialised).store(0);
  // The component is unregistered before any of the state's memory is freed.
  if (state->Contexts[1].ComponentId != 0) UnregisterCi(state->Contexts[1].CiHandle);

  bool inventory_running = false;
  if (auto* lifetime = static_cast<WorkerLifetime*>(state->Lifetime); lifetime != nullptr) {
    std::lock_guard<std::mutex> hold(lifetime->Mutex);
    inventory_running = lifetime->InventoryRunning;
    if (inventory_running) lifetime->ReleasePending = true;
  }
  if (!inventory_running) {
    if (state->Lifetime != nullptr) {
      FinishRelease(static_cast<WorkerLifetime*>(state->Lifetime), state);
    } else {
      // A state without a lifetime has no inventory flags to consult, so it is released directly.
      if (AtomicWord(state->AlertState).load() == ALERT_READY) Platform().StopAlertBridge();
      ReleaseState(state);
    }
  }
  // With the thread still running, the bridge and the memory go when it finishes.

  if (state->CompletionSemaphore != nullptr) {
    // ReleaseState leaves the semaphores alone, so they can still be signalled here to wake a
    // thread waiting on them.
    ReleaseSemaphore(state->CompletionSemaphore, 1, nullptr);
  }
  if (state->SpareSemaphore != nullptr) ReleaseSemaphore(state->SpareSemaphore, 1, nullptr);
  Platform().Sleep(5);
}

// Copes with a partly filled state: null pointers are skipped, and each freed pointer is cleared
// so that a repeated call does not free it twice.
void ReleaseState(ServiceState* state) {
  ReleaseIfHeld(state->CommandBuffer);
  state->CommandBuffer = nullptr;
  ReleaseIfHeld(state->ResponseBuffer);
  state->ResponseBuffer = nullptr;
  // Runs while the Instances record still exists, and only for Contexts[1], the one whose registry
  // InventoryThread builds.
  if (state->Contexts[1].Instances != nullptr) Platform().FreeInstanceRegistry(&state->Contexts[1]);
  for (CiContext* context : {&state->Contexts[1], &state->Contexts[0]}) {
    ReleaseIfHeld(context->Instances);
    context->Instances = nullptr;
    ReleaseIfHeld(context->RowCache);
    context->RowCache = nullptr;
  }
}
