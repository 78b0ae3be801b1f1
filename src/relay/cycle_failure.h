// Which coroutine of a connection cycle reports a failure, and with what
// text. A cycle's socket is torn down once, for its first cause; the
// failures that this teardown causes in the other coroutines of the cycle
// are not reported again, and an end this side chose is not reported at all.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <optional>

#include "base/error.h"
#include "base/timings.h"

namespace fl::relay {

// Why this side tore a cycle's socket down; the first cause is kept.
enum class Teardown {
  kNone,
  kReadDeadline,   // no pong in time; the reader reports it
  kWriteDeadline,  // a write or ping overran, or replies went unacknowledged
  kReplaced,       // the reconnection loop took over
  kClosing,        // Close
};

// The operation of a cycle that failed.
enum class CycleOp {
  kRead,       // the reader's read
  kWrite,      // the writer's write of a queued message
  kPing,       // the writer's ping
  kAckWindow,  // replies written but left unacknowledged for the read deadline
};

// One failed operation of a cycle, as its coroutine saw it.
struct CycleFailure {
  CycleOp op = CycleOp::kRead;
  boost::beast::error_code ec;                   // the operation's error; none for kAckWindow
  bool timed_out = false;                        // a write or ping that the write deadline ended
  boost::beast::websocket::close_reason reason;  // the gateway's close frame, for a read
};

// The error to report for `f` on a cycle whose socket was torn down for
// `cause` (kNone: not by this side), or none when the failure is someone
// else's to report or ours on purpose. `halted`: the cycle has been stopped
// or the connection is closing. The read deadline of `timings` is named in
// the timeout texts.
std::optional<Error> ReportedFailure(const CycleFailure& f, Teardown cause, bool halted,
                                     const Timings& timings);

}  // namespace fl::relay
