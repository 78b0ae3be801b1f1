// The one HTTP transfer engine of the program: HTTP/1.1 with Beast's parser
// over Asio sockets. Every request of the program (the gateway API, forwarded
// deliveries, connectivity checks) runs through an Engine.
//
// An Engine belongs to one io_context and must be used only from the thread
// that runs it. Transfers run concurrently on that loop as coroutines, share
// one pool of keep-alive connections, and report their outcome to a callback.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time_source.h"
#include "http/tls.h"

namespace fl::http {

// Header fields in the order they are sent or arrived, names as written.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What one transfer sends and how. The body is not copied: it must stay
// valid until the transfer has ended.
struct TransferParams {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order; a header with an empty value is sent empty.
  // Only Host, Content-Length and the User-Agent below are ever added.
  HeaderList headers;
  // None: no body. HEAD never sends one.
  std::optional<std::string_view> body;
  std::chrono::milliseconds timeout{0};  // the whole transfer; zero: no limit
  size_t max_body = 2 << 20;             // longer bodies are cut and `truncated` set
  bool follow_redirects = false;
  long max_redirects = 10;
  // When redirects are not followed: at most this much of a redirect
  // answer's body is read before the answer is cut.
  size_t redirect_drain = 2048;
  std::string proxy;       // empty: a direct connection
  std::string user_agent;  // empty: no User-Agent header
  TlsOptions tls;
};

// How a transfer ended when no complete answer is reported.
enum class Failure {
  kNone,
  kTimeout,            // the transfer's time limit
  kConnectionRefused,  // the peer refused the connection
  kCancelled,          // Cancel or CancelAll
  kClosed,             // the engine was closed
  kOther,              // see `error`
};

// The outcome of one transfer. With `answered` set, the status, headers and
// (possibly cut) body of the final answer are valid even when a failure
// ended the body early.
struct TransferResult {
  Failure failure = Failure::kNone;
  std::string error;      // what failed, in words
  bool answered = false;  // the final header block arrived
  int status = 0;
  std::string reason;     // the reason phrase as received
  HeaderList headers;     // of the final answer; folded lines joined with a blank
  bool redirect = false;  // a redirect answer with a Location, not followed
  std::string body;
  bool truncated = false;  // cut at max_body
};

// Pool limits of an engine.
struct EngineLimits {
  long max_idle_connections = 100;
  std::chrono::seconds max_idle_age{90};
};

class Engine {
 public:
  using Id = uint64_t;
  using Done = std::function<void(TransferResult)>;

  // The idle age of pooled connections is measured on `time`, which must
  // outlive the engine.
  explicit Engine(boost::asio::io_context& ioc, EngineLimits limits = {},
                  const TimeSource& time = RealTime());
  // Ends the transfers still running with kClosed (their callbacks are not
  // run) and closes every connection.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a transfer. `done` runs on the loop once the transfer has ended,
  // never before Start returns.
  Id Start(TransferParams params, Done done);
  // Ends one transfer with kCancelled; unknown or finished ids are ignored.
  void Cancel(Id id);
  // Ends every running transfer with kCancelled.
  void CancelAll();
  // Ends every running transfer with kCancelled and fails later ones at once
  // with kClosed.
  void Close();
  // Number of transfers running.
  size_t Running() const;

  // The transfer as an asynchronous operation (a coroutine may co_await it
  // with use_awaitable). Cancelling the operation through its cancellation
  // slot cancels the transfer.
  template <typename Token>
  auto Perform(TransferParams params, Token&& token) {
    return boost::asio::async_initiate<Token, void(TransferResult)>(
        [this](auto handler, TransferParams s) {
          this->InitiatePerform(std::move(s), std::move(handler));
        },
        token, std::move(params));
  }

 private:
  template <typename Handler>
  void InitiatePerform(TransferParams params, Handler handler);

  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// ---- implementation of the template ----------------------------------------

template <typename Handler>
void Engine::InitiatePerform(TransferParams params, Handler handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  // The handler is moved into shared state so that the Done callback stays
  // copyable, as std::function requires.
  auto state = std::make_shared<std::optional<Handler>>(std::move(handler));
  const Id id = Start(std::move(params), [state](TransferResult r) {
    if (!*state) return;
    Handler h = std::move(**state);
    state->reset();
    std::move(h)(std::move(r));
  });
  if (slot.is_connected()) {
    slot.assign([this, id](boost::asio::cancellation_type) { Cancel(id); });
  }
}

}  // namespace fl::http
