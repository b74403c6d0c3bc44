/*
 * Keeps one atomic pointer to the calls in force and fills a table with the Win32 and heap
 * functions.
 */
#include "kernel/host_calls.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<const HostCalls*> bound_calls{nullptr};

void* AllocateFromHeap(std::size_t size) { return std::malloc(size); }
void ReleaseToHeap(void* memory) { std::free(memory); }

}  // namespace

// There is no fallback: a table must be bound before the first call.
const HostCalls& Host() { return *bound_calls.load(std::memory_order_acquire); }

// Pairs with the acquire load above, so a reader sees the table filled.
void BindHostCalls(const HostCalls* calls) { bound_calls.store(calls, std::memory_order_release); }

HostCalls Win32HostCalls() {
  HostCalls calls{};
  calls.Allocate = AllocateFromHeap;
  calls.Release = ReleaseToHeap;
  calls.CreateSemaphoreA = ::CreateSemaphoreA;
  calls.CreateThread = ::CreateThread;
  calls.Sleep = ::Sleep;
  calls.FormatMessageA = ::FormatMessageA;
  calls.LocalFree = ::LocalFree;
  calls.GetModuleFileNameA = ::GetModuleFileNameA;
  return calls;
}
