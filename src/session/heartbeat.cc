#include "session/heartbeat.h"

#include <condition_variable>
#include <mutex>

namespace fl::session {

Heartbeat::Heartbeat(const GatewayApi& gateway, std::string session_id, const Timings& timings)
    : thread_([&gateway, session_id = std::move(session_id), period = timings.api_heartbeat_period,
               call = timings.api_heartbeat_call](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any cv;
        while (true) {
          std::unique_lock lock(mu);
          if (cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested()) {
            return;
          }
          lock.unlock();
          // Nobody could act on a failed heartbeat; the next tick tries again.
          (void)gateway.Heartbeat(Context::WithTimeout(call, stop), session_id);
        }
      }) {}

void Heartbeat::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace fl::session
