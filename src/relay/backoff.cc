#include "relay/backoff.h"

#include <mutex>
#include <random>

namespace fl::relay {

uint64_t RandomBelow(uint64_t n) {
  if (n == 0) return 0;
  // One generator for the whole process, as the jitter of every connection
  // should come from one sequence.
  static std::mutex mu;
  static std::mt19937_64 gen(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::nanoseconds(1)));
  std::uniform_int_distribution<uint64_t> dist(0, n - 1);
  std::lock_guard lock(mu);
  return dist(gen);
}

std::chrono::nanoseconds Backoff::Next() {
  const auto d = current_;
  current_ = std::min(current_ * 2, max_);
  return d;
}

std::chrono::nanoseconds Backoff::NextWithJitter() {
  const int64_t d = Next().count();
  const int64_t half = d / 2;
  const int64_t r = half > 0 ? static_cast<int64_t>(RandomBelow(static_cast<uint64_t>(half))) : 0;
  return std::chrono::nanoseconds(d - d / 4 + r);
}

}  // namespace fl::relay
