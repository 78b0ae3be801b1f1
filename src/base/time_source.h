// Where code whose behaviour depends on time passing gets the time and
// waits for it: the real clocks in the program, a clock a test advances by
// hand in its tests, so that they need not sleep for time to pass.
#pragma once

#include <chrono>
#include <stop_token>

namespace fl {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Monotonic time, for intervals and deadlines.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Wall-clock time, for timestamps shown and recorded.
  virtual std::chrono::system_clock::time_point SystemNow() const = 0;
  // Waits until `span` of steady time has passed or `stop` is requested;
  // true when stopped.
  virtual bool WaitFor(std::stop_token stop, std::chrono::steady_clock::duration span) const = 0;
};

// The system's clocks; lives as long as the process.
const TimeSource& RealTime();

}  // namespace fl
