// Sends one relayed delivery to its endpoint (or the local fallback target)
// and captures the outcome. Forwards run as asynchronous operations on the
// event loop of the HTTP engine they are given; any number may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/headers.h"
#include "forward/result.h"
#include "forward/target.h"
#include "http/engine.h"
#include "wire/message.h"

namespace fl::forward {

// The deadline of a delivery's own limit, counted from now; none when the
// delivery has no limit of its own.
std::optional<Clock::time_point> DeadlineFromNow(const wire::RelayRequest& delivery);

class Forwarder {
 public:
  // `options.timeout` above `cap` is lowered to `cap`. No proxy, no
  // compression; the engine keeps at most 100 idle connections, each closed
  // after 90 s idle.
  Forwarder(http::Engine& engine, Options options,
            std::chrono::nanoseconds cap = std::chrono::nanoseconds(kMaxTimeout));
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  const Options& options() const { return options_; }

  // The absolute URL this delivery is sent to.
  std::string TargetURL(const wire::RelayRequest& delivery) const;
  // Sends the delivery under the caller's deadline (if any); never fails as
  // an operation: failures are described in the result. `delivery` must
  // outlive the operation. Cancelling the engine's transfers ends it with
  // "context canceled".
  boost::asio::awaitable<ForwardResult> Forward(std::optional<Clock::time_point> deadline,
                                                const wire::RelayRequest& delivery) const;

 private:
  http::Engine& engine_;
  const Options options_;
};

}  // namespace fl::forward
