// The program's fixed time limits. Users cannot change them; only the test
// build of the executable may shorten them, so that tests of keep-alive,
// back-off and shutdown do not have to wait for the real periods.
#pragma once

#include <chrono>

namespace fl {

using namespace std::chrono_literals;

struct Timings {
  // Gateway API
  std::chrono::milliseconds api_overall = 30s;
  std::chrono::milliseconds create_session = 30s;
  std::chrono::milliseconds api_heartbeat_period = 30s;
  std::chrono::milliseconds api_heartbeat_call = 10s;
  std::chrono::milliseconds close_session = 5s;
  std::chrono::milliseconds get_request = 15s;
  // Relay WebSocket
  std::chrono::milliseconds ws_handshake = 10s;
  std::chrono::milliseconds ws_read_deadline = 30s;
  std::chrono::milliseconds ws_write_deadline = 10s;
  std::chrono::milliseconds ws_ping_period = 10s;
  // How long an acknowledging ping may go unanswered before another one,
  // covering everything written so far, is sent (a gateway may answer only
  // the latest of several pings).
  std::chrono::milliseconds ws_ack_retry = 2s;
  // How long a closing connection waits for the gateway's close answer.
  std::chrono::milliseconds ws_close_wait = 1s;
  std::chrono::milliseconds backoff_initial = 1s;
  std::chrono::milliseconds backoff_max = 30s;
  // Forwarding and probes
  std::chrono::milliseconds forward_cap = 60s;
  std::chrono::milliseconds doctor_endpoint = 10s;
  std::chrono::milliseconds doctor_port = 2s;
};

}  // namespace fl
