// The relay WebSocket of one debug session: dials the relay, hands every
// received message to a callback on its own thread, writes queued messages,
// keeps the socket alive with pings and re-dials with jittered back-off when
// the socket is lost.
//
// All socket work runs on one I/O thread per connection (started by Connect,
// joined by Close); Send and Close may be called from any thread. Callbacks
// for errors and reconnections run on that I/O thread, so they must not wait
// for the connection (in particular not Send into a full queue).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timings.h"
#include "relay/handler_pool.h"
#include "relay/message.h"

namespace fl::relay {

class Connection {
 public:
  using MessageHandler = std::function<void(Message)>;
  using ErrorHandler = std::function<void(const Error&)>;
  using Handler = std::function<void()>;

  // Capacity of the send queue, in messages.
  static constexpr size_t kSendQueueCapacity = 256;

  // A connection to `url` (ws or wss) authenticated by `token`; nothing is
  // dialled until Connect. `timings` supplies the WebSocket limits.
  Connection(std::string url, std::string token, std::string session_id, Timings timings = {});
  // Closes the connection and waits for the message handler threads.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& URL() const { return url_; }
  const std::string& Token() const { return token_; }
  // Kept for the owner; never sent.
  const std::string& SessionID() const { return session_id_; }

  // Whether a lost socket is re-dialled (true by default). Set before Connect.
  void SetAutoReconnect(bool on) { auto_reconnect_ = on; }
  bool AutoReconnect() const { return auto_reconnect_; }

  // Handlers; set before Connect. onMessage runs on a handler thread of its
  // own per message (an idle one is reused).
  void SetMessageHandler(MessageHandler h) { on_message_ = std::move(h); }
  void SetErrorHandler(ErrorHandler h) { on_error_ = std::move(h); }
  void SetReconnectHandler(Handler h) { on_reconnect_ = std::move(h); }
  // Runs at the end of the first Close, on its caller's thread.
  void SetCloseHandler(Handler h) { on_close_ = std::move(h); }

  // Dials within `ctx` and the handshake limit, then starts the reader,
  // writer and pinger. Errors: "websocket dial: <cause>".
  Status Connect(const Context& ctx);

  // Encodes `m` on the caller's thread and queues it, waiting while the
  // queue is full. Errors: "marshal message: <cause>", or "connection
  // closed" (ErrorKind::kClosed) once Close has begun.
  Status Send(const Message& m);

  // Sends a close frame (1000), closes the socket, ends every cycle and the
  // reconnection loop and joins the I/O thread. Queued messages are dropped.
  // Only the first call works; later calls wait for it. Does not wait for
  // message handler threads (see WaitForHandlers).
  void Close();

  // True from a successful dial until that socket's reader ends or Close.
  bool IsConnected() const { return connected_.load(); }

  // Waits until every message received so far has been handled and joins
  // the handler threads. Call after Close so that no new ones start; the
  // destructor calls it.
  void WaitForHandlers();

 private:
  struct Impl;

  // Hands one message to a handler thread; the single place where handler
  // threads are created.
  void spawnHandler(Message m);
  void report(const Error& e) const;

  const std::string url_;
  const std::string token_;
  const std::string session_id_;
  const Timings timings_;
  bool auto_reconnect_ = true;

  MessageHandler on_message_;
  ErrorHandler on_error_;
  Handler on_reconnect_;
  Handler on_close_;

  std::atomic<bool> connected_{false};
  std::atomic<bool> done_{false};
  std::once_flag close_once_;

  // The send queue: encoded messages, shared by every cycle.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  // The writer found the queue empty and waits to be woken; a writer that
  // is still busy picks new messages up without a wake-up.
  bool writer_idle_ = true;  // guarded by queue_mu_

  // Message handler threads; threads idle for kHandlerIdle end.
  static constexpr std::chrono::seconds kHandlerIdle{5};
  HandlerPool handlers_{[this](Message m) { on_message_(std::move(m)); },
                        [this](const Error& e) { report(e); }, kHandlerIdle};

  std::unique_ptr<Impl> impl_;
};

}  // namespace fl::relay
