// What a debug session does with each message the relay hands it: answers
// application pings, and forwards, shows, records and answers deliveries.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "cli/display.h"
#include "console/printer.h"
#include "forward/forwarder.h"
#include "history/history.h"
#include "relay/message.h"

namespace fl::cli {

// Everything one message needs; shared read-only by the handler threads.
struct DeliveryContext {
  const forward::Forwarder* forwarder = nullptr;
  // Queues a reply on the relay; a failure (connection closed) drops it.
  std::function<void(const relay::Message&)> send;
  std::string session_id;
  SensitiveList sensitive;  // header names masked in printed output only
  const console::Printer* out = nullptr;
  history::History* history = nullptr;
  std::stop_token stop;  // set when the session shuts down: in-flight forwards end
};

// Handles one message; runs on its own thread, concurrently with others.
void HandleMessage(const relay::Message& message, const DeliveryContext& ctx);

}  // namespace fl::cli
