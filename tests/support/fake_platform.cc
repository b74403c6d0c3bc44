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

FakePlatform* CurrentFakePlatform = nullptr;

namespace {

FakePlatform& Fake() { return *CurrentFakePlatform; }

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
std::uint32_t& NextHandle() {
  static std::uint32_t next = 0x1000;
  return next;
}

// The table outlives a test's record, so each record notes the names its test asked for.
void NoteNamed(std::uint32_t handle) {
  if (CurrentFakePlatform == nullptr) return;
  auto& named = CurrentFakePlatform->named;
  if (std::find(named.begin(), named.end(), handle) == named.end()) named.push_back(handle);
}

bool LockHeld() { return Fake().context != nullptr && Fake().context->Lock == 1; }

std::uint32_t Discover(SCSITable*) { return Fake().DiscoverResult; }

std::uint32_t Support(SCSITable*, int adpnum, int devnum) {
  ++Fake().SupportTestCalls;
  auto it = Fake().Support.find({adpnum, devnum});
  return it == Fake().Support.end() ? 0 : it->second;
}

std::uint32_t SwitchPrediction(SCSITable*, int adpnum, int devnum, int on) {
  Fake().SetPredictionCalls.push_back({adpnum, devnum, on});
  return Fake().SetPredictionResult;
}

std::uint32_t UnitReady(SCSITable*, int adpnum, int devnum) {
  ++Fake().TestUnitReadyCalls;
  auto it = Fake().UnitReady.find({adpnum, devnum});
  return it == Fake().UnitReady.end() ? 0 : it->second;
}

std::uint32_t Sense(SCSITable*, int adpnum, int devnum, std::uint8_t* answer) {
  Fake().asked.emplace_back(adpnum, devnum);
  Fake().log.push_back("sense " + std::to_string(adpnum) + "/" + std::to_string(devnum));
  if (!LockHeld()) Fake().lock_held_at_every_sense = false;
  auto found = Fake().devices.find({adpnum, devnum});
  if (found == Fake().devices.end()) return 5;
  std::memcpy(answer, found->second.bytes, 3);
  return found->second.result;
}

void ReleaseAdapter(AdapterEntry* entry) { delete entry; }

std::uint32_t Indicate(void* block) {
  Fake().log.push_back("indicate");
  if (!LockHeld()) Fake().lock_held_at_every_indicate = false;
  auto* bytes = static_cast<std::uint8_t*>(block);
  Fake().indicated.emplace_back(bytes, bytes + 452);
  Fake().indicated_blocks.push_back(block);
  return Fake().indicate_result;
}

void Take(CiContext* context) {
  Fake().log.push_back("lock");
  EXPECT_EQ(context->Lock, 0u) << "lock taken twice";
  context->Lock = 1;
}

void Give(CiContext* context) {
  Fake().log.push_back("unlock");
  EXPECT_EQ(context->Lock, 1u) << "lock released while free";
  context->Lock = 0;
}

void* Allocate(std::size_t size) {
  const int number = Fake().Allocations++;
  if (number == Fake().FailAllocation) return nullptr;
  if (Fake().allocations_to_refuse > 0) {
    --Fake().allocations_to_refuse;
    return nullptr;
  }
  void* block = std::malloc(size);
  std::memset(block, Fake().AllocationFill, size);
  Fake().live.insert(block);
  return block;
}

void Release(void* block) {
  ++Fake().frees[block];
  if (Fake().live.erase(block) == 1) std::free(block);
}

void Pause(DWORD milliseconds) {
  Fake().sleeps.push_back(milliseconds);
  Fake().log.push_back("sleep " + std::to_string(milliseconds));
  if (Fake().on_sleep) Fake().on_sleep();
}

std::uint32_t Now() { return Fake().Now; }

int Next(std::deque<int>& results, int otherwise) {
  if (results.empty()) return otherwise;
  int result = results.front();
  results.pop_front();
  return result;
}

// The alert library's entry points.
void AddFlag(char* string, int flags) {
  ++Fake().library_calls;
  EXPECT_EQ(flags, 0);
  string[0] = '-';
  string[1] = '-';
}

int OriginatorRegister(int originator_class, const char* name, int reserved) {
  ++Fake().library_calls;
  Fake().log.push_back("originator-register");
  EXPECT_EQ(originator_class, -1);
  EXPECT_STREQ(name, "--Varnell Alert Handler");
  EXPECT_EQ(reserved, 0);
  return Next(Fake().originator_results, 1);
}

void OriginatorUnregister() {
  ++Fake().library_calls;
  Fake().log.push_back("unregister");
}

int Append(std::uint8_t* buffer, int previous, int type, const char* name, int flags,
           std::uint16_t value_length, const char* value, int size) {
  ++Fake().library_calls;
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(type, 8);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(size, 1024);
  if (previous == 0) Fake().pending_parameters.clear();
  EXPECT_EQ(previous, static_cast<int>(Fake().pending_parameters.size()));
  int result = Next(Fake().append_results, -1);
  if (result == 0) return 0;
  Fake().pending_parameters.push_back({name, std::string(value, value_length), value_length});
  return static_cast<int>(Fake().pending_parameters.size());
}

FakeAlertCall TakeCall(const char* kind, const char* originator, std::uint16_t source_length,
                       const char* source, std::uint8_t sequence) {
  FakeAlertCall call{kind, originator, source_length, source,
                     0,    0,          sequence,      Fake().pending_parameters};
  Fake().log.push_back(kind);
  return call;
}

int RegisterAlert(const char* originator, int reserved, std::uint16_t source_length,
                  const char* source, const std::uint8_t*, std::uint8_t sequence) {
  ++Fake().library_calls;
  EXPECT_EQ(reserved, 0);
  Fake().alerts.push_back(TakeCall("register", originator, source_length, source, sequence));
  return Next(Fake().register_results, 1);
}

int IssueAlert(const char* originator, int reserved, std::uint16_t source_length,
               const char* source, std::uint32_t time, const std::uint8_t*,
               std::uint8_t severity, std::uint8_t sequence) {
  ++Fake().library_calls;
  EXPECT_EQ(reserved, 0);
  FakeAlertCall call = TakeCall("issue", originator, source_length, source, sequence);
  call.time = time;
  call.severity = severity;
  Fake().alerts.push_back(call);
  return Next(Fake().issue_results, 1);
}

HMODULE Load(LPCSTR name) {
  Fake().log.push_back(std::string("load ") + name);
  if (!Fake().library_present) return nullptr;
  ++Fake().libraries_loaded;
  return reinterpret_cast<HMODULE>(&Fake().libraries_loaded);
}

FARPROC Resolve(HMODULE module, LPCSTR name) {
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(&Fake().libraries_loaded));
  Fake().log.push_back(std::string("resolve ") + name);
  if (Fake().missing_entry_points.count(name) != 0) return nullptr;
  static const std::map<std::string, FARPROC> procs = {
      {"AddFlagToString", reinterpret_cast<FARPROC>(&AddFlag)},
      {"bAMSOriginatorRegister", reinterpret_cast<FARPROC>(&OriginatorRegister)},
      {"bAMSOriginatorUnregister", reinterpret_cast<FARPROC>(&OriginatorUnregister)},
      {"AMSAppendParam", reinterpret_cast<FARPROC>(&Append)},
      {"AMSRegisterAlert", reinterpret_cast<FARPROC>(&RegisterAlert)},
      {"AMSIssueAlert", reinterpret_cast<FARPROC>(&IssueAlert)},
  };
  auto found = procs.find(name);
  return found == procs.end() ? nullptr : found->second;
}

BOOL Unload(HMODULE module) {
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(&Fake().libraries_loaded));
  Fake().log.push_back("free-library");
  --Fake().libraries_loaded;
  return TRUE;
}

}  // namespace

FakePlatform::~FakePlatform() {
  for (void* block : live) std::free(block);
}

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
  platform.DmiHandleOf = FakeHandleOf;
  platform.DmiAddressOf = FakeAddressOf;
  platform.DmiBlockExtent = FakeBlockExtent;
  platform.Now = Now;
  return platform;
}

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
  platform.LoadLibraryA = Load;
  platform.GetProcAddress = Resolve;
  platform.FreeLibrary = Unload;
  return platform;
}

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
  for (auto it = Handles().begin(); it != Handles().end();) {
    it = it->second.Base == base ? Handles().erase(it) : std::next(it);
  }
}

std::uint32_t FakeHandleOf(const void* address) {
  if (address == nullptr) return 0;
  std::lock_guard<std::mutex> hold(TableMutex());
  for (const auto& [handle, block] : Handles()) {
    if (block.Base != address) continue;
    if (block.Size == 0) NoteNamed(handle);
    return handle;
  }
  // Not a block: a function, or an address with no extent.
  const std::uint32_t handle = NameLocked(static_cast<std::uint8_t*>(const_cast<void*>(address)), 0);
  NoteNamed(handle);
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
    if (p >= block.Base && p < block.Base + block.Size) {
      return static_cast<std::uint32_t>(block.Base + block.Size - p);
    }
  }
  return 0;
}
