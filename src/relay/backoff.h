// Exponential back-off with jitter for the relay's reconnection loop.
#pragma once

#include <chrono>
#include <cstdint>

namespace fl::relay {

// A uniform integer in [0, n) from the one process-wide generator, seeded
// from the clock on first use. Returns 0 when n is 0. Safe from any thread.
uint64_t RandomBelow(uint64_t n);

// Delays that double from `initial` up to `max`.
class Backoff {
 public:
  Backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max)
      : initial_(initial), max_(max), current_(initial) {}

  // The current delay; the next call returns twice as much, at most `max`.
  std::chrono::nanoseconds Next();
  // Next() as d, then d - d/4 + r with r uniform in [0, d/2): a wait in
  // [0.75 d, 1.25 d).
  std::chrono::nanoseconds NextWithJitter();
  // Back to the initial delay.
  void Reset() { current_ = initial_; }
  // The delay that the next call of Next() will return.
  std::chrono::nanoseconds Current() const { return current_; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds max_;
  std::chrono::nanoseconds current_;
};

}  // namespace fl::relay
