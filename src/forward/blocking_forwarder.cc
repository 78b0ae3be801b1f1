/*
 * Runs one Forwarder coroutine at a time on a private io_context, driven on the calling thread.
 * Forward spawns the coroutine, then steps the loop until the completion handler marks it
 * finished. A stop request meanwhile posts a cancel of every engine transfer onto that loop.
 */
#include "forward/blocking_forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <stop_token>

namespace fl::forward {

BlockingForwarder::BlockingForwarder(Options options, std::chrono::nanoseconds cap)
    : engine_(std::make_unique<http::Engine>(ioc_)),
      forwarder_(std::make_unique<Forwarder>(*engine_, std::move(options), cap)) {}

BlockingForwarder::~BlockingForwarder() = default;

ForwardResult BlockingForwarder::Forward(const Context& ctx, const wire::RelayRequest& delivery) {
  ForwardResult result;
  bool finished = false;
  boost::asio::co_spawn(
      ioc_, forwarder_->Forward(ctx.deadline, delivery),
      [&](std::exception_ptr e, ForwardResult r) {
        // An exception out of the coroutine still ends in a result, a network error, so the caller
        // always gets a ForwardResult.
        if (e) {
          result = ForwardResult{};
          result.failure = Failure{FailureCode::kNetworkError, "internal failure"};
        } else {
          result = std::move(r);
        }
        finished = true;
      });
  // A cancellation from another thread reaches the loop through a post.
  std::stop_callback on_stop(ctx.stop,
                             [this] { boost::asio::post(ioc_, [this] { engine_->CancelAll(); }); });
  if (ctx.Cancelled()) boost::asio::post(ioc_, [this] { engine_->CancelAll(); });
  // A previous call that ran the loop out of work leaves it stopped, and run_one on a stopped
  // io_context returns 0 at once.
  ioc_.restart();
  while (!finished && ioc_.run_one() > 0) {
  }
  return result;
}

}  // namespace fl::forward
