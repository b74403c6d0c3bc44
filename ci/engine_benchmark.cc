// The cost of answering the Service Layer from the row cache, and of a whole get-row exchange.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ci/engine.h"
#include "ci/group_table.h"
#include "ci/instance_registry.h"
#include "ci/request_engine.h"
#include "ci/testing/test_instrumentation.h"
#include "kernel/service_state.h"

namespace {

// Two adapters of four disks each, built once per benchmark.
struct Instrumentation : TestInstrumentation {
  Instrumentation() {
    for (std::uint8_t a = 0; a < 2; ++a) IdentifyDisks(AddAdapter(a + 1, 0, 4));
    Build();
  }
};

void BM_GetAttributeFromRowCache(benchmark::State& state) {
  Instrumentation ci;
  std::uint8_t* request = ci.layer.GetRequest(5, 5, 3, 1024);
  if (GetAttribute(&ci.context, request) != 0) state.SkipWithError("get failed");
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetAttribute(&ci.context, request));
  }
}
BENCHMARK(BM_GetAttributeFromRowCache);

// A whole row of group 5 (16 attributes) by GET_NEXT_ROW, the row built once per exchange.
void BM_GetRowExchange(benchmark::State& state) {
  Instrumentation ci;
  const std::vector<std::uint32_t> attributes{1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    auto row = ci.layer.GetRow(&ci.context, GET_FIRST_ROW, 5, attributes);
    benchmark::DoNotOptimize(row.Status);
    state.PauseTiming();
    ci.layer.Forget();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GetRowExchange);

// The same exchange with the Service Layer's blocks made once: the engine's share of it.
void BM_GetRowExchangeEngineOnly(benchmark::State& state) {
  Instrumentation ci;
  constexpr std::uint32_t kReplySize = 2048;
  std::uint32_t reply_handle = 0, header_handle = 0;
  std::uint8_t* reply = ci.layer.NewBlock(kReplySize, &reply_handle);
  ci.layer.NewBlock(value_header::kSize, &header_handle);
  std::vector<std::uint8_t*> requests;
  for (std::uint32_t attribute = 1; attribute <= 16; ++attribute) {
    std::uint8_t* request = ci.layer.NewBlock(100);
    StoreLe32(request + ci_request::kCommand, GET_FIRST_ROW);
    StoreLe32(request + ci_request::kReplyBuffer, reply_handle);
    StoreLe32(request + ci_request::kReplyHeader, header_handle);
    StoreLe32(request + ci_request::kGroupId, 5);
    StoreLe32(request + ci_request::kKeyCount, 1);
    StoreLe32(request + ci_request::kAttributeId, attribute);
    requests.push_back(request);
  }
  for (auto _ : state) {
    StoreLe32(reply + row_reply::kKeysFilled, 0);
    StoreLe32(reply + row_reply::kKeyListOffset, row_reply::kSize);
    StoreLe32(reply + row_reply::kValuesReturned, 0);
    StoreLe32(reply + row_reply::kSize + key_entry::kAttributeId, 1);
    std::uint32_t space = kReplySize;
    for (std::uint8_t* request : requests) {
      StoreLe32(request + ci_request::kReplySpace, space);
      benchmark::DoNotOptimize(GetRowAttribute(&ci.context, request));
      // Values stack below the key, as the Service Layer places them.
      space = LoadLe32(reply + row_reply::kSize + key_entry::kValueOffset);
    }
  }
  if (LoadLe32(reply + row_reply::kValuesReturned) != 15) state.SkipWithError("row not answered");
}
BENCHMARK(BM_GetRowExchangeEngineOnly);

// A get of the last row of a group on 16 adapters of 32 disks each (512 devices): every get
// resolves its key in the group's list, as each value of a walk does.
struct LargeInstrumentation : TestInstrumentation {
  LargeInstrumentation() {
    for (std::uint8_t a = 0; a < 16; ++a) IdentifyDisks(AddAdapter(a % 2 + 1, a, 32));
    Build();
  }
};

void BM_GetAttributeOfTheLastRow(benchmark::State& state) {
  static LargeInstrumentation* ci = new LargeInstrumentation;  // built once for every group
  const auto group = static_cast<std::int32_t>(state.range(0));
  // The last row: the highest key that answers.
  std::uint32_t last = 0;
  for (std::uint32_t key = 1; key < 5000; ++key) {
    if (ci->layer.Get(&ci->context, group, 1, key).Status == 0) last = key;
  }
  ci->layer.Forget();
  std::uint8_t* request = ci->layer.GetRequest(group, 1, last, 1024);
  if (last == 0 || GetAttribute(&ci->context, request) != 0) state.SkipWithError("no last row");
  for (auto _ : state) {
    benchmark::DoNotOptimize(GetAttribute(&ci->context, request));
  }
  state.counters["rows"] = last;
}
BENCHMARK(BM_GetAttributeOfTheLastRow)->Arg(5)->Arg(9)->Arg(11)->Arg(13);

}  // namespace
