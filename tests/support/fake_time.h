// A TimeSource whose time moves only when the test advances it, so that a
// test of something that waits for a period neither sleeps nor races the
// machine's load.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>

#include "base/time_source.h"

namespace fl::test {

class FakeTime : public TimeSource {
 public:
  // Wall time starts at `wall`; steady time at an arbitrary fixed point.
  explicit FakeTime(std::chrono::system_clock::time_point wall =
                        std::chrono::system_clock::time_point(std::chrono::seconds(1781740800)))
      : wall_(wall) {}

  std::chrono::steady_clock::time_point SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point SystemNow() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  bool WaitFor(std::stop_token stop, std::chrono::steady_clock::duration span) const override {
    std::unique_lock lock(mu_);
    const auto until = steady_ + span;
    ++waits_;
    const auto pending = ends_.insert(until);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return steady_ >= until; });
    ends_.erase(pending);
    changed_.notify_all();
    return stop.stop_requested();
  }

  // Moves both clocks forward and wakes the waits whose time has come.
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    changed_.notify_all();
  }

  // Waits (in real time, generously) until `n` waits have begun in all and
  // one of them is still waiting: whoever began the n-th is parked on the
  // fake clock, with everything it did before settled.
  bool WaitForWaits(int n, std::chrono::seconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return waits_ >= n && !ends_.empty(); });
  }
  // How long until the first wait in progress ends; none: nobody waits.
  std::optional<std::chrono::steady_clock::duration> NextWaitEnds() const {
    std::lock_guard lock(mu_);
    if (ends_.empty()) return std::nullopt;
    return *ends_.begin() - steady_;
  }
  // Waits begun so far.
  int Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_;
  mutable int waits_ = 0;
  // When each wait in progress ends.
  mutable std::multiset<std::chrono::steady_clock::time_point> ends_;
};

}  // namespace fl::test
