// The relay's WebSocket: one socket, plain or over TLS, behind one small
// interface, and the dialer that opens it (TCP connect, directly or through
// an HTTP proxy's tunnel, TLS with the host name verified, the HTTP upgrade
// with the bearer header) within a time limit.
// Everything here runs on the connection's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/tls_stream.h"
#include "relay/proxy_choice.h"

namespace fl::relay {

class WsSocket {
 public:
  virtual ~WsSocket() = default;
  // Reads one whole message (text or binary) into `buf`.
  virtual boost::asio::awaitable<boost::beast::error_code> Read(boost::beast::flat_buffer& buf) = 0;
  // Writes one text message.
  virtual boost::asio::awaitable<boost::beast::error_code> WriteText(const std::string& text) = 0;
  // Sends a ping frame with this payload (at most 125 bytes).
  virtual boost::asio::awaitable<boost::beast::error_code> Ping(std::string_view payload) = 0;
  // Sends a close frame with code 1000 and no reason, then waits for the
  // peer's answer (read by a pending Read).
  virtual boost::asio::awaitable<boost::beast::error_code> CloseNormal() = 0;
  // Closes the TCP socket at once; pending operations fail.
  virtual void Teardown() = 0;
  // The close frame received from the peer.
  virtual boost::beast::websocket::close_reason Reason() const = 0;
  // `f` runs on every received pong frame, with its payload.
  virtual void SetPongHook(std::function<void(std::string_view)> f) = 0;
};

class Dialer {
 public:
  // Why a dial ended early.
  enum class Cut { kNone, kHandshakeLimit, kContextDeadline, kCancelled, kClosed };

  // `token` goes into the Authorization header; the system's trusted roots
  // verify wss gateways.
  Dialer(boost::asio::any_io_executor ex, std::string token);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Dials `url` (ws or wss, the token already appended) until `deadline`;
  // `callers_deadline` says whether that is the caller's deadline rather than
  // the handshake limit. `closing_limit` bounds the closing handshake later.
  // Errors: "websocket dial: <cause>".
  boost::asio::awaitable<Result<std::shared_ptr<WsSocket>>> Dial(
      std::string url, Clock::time_point deadline, bool callers_deadline,
      std::chrono::milliseconds closing_limit);
  // Ends the dial in flight, if any, for this reason.
  void Cancel(Cut why);
  // How later dials reach the relay (directly until set).
  void SetProxy(ProxyChoice proxy) { proxy_ = std::move(proxy); }

  // A dial in flight (internal to the dialer).
  struct State;

 private:
  boost::asio::any_io_executor ex_;
  const std::string token_;
  std::shared_ptr<fl::http::TlsConfig> tls_;  // made on the first wss dial
  ProxyChoice proxy_;
  std::shared_ptr<State> current_;
};

}  // namespace fl::relay
