// The machine-readable form of a session's events: one JSON object per line,
// "type" and "time" first. Header values are masked as on the console;
// bodies that are not valid UTF-8 are given as "body_base64".
//
//   session.started     session_id, debug_url, fallback_target, expires_at[, inspector_url]
//   delivery.received   request_id, method, endpoint_url, endpoint_path, target, timeout_ms,
//                       created_at, headers, body | body_base64
//   delivery.response   request_id, status[, status_text], duration_ms, headers,
//                       body | body_base64, body_truncated
//   delivery.error      request_id, error, error_code, duration_ms
//   connection.lost     error
//   connection.reconnected
//   warning             message
//   session.closed      summary
//   session.summary     summary (the inspector's feed only: after each delivery event)
//   replay.response     as delivery.response
//   replay.error        as delivery.error
//
// A summary is an object (see summary.h):
//   {"received":N,"answered":{"2xx":N,"3xx":N,"4xx":N,"5xx":N,"other":N},
//    "failed":{"LOCAL_TIMEOUT":N,"CONNECTION_REFUSED":N,"NETWORK_ERROR":N,
//              "BUILD_REQUEST_ERROR":N},
//    "duration_ms":{"p50":N,"p95":N,"max":N} or null before any forward finished}
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "forward/result.h"
#include "session/events.h"

namespace fl::session {

using WallTime = std::chrono::system_clock::time_point;

// The line of an event (ending in "\n"), or "" for events without one.
std::string EventJson(const Event& e, const SensitiveList& sensitive);

// The line of a received delivery.
std::string ReceivedJson(WallTime t, const Delivery& d, const SensitiveList& sensitive);
// The line of a finished forward: `kind` is "delivery" or "replay", giving
// "<kind>.response" or "<kind>.error". A response's "status_text" is the
// reason phrase the console shows, left out when the status has none.
std::string FinishedJson(WallTime t, std::string_view kind, std::string_view request_id,
                         const forward::ForwardResult& r, const SensitiveList& sensitive);
// The "<kind>.error" line of a failure already rendered: `error` is its text,
// `error_code` its code ("NETWORK_ERROR"), as a history record keeps them.
std::string FailureJson(WallTime t, std::string_view kind, std::string_view request_id,
                        std::string_view error, std::string_view error_code, int64_t duration_ms);
// The "session.summary" line of a session's figures so far.
std::string SummaryJson(WallTime t, const Summary& summary);

}  // namespace fl::session
