// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace zarvin::testing {

// Polls `condition` every 2 ms until it holds or `limit` has passed; returns
// its last value.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace zarvin::testing
