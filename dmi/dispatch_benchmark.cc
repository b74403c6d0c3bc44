// A get-attribute answered from the row cache the whole way from the mailbox: DispatchRequest
// takes the pending request, the engine answers it, the reply callback runs.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/request_engine.h"
#include "ci/testing/test_instrumentation.h"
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
  static ServiceState service{};
  service = ServiceState{};
  TestInstrumentation ci(&service.Contexts[1]);
  ci.calls().GetAttribute = GetAttribute;
  ci.calls().GetRowAttribute = GetRowAttribute;
  ci.calls().SetAttributes = SetAttributes;
  TestInstrumentation::IdentifyDisks(ci.AddAdapter(DRIVER_KIND_VARMINI, 0, 4));
  ci.Build();
  service.Initialised = 1;

  std::uint8_t* request = ci.layer.GetRequest(5, 5, 3, 1024);
  PutLe32(request + 60, FakeServiceLayer::HandleOf(reinterpret_cast<const void*>(TakeReply)));
  for (auto _ : state) {
    service.MailboxBusy = 1;
    service.PendingRequest = request;
    DispatchRequest(&service);
  }
  if (replies == 0 || LoadLe32(service.Reply + 8) != 0) state.SkipWithError("no answer");
}
BENCHMARK(BM_DispatchGetAttributeFromRowCache);

}  // namespace
