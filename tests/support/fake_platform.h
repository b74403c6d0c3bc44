// The tests' one stand-in for the platform behind the service's seam: a Service Layer handle
// table (blocks, their extents and named addresses), storage, the clock, the storage devices, the
// context's Lock, event indications and the alert library, each answering from the settings
// below and recording what was asked of it. A test points CurrentFakePlatform at its own
// record, binds FakePlatformBinding() (or FakePlatformOverMachine()) with a ScopedPlatform and
// overrides what else it needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel/platform.h"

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

struct FakePlatform {
  FakePlatform() = default;
  ~FakePlatform();  // frees the blocks still allocated
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Everything that happened, in order: "lock", "unlock", "sense a/d", "indicate", "issue",
  // "register", "sleep N", "load NAME", "resolve NAME", "free-library", "unregister", ...
  std::vector<std::string> log;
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

  // Storage.
  int Allocations = 0;            // storage requests so far
  int FailAllocation = -1;        // the number of the one request that fails (counted from 0)
  int allocations_to_refuse = 0;  // the next n requests fail
  int AllocationFill = 0;         // the byte new storage is filled with
  std::set<void*> live;
  std::map<void*, int> frees;

  // The clock: sleeps are recorded, not slept.
  std::uint32_t Now = 1'700'000'000;
  std::vector<DWORD> sleeps;
  std::function<void()> on_sleep;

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
};
extern FakePlatform* CurrentFakePlatform;

// Every call above bound over BasePlatform.
ServicePlatform FakePlatformBinding();
// Only the handle table and the clock: the devices, the Lock, storage, indications and the
// loader are the real ones (the hardware is then the machine substitute's).
ServicePlatform FakePlatformOverMachine();

// The handle table, which outlives any one record: a block is named with its extent; any other
// address is named on first use.
// Names and extents may be asked for from any thread.
std::uint32_t FakeNameBlock(std::uint8_t* base, std::size_t size);
void FakeSetExtent(const void* base, std::size_t size);  // names base if it has no name yet
void FakeForgetBlock(const void* base);
std::uint32_t FakeHandleOf(const void* address);
void* FakeAddressOf(std::uint32_t handle);
std::uint32_t FakeBlockExtent(const void* pointer);
