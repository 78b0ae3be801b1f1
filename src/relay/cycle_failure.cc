#include "relay/cycle_failure.h"

#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "relay/ws_url.h"

namespace fl::relay {

namespace websocket = boost::beast::websocket;

namespace {

std::optional<Error> ReadFailure(const CycleFailure& f, Teardown cause, bool halted,
                                 const Timings& timings) {
  if (halted) return std::nullopt;  // our own Close
  switch (cause) {
    case Teardown::kReadDeadline:
      return Error("websocket read: i/o timeout (no pong for " +
                       FormatDuration(timings.ws_read_deadline) + ")",
                   ErrorKind::kTimeout);
    case Teardown::kNone:
      break;
    default:
      return std::nullopt;  // reported by the writer that tore it down, or ours
  }
  if (f.ec == websocket::error::closed) {
    uint16_t code = f.reason.code;
    if (code == websocket::close_code::normal) return std::nullopt;
    if (code == websocket::close_code::none) code = 1005;
    return Error(CloseText(code, std::string_view(f.reason.reason.data(), f.reason.reason.size())));
  }
  if (f.ec == boost::asio::error::eof) return Error(CloseText(1006, "unexpected EOF"));
  return Error("websocket read: " + f.ec.message());
}

}  // namespace

std::optional<Error> ReportedFailure(const CycleFailure& f, Teardown cause, bool halted,
                                     const Timings& timings) {
  switch (f.op) {
    case CycleOp::kRead:
      return ReadFailure(f, cause, halted, timings);
    case CycleOp::kAckWindow:
      // The writer that finds the window stuck reports it, then tears down.
      return Error("websocket write: i/o timeout (replies not acknowledged for " +
                       FormatDuration(timings.ws_read_deadline) + ")",
                   ErrorKind::kTimeout);
    case CycleOp::kWrite:
    case CycleOp::kPing:
      break;
  }
  const std::string prefix = f.op == CycleOp::kWrite ? "websocket write: " : "websocket ping: ";
  if (f.timed_out) return Error(prefix + "i/o timeout", ErrorKind::kTimeout);
  // A socket torn down by this side, or a stopped cycle, fails the write
  // quietly: whoever tore it down has reported why.
  if (cause != Teardown::kNone || halted) return std::nullopt;
  return Error(prefix + f.ec.message());
}

}  // namespace fl::relay
