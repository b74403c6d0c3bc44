// Waiting in a test for something another thread or process does, bounded in real time, so
// that a fault fails the test at once instead of hanging it to the runner's time-out.
#pragma once

#include <chrono>
#include <thread>

namespace ntorsa_testing {

// Looks at condition until it holds or limit has passed; whether it held.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace ntorsa_testing
