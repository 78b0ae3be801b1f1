// A forwarder for one delivery at a time on the calling thread, with an
// event loop and engine of its own: what the replay command needs, where no
// session loop runs.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "base/context.h"
#include "forward/forwarder.h"

namespace fl::forward {

class BlockingForwarder {
 public:
  explicit BlockingForwarder(Options options,
                             std::chrono::nanoseconds cap = std::chrono::nanoseconds(kMaxTimeout));
  ~BlockingForwarder();
  BlockingForwarder(const BlockingForwarder&) = delete;
  BlockingForwarder& operator=(const BlockingForwarder&) = delete;

  const Forwarder& forwarder() const { return *forwarder_; }
  // Forwards under the caller's deadline and cancellation and returns when
  // the forward has ended. Not for concurrent use.
  ForwardResult Forward(const Context& ctx, const wire::RelayRequest& delivery);

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<http::Engine> engine_;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace fl::forward
