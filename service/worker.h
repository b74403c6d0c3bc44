// The worker: start-up, the one main loop, and teardown.
#pragma once

#include <cstdint>

#include "ci/instance_registry.h"
#include "kernel/service_state.h"
#include "windows.h"

// Start-up result codes besides those passed on from the Service Layer.
constexpr std::uint32_t STARTUP_NO_COMMAND_BUFFER = 1;  // also: no component id
constexpr std::uint32_t STARTUP_NO_COMPONENT = 1;
constexpr std::uint32_t STARTUP_NO_RESPONSE_BUFFER = 2;
constexpr std::uint32_t STARTUP_NO_INSTANCES = 3;
constexpr std::uint32_t STARTUP_NO_ROW_CACHE = 4;
constexpr std::uint32_t STARTUP_SPARE_CONTEXT_OFFSET = 2;  // Contexts[0]: 5 and 6
constexpr std::uint32_t STARTUP_NO_COMPLETION_SEMAPHORE = 7;
constexpr std::uint32_t STARTUP_NO_SPARE_SEMAPHORE = 8;
constexpr std::uint32_t STARTUP_NO_INVENTORY_THREAD = 9;
constexpr DWORD STARTUP_FAILURE_BIT = 0x20000000;  // an application-defined error code

// 88 bytes with 32-bit references; this process's references are wider.
constexpr std::size_t INSTANCES_RECORD_SIZE = sizeof(InstanceRegistry);

constexpr DWORD POLL_TICK_MILLISECONDS = 60000;

// What the worker and the inventory thread share for as long as either still runs: the state,
// the SCSI table storage and the event pair. Whichever of the two finishes last releases what
// the state still holds, so teardown never frees memory the inventory thread is using.
struct WorkerLifetime;

void RunWorker(DWORD argc, LPSTR* argv);
void SignalStop();
// True when the last RunWorker returned without reaching its main loop. In debug mode a
// start-up failure is also printed, since no service manager takes its exit code.
bool WorkerStartFailed();

// lifetime is the record that holds state, table and events; it must not be null.
std::uint32_t StartUp(ServiceState* state, SCSITable* table, EventPair* events,
                      WorkerLifetime* lifetime);
std::uint32_t AllocateState(ServiceState* state);
std::uint32_t AllocateContextRecords(CiContext* context);
std::uint32_t RegisterWithDmi(ServiceState* state);
std::uint32_t BindComponent(ServiceState* state);
void InventoryThread(ServiceState* state);
void Teardown();
void ReleaseState(ServiceState* state);
