#pragma once
// Waiting for a condition that another thread or process brings about, instead of a sleep
// that guesses how long it takes.

#include <chrono>
#include <thread>

namespace zb::test {

// Looks at `condition` every `every` until it holds or `timeout` has passed; whether it held.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zb::test
