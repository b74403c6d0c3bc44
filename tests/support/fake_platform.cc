/*
 * Supplies the functions that a ServicePlatform is filled with under test, and the methods of the
 * record they answer from. A call reaches the record through CurrentFakePlatform, takes its
 * settings from there and writes down what was asked, while waiters sleep on the record's
 * condition variable. Handles live apart from the record in one process-wide table with a mutex of
 * its own. The record's guard and the table's mutex are taken one after the other, not nested, and
 * neither is recursive, so code holding one must not call a helper that locks it again.
 */
#include "tests/support/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ci/engine.h"
#include "ci/nt_cmds/nt_cmds.h"
#include "inventory/discovery.h"
#include "kernel/service_state.h"
#include "tests/support/fake_platform_calls.h"

// Must point at a live record before a bound call runs, because Fake() dereferences it unchecked;
// the handle functions alone manage with null.
FakePlatform* CurrentFakePlatform = nullptr;

using fake_platform_calls::Fake;
using fake_platform_calls::kPatience;

namespace {

// A Size of 0 marks an address that has a name but no extent, such as a function.
struct BlockRecord {
  std::uint8_t* Base;
  std::size_t Size;
};
std::map<std::uint32_t, BlockRecord>& Handles() {
  static std::map<std::uint32_t, BlockRecord> handles;
  return handles;
}
// Completions run on threads of their own, so the table is locked.
std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}
// Handles count up from 0x1000 and are not reused after a block is forgotten, so a stale handle
// finds nothing and 0 stays free to stand for null.
std::uint32_t& NextHandle() {
  static std::uint32_t next = 0x1000;
  return next;
}

// The table outlives a test's record, so each record notes the names its test asked for.
void NoteNamed(std::uint32_t handle) {
  if (CurrentFakePlatform == nullptr) return;
  std::lock_guard<std::mutex> hold(Fake().guard);
  auto& named = Fake().named;
  if (std::find(named.begin(), named.end(), handle) == named.end()) named.push_back(handle);
}

// What the code under test names is forgotten with the test's record.
std::uint32_t HandleOfForRecord(const void* address) {
  return CurrentFakePlatform == nullptr ? FakeHandleOf(address) : Fake().HandleOf(address);
}

// Called with the record's guard held; without a context the answer is false, so the lock_held
// flags then drop at the first call.
bool LockHeld() { return Fake().context != nullptr && Fake().context->Lock == 1; }

std::uint32_t Discover(SCSITable*) { return Fake().DiscoverResult; }

// Looks up with find rather than operator[], so asking about an unlisted device does not add it to
// the test's map.
std::uint32_t Support(SCSITable*, int adpnum, int devnum) {
  std::lock_guard<std::mutex> hold(Fake().guard);
  ++Fake().SupportTestCalls;
  auto it = Fake().Support.find({adpnum, devnum});
  return it == Fake().Support.end() ? 0 : it->second;
}

std::uint32_t SwitchPrediction(SCSITable*, int adpnum, int devnum, int on) {
  std::lock_guard<std::mutex> hold(Fake().guard);
  Fake().SetPredictionCalls.push_back({adpnum, devnum, on});
  return Fake().SetPredictionResult;
}

std::uint32_t UnitReady(SCSITable*, int adpnum, int devnum) {
  std::lock_guard<std::mutex> hold(Fake().guard);
  ++Fake().TestUnitReadyCalls;
  auto it = Fake().UnitReady.find({adpnum, devnum});
  return it == Fake().UnitReady.end() ? 0 : it->second;
}

// Copies the three answer bytes even when the scripted result is an error. An unlisted device
// returns 5 and leaves the answer untouched, though the request is still logged.
std::uint32_t Sense(SCSITable*, int adpnum, int devnum, std::uint8_t* answer) {
  std::lock_guard<std::mutex> hold(Fake().guard);
  Fake().asked.emplace_back(adpnum, devnum);
  Fake().log.push_back("sense " + std::to_string(adpnum) + "/" + std::to_string(devnum));
  if (!LockHeld()) Fake().lock_held_at_every_sense = false;
  auto found = Fake().devices.find({adpnum, devnum});
  if (found == Fake().devices.end()) return 5;
  std::memcpy(answer, found->second.bytes, 3);
  return found->second.result;
}

void ReleaseAdapter(AdapterEntry* entry) { delete entry; }

// The block must have at least 452 readable bytes. Its contents are copied because the caller may
// change or release it afterwards; the pointer is kept as well, for checks of identity.
std::uint32_t Indicate(void* block) {
  std::lock_guard<std::mutex> hold(Fake().guard);
  Fake().log.push_back("indicate");
  if (!LockHeld()) Fake().lock_held_at_every_indicate = false;
  auto* bytes = static_cast<std::uint8_t*>(block);
  Fake().indicated.emplace_back(bytes, bytes + 452);
  Fake().indicated_blocks.push_back(block);
  return Fake().indicate_result;
}

// EXPECT_EQ reports a double take but does not stop the call, so Lock ends up 1 either way. This
// does not block as a real lock would.
void Take(CiContext* context) {
  Fake().Log("lock");
  EXPECT_EQ(context->Lock, 0u) << "lock taken twice";
  context->Lock = 1;
}

void Give(CiContext* context) {
  Fake().Log("unlock");
  EXPECT_EQ(context->Lock, 1u) << "lock released while free";
  context->Lock = 0;
}

void* Allocate(std::size_t size) {
  FakePlatform& fake = Fake();
  std::lock_guard<std::mutex> hold(fake.guard);
  const int number = fake.Allocations++;
  const std::string name = "Allocate #" + std::to_string(number + 1);
  // With FailAllocation at 2 the third request fails and is logged as "Allocate #3 failed". That
  // failure does not use up one of allocations_to_refuse, which is counted down only for requests
  // not already refused.
  bool refused = number == fake.FailAllocation;
  if (!refused && fake.allocations_to_refuse > 0) {
    --fake.allocations_to_refuse;
    refused = true;
  }
  if (refused) {
    if (fake.log_storage) fake.log.push_back(name + " failed");
    return nullptr;
  }
  void* block = std::malloc(size);
  std::memset(block, fake.AllocationFill, size);
  fake.live[block] = number + 1;
  if (fake.log_storage) fake.log.push_back(name + " " + std::to_string(size));
  return block;
}

void Release(void* block) {
  FakePlatform& fake = Fake();
  std::lock_guard<std::mutex> hold(fake.guard);
  // Counted before the lookup, so a second release of the same address, or one of an unknown
  // address, shows up here and as "Release #?" without reaching std::free.
  ++fake.frees[block];
  auto found = fake.live.find(block);
  if (fake.log_storage) {
    fake.log.push_back("Release #" + (found == fake.live.end() ? std::string("?")
                                                               : std::to_string(found->second)));
  }
  if (found != fake.live.end()) {
    fake.live.erase(found);
    std::free(block);
  }
  // Wakes WaitForAllReleased, which looks at live again.
  fake.changed.notify_all();
}

void Pause(DWORD milliseconds) {
  FakePlatform& fake = Fake();
  bool pass_time = false;
  {
    std::lock_guard<std::mutex> hold(fake.guard);
    pass_time = fake.sleeps_pass_time;
    // A length listed in counted_pauses goes into the tally alone, leaving both sleeps and the log
    // without it.
    if (fake.counted_pauses.count(milliseconds) != 0) {
      ++fake.pause_counts[milliseconds];
    } else {
      fake.sleeps.push_back(milliseconds);
      fake.log.push_back("sleep " + std::to_string(milliseconds));
    }
  }
  // Runs with the guard free, so the hook may call Log or other locking methods of the record;
  // holding it here would deadlock them.
  if (fake.on_sleep) fake.on_sleep();
  if (pass_time) ::Sleep(milliseconds);
}

std::uint32_t Now() { return Fake().Now; }

}  // namespace

// Threads and completions must end first: they use this record, may write into storage that live
// still holds, and find buffers through the names forgotten next. After that nothing else touches
// the containers, so they are walked without the guard.
FakePlatform::~FakePlatform() {
  WaitForThreadsEnded();
  JoinCompletions();
  for (const void* address : named_addresses) FakeForgetBlock(address);
  for (const auto& [block, number] : live) std::free(block);
}

// Takes the guard itself, so functions that already hold it push onto log directly instead.
void FakePlatform::Log(std::string entry) {
  std::lock_guard<std::mutex> hold(guard);
  log.push_back(std::move(entry));
  changed.notify_all();
}

std::vector<std::string> FakePlatform::LogSnapshot() const {
  std::lock_guard<std::mutex> hold(guard);
  return log;
}

bool FakePlatform::Logged(const std::string& entry) const {
  std::lock_guard<std::mutex> hold(guard);
  return std::find(log.begin(), log.end(), entry) != log.end();
}

void FakePlatform::ClearLog() {
  std::lock_guard<std::mutex> hold(guard);
  log.clear();
}

std::uint32_t FakePlatform::HandleOf(const void* address) {
  if (address == nullptr) return 0;
  {
    // The guard is released before FakeHandleOf, which may take it again through NoteNamed.
    std::lock_guard<std::mutex> hold(guard);
    named_addresses.insert(address);
  }
  return FakeHandleOf(address);
}

void* FakePlatform::AddressOf(std::uint32_t handle) const { return FakeAddressOf(handle); }

// Remembers the block even if its handle is never asked for, so the destructor still removes it
// from the table.
void FakePlatform::SetExtent(const void* block, std::uint32_t size) {
  {
    std::lock_guard<std::mutex> hold(guard);
    named_addresses.insert(block);
  }
  FakeSetExtent(block, size);
}

std::uint32_t FakePlatform::Extent(const void* pointer) const { return FakeBlockExtent(pointer); }

// Returns true at once when nothing is outstanding, and false if storage is still live after
// kPatience.
bool FakePlatform::WaitForAllReleased() {
  std::unique_lock<std::mutex> hold(guard);
  return changed.wait_for(hold, kPatience, [&] { return live.empty(); });
}

// Gives 0 for a length not listed in counted_pauses, even if such sleeps took place; those are in
// sleeps.
int FakePlatform::Pauses(DWORD milliseconds) const {
  std::lock_guard<std::mutex> hold(guard);
  auto found = pause_counts.find(milliseconds);
  return found == pause_counts.end() ? 0 : found->second;
}

// Entries not assigned here keep what BasePlatform gave them. Now still reads the record, so this
// binding needs one too.
ServicePlatform FakePlatformOverMachine() {
  ServicePlatform platform = BasePlatform();
  platform.DiscoverHardware = ::DiscoverHardware;
  platform.SupportTest = ::SupportTest;
  platform.SetPrediction = ::SetPrediction;
  platform.TestUnitReady = ::TestUnitReady;
  platform.RequestDeviceSense = ::RequestDeviceSense;
  platform.ReleaseAdapterEntry = ReleaseAdapter;
  platform.TakeLock = ::TakeLock;
  platform.ReleaseLock = ::ReleaseLock;
  platform.DmiHandleOf = HandleOfForRecord;
  platform.DmiAddressOf = FakeAddressOf;
  platform.DmiBlockExtent = FakeBlockExtent;
  platform.Now = Now;
  return platform;
}

// Builds on the machine binding and replaces its device and Lock entries, so the handle table and
// clock carry over from there.
ServicePlatform FakePlatformBinding() {
  ServicePlatform platform = FakePlatformOverMachine();
  platform.DiscoverHardware = Discover;
  platform.SupportTest = Support;
  platform.SetPrediction = SwitchPrediction;
  platform.TestUnitReady = UnitReady;
  platform.RequestDeviceSense = Sense;
  platform.TakeLock = Take;
  platform.ReleaseLock = Give;
  platform.Allocate = Allocate;
  platform.Release = Release;
  platform.Sleep = Pause;
  platform.DmiIndicate = Indicate;
  fake_platform_calls::BindServiceLayerCommands(platform);
  fake_platform_calls::BindThreads(platform);
  fake_platform_calls::BindAlertLibrary(platform);
  return platform;
}

ServicePlatform FakePlatformWithServiceManager() {
  ServicePlatform platform = FakePlatformBinding();
  fake_platform_calls::BindServiceManager(platform);
  return platform;
}

// The caller must hold TableMutex. Naming a base again adds a second entry rather than replacing
// the first.
std::uint32_t NameLocked(std::uint8_t* base, std::size_t size) {
  const std::uint32_t handle = NextHandle()++;
  Handles()[handle] = BlockRecord{base, size};
  return handle;
}

std::uint32_t FakeNameBlock(std::uint8_t* base, std::size_t size) {
  std::lock_guard<std::mutex> hold(TableMutex());
  return NameLocked(base, size);
}

void FakeSetExtent(const void* base, std::size_t size) {
  std::lock_guard<std::mutex> hold(TableMutex());
  // Changes the first entry with this base, in handle order, which is also the one FakeHandleOf
  // finds.
  for (auto& [handle, block] : Handles()) {
    if (block.Base == base) {
      block.Size = size;
      return;
    }
  }
  NameLocked(static_cast<std::uint8_t*>(const_cast<void*>(base)), size);
}

void FakeForgetBlock(const void* base) {
  std::lock_guard<std::mutex> hold(TableMutex());
  // Removes all entries with this base, since one address may have been named more than once.
  for (auto it = Handles().begin(); it != Handles().end();) {
    it = it->second.Base == base ? Handles().erase(it) : std::next(it);
  }
}

std::uint32_t FakeHandleOf(const void* address) {
  if (address == nullptr) return 0;
  std::uint32_t handle = 0;
  bool note = false;
  {
    std::lock_guard<std::mutex> hold(TableMutex());
    for (const auto& [named, block] : Handles()) {
      // Matches the start of a block only; an address inside a block gets a name of its own with
      // no extent.
      if (block.Base != address) continue;
      handle = named;
      // An address without extent may have been named during an earlier record, so it is noted
      // again for the current one.
      note = block.Size == 0;
      break;
    }
    if (handle == 0) {
      // Not a block: a function, or an address with no extent.
      handle = NameLocked(static_cast<std::uint8_t*>(const_cast<void*>(address)), 0);
      note = true;
    }
  }
  // Done after the table's mutex is released, because NoteNamed locks the record's guard.
  if (note) NoteNamed(handle);
  return handle;
}

void* FakeAddressOf(std::uint32_t handle) {
  std::lock_guard<std::mutex> hold(TableMutex());
  auto it = Handles().find(handle);
  return it == Handles().end() ? nullptr : it->second.Base;
}

std::uint32_t FakeBlockExtent(const void* pointer) {
  std::lock_guard<std::mutex> hold(TableMutex());
  const auto* p = static_cast<const std::uint8_t*>(pointer);
  for (const auto& [handle, block] : Handles()) {
    // Answers the bytes left from the pointer to the block's end: with base 0x2000 and size 0x100,
    // pointer 0x2010 gives 0xF0. One past the end gives 0, and entries of size 0 never match.
    if (p >= block.Base && p < block.Base + block.Size) {
      return static_cast<std::uint32_t>(block.Base + block.Size - p);
    }
  }
  return 0;
}
