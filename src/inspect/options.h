// What a debug session gives its inspector: the hooks through which the
// inspector reads the session's history and replays a delivery, and the
// limits that keep a browser from holding more of the session than it should.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "inspect/edit_request.h"

namespace fl::inspect {

struct Hooks {
  // Events already recorded in this session (history), oldest first, as JSON
  // lines; called on the loop whenever a page opens its feed.
  std::function<std::vector<std::string>()> snapshot;
  // Replays one delivery from the history; `done` gets one replay.response /
  // replay.error JSON object, or an Error when the id is unknown. Called on
  // the loop; `done` is called on the loop (possibly later), at most once.
  std::function<void(std::string request_id, std::function<void(Result<std::string>)> done)> replay;
  // Replays a delivery as the page edited it; `done` gets the status of the
  // answer (200, 400 for an edit that cannot be sent, 404 for an unknown id)
  // and its JSON object. Called on the loop; `done` on the loop, at most once.
  std::function<void(EditRequest edit, std::function<void(int status, std::string json)> done)>
      edit_replay;
  // The unmasked values of one delivery's masked headers, as
  // {"headers":{...}}, for the one copy the user asked to reveal them in;
  // an Error when the id is unknown. Called on the loop.
  std::function<Result<std::string>(const std::string& request_id)> reveal;
  // The deliveries in the history as a HAR log (har.h); called on the loop.
  std::function<std::string()> har;
};

// Fixed limits of the inspector; the session uses the defaults.
struct Limits {
  // Browser connections at once; past it the oldest connection that has
  // not sent a whole request head (or nothing yet) is closed to make room,
  // else the new one is refused.
  size_t max_connections = 16;
  // Open event feeds (pages) at once; another one is answered 503.
  size_t max_feeds = 4;
  // Bytes of events that may wait for one slow page before its feed is cut
  // off with a reload notice.
  size_t feed_queue_bytes = 8u << 20;
  // Largest request body (a replay request is a few dozen bytes).
  size_t max_request_body = 16u << 10;
  // Largest body of an edited replay: the edited request's body, JSON-escaped.
  size_t max_edit_body = 8u << 20;
  // The most a connection waits for the first byte of a request (a
  // kept-alive one: of its next request), and the time to receive a body.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // Time to receive a request's head (request line and headers) from its
  // first byte: a browser sends it at once, a slow sender is cut off.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
  // Time to write one answer; also how long a page cut off for falling
  // behind has to take its reload notice before its connection is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
};

}  // namespace fl::inspect
