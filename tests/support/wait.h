// Waiting in tests for something that another process or thread brings
// about, within a generous limit.
#pragma once

#include <chrono>
#include <thread>

namespace fl::test {

// Polls `done` until it holds or `limit` has passed; whether it held.
template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace fl::test
