#include <mutex>

#include "kernel/service_state.h"

ServiceState* CurrentState = nullptr;
HANDLE StopEvent = nullptr;
int DebugMode = 0;

namespace {

// Orders the reading of CurrentState with a new hold against the retiring of a state.
std::mutex current_state_lock;

}  // namespace

void PublishCurrentState(ServiceState* state) {
  std::lock_guard<std::mutex> hold(current_state_lock);
  std::atomic_ref<ServiceState*>(CurrentState).store(state, std::memory_order_release);
}

ServiceState* HoldCurrentState() {
  std::lock_guard<std::mutex> hold(current_state_lock);
  ServiceState* state = std::atomic_ref<ServiceState*>(CurrentState).load();
  if (state == nullptr || state->Lifetime == nullptr) return state;
  // A holder count that has reached 0 is being retired and is never raised again.
  int holders = state->Lifetime->Holders.load();
  do {
    if (holders == 0) return nullptr;
  } while (!state->Lifetime->Holders.compare_exchange_weak(holders, holders + 1));
  return state;
}

void LetGoState(ServiceState* state) {
  if (state != nullptr && state->Lifetime != nullptr) LetGoHolder(state->Lifetime);
}

void LetGoHolder(StateHolder* holder) {
  if (holder->Holders.fetch_sub(1) != 1) return;
  {
    std::lock_guard<std::mutex> hold(current_state_lock);
    ServiceState* expected = holder->Owned;
    std::atomic_ref<ServiceState*>(CurrentState).compare_exchange_strong(expected, nullptr);
  }
  if (holder->Finish != nullptr) holder->Finish(holder);
}
