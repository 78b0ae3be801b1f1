// The relay WebSocket of one debug session: dials the relay, hands every
// received message to a callback, writes queued messages, keeps the socket
// alive with pings, re-dials with jittered back-off when the socket is lost,
// and makes sure every reply reaches the gateway (see SendQueue).
//
// A Connection runs on one single-threaded executor (the session's event
// loop); every member must be called on it, and every callback runs on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timings.h"
#include "relay/proxy_choice.h"
#include "relay/send_queue.h"
#include "wire/message.h"

namespace fl::relay {

class Connection {
 public:
  using MessageHandler = std::function<void(wire::Message)>;
  using ErrorHandler = std::function<void(const Error&)>;
  using Handler = std::function<void()>;

  // Messages waiting to be written before senders wait.
  static constexpr size_t kSendQueueCapacity = 256;
  // Replies written ahead of the gateway's acknowledgement, by count and bytes.
  static constexpr size_t kMaxUnacked = 4096;
  static constexpr size_t kMaxUnackedBytes = 64u << 20;

  // A connection to `url` (ws or wss) authenticated by `token`; nothing is
  // dialled until Connect. `timings` supplies the WebSocket limits.
  Connection(boost::asio::any_io_executor ex, std::string url, std::string token,
             std::string session_id, Timings timings = {});
  // The connection must have been closed (Close has completed) or never
  // connected.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& URL() const { return url_; }
  const std::string& Token() const { return token_; }
  // Kept for the owner; never sent.
  const std::string& SessionID() const { return session_id_; }

  // How the relay is reached: directly (the default), or through an HTTP
  // proxy's tunnel. Set before Connect; every dial uses it.
  void SetProxy(ProxyChoice proxy);

  // Whether a lost socket is re-dialled (true by default). Set before Connect.
  void SetAutoReconnect(bool on) { auto_reconnect_ = on; }
  bool AutoReconnect() const { return auto_reconnect_; }

  // Handlers; set before Connect.
  void SetMessageHandler(MessageHandler h) { on_message_ = std::move(h); }
  void SetErrorHandler(ErrorHandler h) { on_error_ = std::move(h); }
  void SetReconnectHandler(Handler h) { on_reconnect_ = std::move(h); }
  // Runs at the end of the first Close.
  void SetCloseHandler(Handler h) { on_close_ = std::move(h); }

  // Dials within `deadline` (if any) and the handshake limit, then starts the
  // reader, writer and pinger. Errors: "websocket dial: <cause>".
  boost::asio::awaitable<Status> Connect(std::optional<Clock::time_point> deadline = {});
  // Ends a Connect in flight with "context canceled".
  void CancelConnect();

  // Encodes `m` and queues it, waiting while the queue is full. Errors:
  // "marshal message: <cause>", or "connection closed" (ErrorKind::kClosed)
  // once Close has begun. Replies are kept until the gateway acknowledges
  // them.
  boost::asio::awaitable<Status> Send(wire::Message m);

  // Sends a close frame (1000), waits a short while for the gateway's
  // answer, closes the socket and ends every task of the connection,
  // reconnection included. Queued messages are dropped. Later calls wait for
  // the first.
  boost::asio::awaitable<void> Close();

  // True from a successful dial until that socket's reader ends or Close.
  bool IsConnected() const { return state_ == State::kOpen; }
  // The outgoing queue, for reports and tests.
  const SendQueue& Queue() const { return queue_; }

 private:
  struct Cycle;
  struct Impl;

  // Where the connection is in its life; it only moves down this list,
  // except between kOpen and kLost (and a failed Connect back to kIdle).
  enum class State {
    kIdle,        // not connected: before Connect, or after a failed one
    kConnecting,  // Connect's dial is in flight
    kOpen,        // a cycle runs on a live socket
    kLost,        // that socket's reader has ended; re-dialled when that is on
    kClosing,     // Close has begun: nothing new starts
    kClosed,      // Close has finished
  };
  bool Closing() const { return state_ >= State::kClosing; }

  void Report(const Error& e) const;

  const std::string url_;
  const std::string token_;
  const std::string session_id_;
  const Timings timings_;
  bool auto_reconnect_ = true;

  MessageHandler on_message_;
  ErrorHandler on_error_;
  Handler on_reconnect_;
  Handler on_close_;

  State state_ = State::kIdle;
  SendQueue queue_{kSendQueueCapacity, kMaxUnacked, kMaxUnackedBytes};

  std::unique_ptr<Impl> impl_;
};

}  // namespace fl::relay
