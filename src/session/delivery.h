// What a debug session does with each message the relay hands it: answers
// application pings, and shows, forwards, records and answers deliveries.
// Each message is handled as a task of its own on the session's event loop,
// so a slow endpoint never holds up a later delivery.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "forward/forwarder.h"
#include "history/history.h"
#include "session/events.h"
#include "session/output_writer.h"
#include "session/reply_sink.h"
#include "wire/message.h"

namespace fl::session {

class DeliveryHandler {
 public:
  using Emit = std::function<void(EventBody)>;

  // Everything a delivery needs; all of it outlives the handler's tasks.
  // Replies go to `replies`.
  DeliveryHandler(boost::asio::any_io_executor ex, const forward::Forwarder& forwarder,
                  ReplySink& replies, history::History& history, std::string session_id,
                  OutputWriter* writer, Emit emit);

  // Handles one message to its end (its reply queued or dropped).
  boost::asio::awaitable<void> Handle(wire::Message message);

 private:
  boost::asio::awaitable<void> HandleDelivery(const wire::Message& message);

  boost::asio::any_io_executor ex_;
  const forward::Forwarder& forwarder_;
  ReplySink& replies_;
  history::History& history_;
  const std::string session_id_;
  OutputWriter* writer_;
  Emit emit_;
};

}  // namespace fl::session
