// What a debug session reports as it runs: typed events, in the order things
// happen, to every output attached to it (the console views, the JSON event
// stream, the events file, the local inspector). An output is added without
// touching the session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/headers.h"
#include "forward/result.h"
#include "forward/target.h"
#include "session/summary.h"
#include "wire/message.h"

namespace fl::session {

// Header names whose values are masked wherever they are shown.
using SensitiveList = std::vector<std::string>;

// One delivery as the session forwards it.
struct Delivery {
  std::shared_ptr<const wire::RelayRequest> request;
  std::string target;           // the URL it is sent to
  HeaderMap forwarded_headers;  // as listed: names as received or configured
  bool routed = false;          // a --route chose the target
};

// The session exists at the gateway and is announced.
struct SessionStarted {
  std::string session_id;
  std::string fallback_target;  // as configured ("http://host:port", no brackets)
  std::string debug_url;        // may be empty
  std::string expires_at;
  std::string inspector_url;  // empty: no inspector
  forward::Routes routes;     // empty: none
};
// A delivery arrived and is about to be forwarded.
struct DeliveryReceived {
  std::shared_ptr<const Delivery> delivery;
};
// A delivery's forward ended: a response, or a failure when result.failure
// is set.
struct DeliveryFinished {
  std::shared_ptr<const Delivery> delivery;
  std::shared_ptr<const forward::ForwardResult> result;
};
// A relayed message did not hold a delivery ("Failed to parse request: ...").
struct ParseFailed {
  std::string message;
};
// The relay could not be reached at start ("WebSocket connection failed: ...").
struct ConnectFailed {
  std::string message;
};
// The relay connection reported a failure (the cause's text).
struct ConnectionLost {
  std::string error;
};
// A lost relay connection is back.
struct ConnectionRestored {};
// A warning of the session's own ("verification of request targets is off").
struct Notice {
  std::string message;
};
// Shutdown has begun.
struct SessionEnding {};
// The session is over.
struct SessionClosed {
  Summary summary;  // what its deliveries came to
};

using EventBody =
    std::variant<SessionStarted, DeliveryReceived, DeliveryFinished, ParseFailed, ConnectFailed,
                 ConnectionLost, ConnectionRestored, Notice, SessionEnding, SessionClosed>;

struct Event {
  std::chrono::system_clock::time_point time;
  EventBody body;
};

// Something that shows or records events.
class Output {
 public:
  virtual ~Output() = default;
  // Called on the session's event loop, in order; must not block.
  virtual void OnEvent(const Event& e) = 0;
  // Called on the event loop once the session has no more work on it (its
  // last events may still follow, from the thread that ran the session).
  virtual void Finish() {}
};

}  // namespace fl::session
