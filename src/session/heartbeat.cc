#include "session/heartbeat.h"

namespace fl::session {

Heartbeat::Heartbeat(const GatewayApi& gateway, std::string session_id, const Timings& timings,
                     const TimeSource& time)
    : thread_([&gateway, &time, session_id = std::move(session_id),
               period = timings.api_heartbeat_period,
               call = timings.api_heartbeat_call](std::stop_token stop) {
        while (!time.WaitFor(stop, period)) {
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
