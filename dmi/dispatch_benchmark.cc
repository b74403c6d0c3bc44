// A get-attribute answered from the row cache the whole way from the mailbox: DispatchRequest
// takes the pending request, the engine answers it, the reply callback runs.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/request_engine.h"
#include "ci/testing/fake_service_layer.h"
#include "dmi/dmi_client.h"
#include "kernel/platform.h"
#include "kernel/service_state.h"

namespace {

std::uint32_t replies = 0;
std::uint32_t TakeReply(void*) {
  ++replies;
  return 0;
}

void BM_DispatchGetAttributeFromRowCache(benchmark::State& state) {
  FakePlatform hardware;
  CurrentFakePlatform = &hardware;
  FakeServiceLayer layer;
  ScopedPlatform binding(FakePlatformBinding());
  binding.calls().GetAttribute = GetAttribute;
  binding.calls().GetRowAttribute = GetRowAttribute;
  binding.calls().SetAttributes = SetAttributes;

  static ServiceState service{};
  service = ServiceState{};
  SCSITable table{};
  InstanceRegistry registry{};
  RowCacheRecord cache{};
  CiContext& context = service.Contexts[1];
  context.Instances = &registry;
  context.RowCache = &cache;
  context.NumberOfGroups = NUMBER_OF_GROUPS;
  context.GroupTable = GroupTable;
  context.KeyedGroups = KeyedGroups;
  context.NumberOfSettable = NUMBER_OF_SETTABLE;
  context.SettableTable = SettableTable;
  context.ScsiTable = &table;
  auto* adapter = new AdapterEntry{};
  adapter->DriverKind = DRIVER_KIND_VARMINI;
  adapter->NumberOfDevices = 4;
  for (int d = 0; d < 4; ++d) {
    std::memcpy(adapter->DeviceTable[d].Identification, "VARNELL QD 1000 DISK    0100", 28);
    std::strcpy(adapter->DeviceTable[d].SerialNumber, "SN0001");
  }
  table.AdapterTree[table.NumberOfAdapters++] = adapter;
  context.BuildState = BuildInstanceRegistry(&context);
  service.Initialised = 1;

  std::uint8_t* request = layer.GetRequest(5, 5, 3, 1024);
  PutLe32(request + 60, FakeServiceLayer::HandleOf(reinterpret_cast<const void*>(TakeReply)));
  for (auto _ : state) {
    service.MailboxBusy = 1;
    service.PendingRequest = request;
    DispatchRequest(&service);
  }
  if (replies == 0 || LoadLe32(service.Reply + 8) != 0) state.SkipWithError("no answer");
  FreeInstanceRegistry(&context);
  CurrentFakePlatform = nullptr;
}
BENCHMARK(BM_DispatchGetAttributeFromRowCache);

}  // namespace
