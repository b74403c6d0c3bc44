#include "monitor/testing/monitor_fakes.h"

#include <cstdlib>
#include <cstring>

#include "amslib/amslib.h"
#include "tests/support/state_directory_environment.h"

namespace monitor_testing {
namespace {

// The poll writes to the real event log, which lives in the state directory.
[[maybe_unused]] ::testing::Environment* const kStateDirectory =
    ::testing::AddGlobalTestEnvironment(new ntorsa_testing::StateDirectoryEnvironment("monitor"));

FakeWorld* world = nullptr;

bool LockHeld() { return world->context != nullptr && world->context->Lock == 1; }

std::uint32_t FakeSense(SCSITable*, int adpnum, int devnum, std::uint8_t* answer) {
  world->asked.emplace_back(adpnum, devnum);
  world->log.push_back("sense " + std::to_string(adpnum) + "/" + std::to_string(devnum));
  if (!LockHeld()) world->lock_held_at_every_sense = false;
  auto found = world->devices.find({adpnum, devnum});
  if (found == world->devices.end()) return 5;
  std::memcpy(answer, found->second.bytes, 3);
  return found->second.result;
}

std::uint32_t FakeIndicate(void* block) {
  world->log.push_back("indicate");
  if (!LockHeld()) world->lock_held_at_every_indicate = false;
  auto* bytes = static_cast<std::uint8_t*>(block);
  world->indicated.emplace_back(bytes, bytes + 452);
  world->indicated_blocks.push_back(block);
  return world->indicate_result;
}

std::uint32_t FakeHandleOf(const void* address) {
  for (std::size_t i = 0; i < world->handles.size(); ++i) {
    if (world->handles[i] == address) return static_cast<std::uint32_t>(i + 1);
  }
  world->handles.push_back(address);
  return static_cast<std::uint32_t>(world->handles.size());
}

void FakeTake(CiContext* context) {
  world->log.push_back("lock");
  EXPECT_EQ(context->Lock, 0u) << "lock taken twice";
  context->Lock = 1;
}

void FakeRelease(CiContext* context) {
  world->log.push_back("unlock");
  EXPECT_EQ(context->Lock, 1u) << "lock released while free";
  context->Lock = 0;
}

void* FakeAllocate(std::size_t size) {
  if (world->allocations_to_refuse > 0) {
    --world->allocations_to_refuse;
    return nullptr;
  }
  void* block = std::malloc(size);
  // Not zero: the builder must clear the block itself.
  std::memset(block, 0xA5, size);
  world->live.insert(block);
  return block;
}

void FakeFree(void* block) {
  ++world->frees[block];
  if (world->live.erase(block) == 1) std::free(block);
}

void FakeSleep(DWORD milliseconds) {
  world->sleeps.push_back(milliseconds);
  world->log.push_back("sleep " + std::to_string(milliseconds));
  if (world->on_sleep) world->on_sleep();
}

std::uint32_t FakeNow() { return world->now; }

int Next(std::deque<int>& results, int otherwise) {
  if (results.empty()) return otherwise;
  int result = results.front();
  results.pop_front();
  return result;
}

// The fake library's entry points.
void FakeAddFlag(char* string, int flags) {
  ++world->library_calls;
  EXPECT_EQ(flags, 0);
  string[0] = '-';
  string[1] = '-';
}

int FakeOriginatorRegister(int originator_class, const char* name, int reserved) {
  ++world->library_calls;
  world->log.push_back("originator-register");
  EXPECT_EQ(originator_class, -1);
  EXPECT_STREQ(name, "--Varnell Alert Handler");
  EXPECT_EQ(reserved, 0);
  return Next(world->originator_results, 1);
}

void FakeOriginatorUnregister() {
  ++world->library_calls;
  world->log.push_back("unregister");
}

int FakeAppend(std::uint8_t* buffer, int previous, int type, const char* name, int flags,
               std::uint16_t value_length, const char* value, int size) {
  ++world->library_calls;
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(type, 8);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(size, 1024);
  if (previous == 0) world->pending_parameters.clear();
  EXPECT_EQ(previous, static_cast<int>(world->pending_parameters.size()));
  int result = Next(world->append_results, -1);
  if (result == 0) return 0;
  world->pending_parameters.push_back({name, std::string(value, value_length), value_length});
  return static_cast<int>(world->pending_parameters.size());
}

AlertCall TakeCall(const char* kind, const char* originator, std::uint16_t source_length,
                   const char* source, std::uint8_t sequence) {
  AlertCall call{kind, originator, source_length, source,
                 0,    0,          sequence,      world->pending_parameters};
  world->log.push_back(kind);
  return call;
}

int FakeRegisterAlert(const char* originator, int reserved, std::uint16_t source_length,
                      const char* source, const std::uint8_t*, std::uint8_t sequence) {
  ++world->library_calls;
  EXPECT_EQ(reserved, 0);
  world->alerts.push_back(TakeCall("register", originator, source_length, source, sequence));
  return Next(world->register_results, 1);
}

int FakeIssueAlert(const char* originator, int reserved, std::uint16_t source_length,
                   const char* source, std::uint32_t time, const std::uint8_t*,
                   std::uint8_t severity, std::uint8_t sequence) {
  ++world->library_calls;
  EXPECT_EQ(reserved, 0);
  AlertCall call = TakeCall("issue", originator, source_length, source, sequence);
  call.time = time;
  call.severity = severity;
  world->alerts.push_back(call);
  return Next(world->issue_results, 1);
}

HMODULE FakeLoad(LPCSTR name) {
  world->log.push_back(std::string("load ") + name);
  if (!world->library_present) return nullptr;
  ++world->libraries_loaded;
  return reinterpret_cast<HMODULE>(&world->libraries_loaded);
}

FARPROC FakeResolve(HMODULE module, LPCSTR name) {
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(&world->libraries_loaded));
  world->log.push_back(std::string("resolve ") + name);
  if (world->missing_entry_points.count(name) != 0) return nullptr;
  static const std::map<std::string, FARPROC> procs = {
      {"AddFlagToString", reinterpret_cast<FARPROC>(&FakeAddFlag)},
      {"bAMSOriginatorRegister", reinterpret_cast<FARPROC>(&FakeOriginatorRegister)},
      {"bAMSOriginatorUnregister", reinterpret_cast<FARPROC>(&FakeOriginatorUnregister)},
      {"AMSAppendParam", reinterpret_cast<FARPROC>(&FakeAppend)},
      {"AMSRegisterAlert", reinterpret_cast<FARPROC>(&FakeRegisterAlert)},
      {"AMSIssueAlert", reinterpret_cast<FARPROC>(&FakeIssueAlert)},
  };
  auto found = procs.find(name);
  return found == procs.end() ? nullptr : found->second;
}

BOOL FakeUnload(HMODULE module) {
  EXPECT_EQ(module, reinterpret_cast<HMODULE>(&world->libraries_loaded));
  world->log.push_back("free-library");
  --world->libraries_loaded;
  return TRUE;
}

}  // namespace

FakeWorld& World() { return *world; }

ServicePlatform FakePlatform() {
  ServicePlatform platform = BasePlatform();
  platform.RequestDeviceSense = FakeSense;
  platform.DmiIndicate = FakeIndicate;
  platform.DmiHandleOf = FakeHandleOf;
  platform.TakeLock = FakeTake;
  platform.ReleaseLock = FakeRelease;
  platform.Allocate = FakeAllocate;
  platform.Release = FakeFree;
  platform.Sleep = FakeSleep;
  platform.Now = FakeNow;
  platform.LoadLibraryA = FakeLoad;
  platform.GetProcAddress = FakeResolve;
  platform.FreeLibrary = FakeUnload;
  return platform;
}

const void* AddressOfHandle(std::uint32_t handle) {
  if (handle == 0 || handle > world->handles.size()) return nullptr;
  return world->handles[handle - 1];
}

void MonitorFixture::SetUp() {
  world = new FakeWorld;
  world->context = &context_;
  platform_ = std::make_unique<ScopedPlatform>(FakePlatform());
  ResetAlertBridgeForTesting();
  saved_state_ = CurrentState;
  service_state_.AlertState = ALERT_NONE;
  CurrentState = &service_state_;
  context_.ComponentId = 41;
}

void MonitorFixture::TearDown() {
  CurrentState = saved_state_;
  ResetAlertBridgeForTesting();
  platform_.reset();
  for (void* block : world->live) std::free(block);
  delete world;
  world = nullptr;
}

MonitorEntry* MonitorFixture::AddDevice(std::uint32_t id, int adpnum, int devnum,
                                        std::uint32_t state, std::int32_t interval,
                                        std::int32_t countdown) {
  auto object = std::make_unique<RegistryObject>();
  object->Id = id;
  object->Kind = 5;
  object->AdapterIndex = static_cast<std::uint8_t>(adpnum);
  object->DeviceIndex = static_cast<std::uint8_t>(devnum);
  auto entry = std::make_unique<MonitorEntry>();
  entry->Device = object.get();
  entry->Interval = interval;
  entry->Countdown = countdown;
  entry->State = state;
  entry->Mode = 0;
  entry->Status = 4;
  entry->Next = context_.MonitorList;
  context_.MonitorList = entry.get();
  objects_.push_back(std::move(object));
  entries_.push_back(std::move(entry));
  return context_.MonitorList;
}

void MonitorFixture::SetSense(int adpnum, int devnum, std::uint32_t result, std::uint8_t key,
                              std::uint8_t code, std::uint8_t qualifier) {
  world->devices[{adpnum, devnum}] = {result, {key, code, qualifier}};
}

}  // namespace monitor_testing
