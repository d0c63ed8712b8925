// A bounded wait for a condition that another thread or process makes
// true: polled every 2 ms, at most `patience` (10 s unless told).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testing_support
