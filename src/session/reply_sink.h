// Where a session's replies to the relay go. In a session it is the relay
// connection; the seam lets the handling of a delivery run without one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "wire/message.h"

namespace fl::relay {
class Connection;
}  // namespace fl::relay

namespace fl::session {

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // Queues `m` for the gateway, waiting while the queue is full; an error
  // once the connection has closed.
  virtual boost::asio::awaitable<Status> Send(wire::Message m) = 0;
};

// The relay connection as a reply sink.
class RelayReplies final : public ReplySink {
 public:
  explicit RelayReplies(relay::Connection& connection) : connection_(connection) {}
  boost::asio::awaitable<Status> Send(wire::Message m) override;

 private:
  relay::Connection& connection_;
};

}  // namespace fl::session
