// The worker's one state record and the per-component instrumentation context.
//
// Shared words (BuildState, AlertState, MailboxBusy, Lock, MonitorList) are plain fields so
// that the records stay plain and can be zeroed whole; every access from more than one thread
// goes through std::atomic_ref (see the accessors below).
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel/ci_protocol.h"
#include "win32/base.h"

struct GroupDescriptor;
struct InstanceRegistry;
struct MonitorEntry;
struct SCSITable;
struct SettableAttribute;
struct ServiceState;

// Keeps a ServiceState alive for every thread that may still reach it: the worker, the
// inventory thread, and a Service Layer thread inside RequestCallback. The last to let go
// calls Finish, after CurrentState has stopped naming the state.
struct StateHolder {
  std::atomic<int> Holders{1};
  ServiceState* Owned = nullptr;
  void (*Finish)(StateHolder* holder) = nullptr;
};

constexpr std::size_t COMMAND_BUFFER_SIZE = 256;
constexpr std::size_t RESPONSE_BUFFER_SIZE = 1024;
constexpr std::size_t ROW_DATA_SIZE = 1088;

struct RowCacheRecord {
  std::uint32_t CachedGroup;  // 0: nothing cached
  std::uint32_t CachedKey;
  std::uint8_t RowData[ROW_DATA_SIZE];
};
static_assert(sizeof(RowCacheRecord) == 1096);

// BuildState values.
constexpr std::uint32_t BUILD_NOTHING_FOUND = 0;
constexpr std::uint32_t BUILD_FAILED = 1;
constexpr std::uint32_t BUILD_IN_PROGRESS = 2;
constexpr std::uint32_t BUILD_DONE = 3;

struct CiContext {
  InstanceRegistry* Instances;
  RowCacheRecord* RowCache;
  std::int32_t NumberOfGroups;
  const GroupDescriptor* GroupTable;
  const std::uint32_t* KeyedGroups;
  std::int32_t NumberOfSettable;
  std::uint32_t ComponentId;
  const SettableAttribute* SettableTable;
  MonitorEntry* MonitorList;  // published with release ordering by the build
  std::uint32_t Lock;         // 0 free, 1 held: see TakeLock and ReleaseLock
  std::uint32_t CiHandle;
  std::uint32_t BuildState;  // written by the inventory thread, read by the worker
  SCSITable* ScsiTable;
};

struct EventPair {
  HANDLE StopEvent;
  HANDLE RequestEvent;
};

constexpr std::size_t CI_REPLY_SIZE = ci_reply::kSize;

// AlertState values besides BUILD-like 2 (starting).
constexpr std::uint32_t ALERT_NONE = 0;
constexpr std::uint32_t ALERT_REFUSED = 1;
constexpr std::uint32_t ALERT_STARTING = 2;
constexpr std::uint32_t ALERT_READY = 3;

struct ServiceState {
  CiContext Contexts[2];
  std::uint8_t* CommandBuffer;
  std::uint8_t* ResponseBuffer;
  std::uint32_t AlertState;  // written by the inventory thread, read by the worker
  EventPair* Events;
  std::uint8_t* PendingRequest;  // written before RequestEvent is set
  std::uint32_t MailboxBusy;     // claimed by test-and-set on Service Layer threads
  HANDLE CompletionSemaphore;
  HANDLE SpareSemaphore;
  alignas(4) std::uint8_t Reply[CI_REPLY_SIZE];
  std::uint32_t Initialised;
  // What keeps this state alive while other threads still use it; set by StartUp after the
  // state is zeroed. Null for a state that nothing outlives.
  StateHolder* Lifetime;
};

// 1 once "debug" is recognised; set before any other thread runs, never cleared. While it is 1
// nothing is reported to the service manager or written to the event log.
extern int DebugMode;

// Process-wide references. CurrentState is read and written through std::atomic_ref.
extern ServiceState* CurrentState;
extern HANDLE StopEvent;

// Names the state process-wide.
void PublishCurrentState(ServiceState* state);
// The current state with a hold on it, or null when there is none or it is being retired.
// Every successful hold is ended with LetGoState.
ServiceState* HoldCurrentState();
void LetGoState(ServiceState* state);
void LetGoHolder(StateHolder* holder);

// Atomic views of the shared words.
inline std::atomic_ref<std::uint32_t> AtomicWord(std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(word);
}
inline std::atomic_ref<MonitorEntry*> AtomicMonitorList(CiContext& context) {
  return std::atomic_ref<MonitorEntry*>(context.MonitorList);
}
