// The program's fixed time limits. Users cannot change them; only the test
// build of the executable may shorten them, so that tests of keep-alive,
// back-off and shutdown do not have to wait for the real periods.
#pragma once

#include <chrono>

namespace fl {

struct Timings {
  // Gateway API
  std::chrono::milliseconds api_overall = std::chrono::seconds(30);
  std::chrono::milliseconds create_session = std::chrono::seconds(30);
  std::chrono::milliseconds api_heartbeat_period = std::chrono::seconds(30);
  std::chrono::milliseconds api_heartbeat_call = std::chrono::seconds(10);
  std::chrono::milliseconds close_session = std::chrono::seconds(5);
  std::chrono::milliseconds get_request = std::chrono::seconds(15);
  // Relay WebSocket
  std::chrono::milliseconds ws_handshake = std::chrono::seconds(10);
  std::chrono::milliseconds ws_read_deadline = std::chrono::seconds(30);
  std::chrono::milliseconds ws_write_deadline = std::chrono::seconds(10);
  std::chrono::milliseconds ws_ping_period = std::chrono::seconds(10);
  // How long an acknowledging ping may go unanswered before another one,
  // covering everything written so far, is sent (a gateway may answer only
  // the latest of several pings).
  std::chrono::milliseconds ws_ack_retry = std::chrono::seconds(2);
  // How long a closing connection waits for the gateway's close answer.
  std::chrono::milliseconds ws_close_wait = std::chrono::seconds(1);
  std::chrono::milliseconds backoff_initial = std::chrono::seconds(1);
  std::chrono::milliseconds backoff_max = std::chrono::seconds(30);
  // Forwarding and probes
  std::chrono::milliseconds forward_cap = std::chrono::seconds(60);
  std::chrono::milliseconds doctor_endpoint = std::chrono::seconds(10);
  std::chrono::milliseconds doctor_port = std::chrono::seconds(2);
};

}  // namespace fl
