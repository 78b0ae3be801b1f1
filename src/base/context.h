// A caller's deadline and cancellation, passed down to blocking operations.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace fl {

using Clock = std::chrono::steady_clock;

struct Context {
  std::optional<Clock::time_point> deadline;  // none: no deadline of the caller
  std::stop_token stop;                       // requested: the caller gave up

  static Context WithTimeout(std::chrono::nanoseconds d, std::stop_token stop = {}) {
    return Context{Clock::now() + d, std::move(stop)};
  }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
  bool Cancelled() const { return stop.stop_requested(); }
};

}  // namespace fl
