#include "base/time_source.h"

#include <condition_variable>
#include <mutex>

namespace fl {

namespace {

class SystemTimeSource : public TimeSource {
 public:
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point SystemNow() const override {
    return std::chrono::system_clock::now();
  }
  bool WaitFor(std::stop_token stop, std::chrono::steady_clock::duration span) const override {
    // Nothing notifies the variable: only the time or the stop ends the wait.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return cv.wait_for(lock, stop, span, [] { return false; }) || stop.stop_requested();
  }
};

}  // namespace

const TimeSource& RealTime() {
  // Stateless, so sharing one is safe from any thread.
  static const SystemTimeSource source;
  return source;
}

}  // namespace fl
