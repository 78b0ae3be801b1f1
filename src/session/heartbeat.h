// Keeps a debug session alive at the gateway: a thread that calls the
// heartbeat API every period, as `time` measures it, until it is stopped.
#pragma once

#include <string>
#include <thread>

#include "base/time_source.h"
#include "base/timings.h"
#include "session/gateway_api.h"

namespace fl::session {

class Heartbeat {
 public:
  // Starts beating; `gateway` and `time` must outlive the heartbeat.
  Heartbeat(const GatewayApi& gateway, std::string session_id, const Timings& timings,
            const TimeSource& time = RealTime());
  // Stops (a call in flight is cancelled) and joins.
  ~Heartbeat() { Stop(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace fl::session
