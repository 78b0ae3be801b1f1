/*
 * Hands each reply to the relay connection and returns the status its Send gives.
 */
#include "session/reply_sink.h"

#include "relay/connection.h"

namespace fl::session {

boost::asio::awaitable<Status> RelayReplies::Send(wire::Message m) {
  co_return co_await connection_.Send(std::move(m));
}

}  // namespace fl::session
