// Keeps a debug session alive at the gateway: a thread that calls the
// heartbeat API every period until it is stopped.
#pragma once

#include <string>
#include <thread>

#include "session/gateway_api.h"
#include "base/timings.h"

namespace fl::session {

class Heartbeat {
 public:
  // Starts beating; `gateway` must outlive the heartbeat.
  Heartbeat(const GatewayApi& gateway, std::string session_id, const Timings& timings);
  // Stops (a call in flight is cancelled) and joins.
  ~Heartbeat() { Stop(); }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace fl::session
