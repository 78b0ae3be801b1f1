/*
 * Opens the relay's WebSocket. Dial parses the URL, picks a proxy, arms a timer for the deadline
 * and runs Handshake. Handshake resolves, connects, optionally opens a proxy tunnel, performs TLS,
 * then the WebSocket upgrade. The dial in flight is a shared State that the timer, Dialer::Cancel
 * and each handshake step all see. Cancel records the first reason and tears the socket down so
 * the pending step fails, and each step then checks the recorded cut, so a cut dial reports the
 * cut's error rather than the step's. Socket adapts a Beast WebSocket stream to the WsSocket
 * interface.
 */
#include "relay/ws_socket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/env.h"
#include "base/hostport.h"
#include "http/tls_stream.h"
#include "http/tunnel.h"
#include "relay/ws_url.h"

namespace fl::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

// Completion token that makes each awaited operation return its error code in a tuple instead of
// throwing.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Plain or with TLS, the WebSocket runs over the HTTP layer's stream.
class Socket final : public WsSocket {
 public:
  explicit Socket(tcp::socket s) : ws_(std::move(s)) {}

  websocket::stream<fl::http::Stream>& ws() { return ws_; }

  awaitable<beast::error_code> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, kAwait);
    co_return ec;
  }
  awaitable<beast::error_code> WriteText(const std::string& text) override {
    // Marks the outgoing message as text before every write, whatever an earlier write set.
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kAwait);
    co_return ec;
  }
  awaitable<beast::error_code> Ping(std::string_view payload) override {
    // ping_data holds at most 125 bytes, the WebSocket limit for a control frame's payload.
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, kAwait);
    co_return ec;
  }
  awaitable<beast::error_code> CloseNormal() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
    co_return ec;
  }
  // Closes the underlying stream directly, with no closing handshake.
  void Teardown() override { ws_.next_layer().Close(); }
  websocket::close_reason Reason() const override { return ws_.reason(); }
  void SetPongHook(std::function<void(std::string_view)> f) override {
    // Beast calls the control callback for ping, pong and close frames; only pongs reach f,
    // converted from Beast's string_view.
    ws_.control_callback(
        [f = std::move(f)](websocket::frame_type kind, beast::string_view payload) {
          if (kind == websocket::frame_type::pong)
            f(std::string_view(payload.data(), payload.size()));
        });
  }

 private:
  websocket::stream<fl::http::Stream> ws_;
};

// The relay's words for a failed TLS handshake.
std::string TlsText(const fl::http::TlsFailure& failure) {
  // Only certificate failures get the verification prefix; any other kind passes its reason
  // through as is.
  if (failure.kind == fl::http::TlsFailure::Kind::kOther) return failure.reason;
  return "certificate verify failed: " + failure.reason;
}

Error StepError(std::string_view prefix, const beast::error_code& ec) {
  return Error(std::string(prefix) + ec.message());
}

}  // namespace

// A dial in flight, so that a deadline, the caller or Close can cut it short.
struct Dialer::State {
  explicit State(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}

  void Cancel(Cut why) {
    // Only the first reason counts, so a deadline or Close arriving after a cancel does not change
    // the error the dial reports.
    if (cut != Cut::kNone) return;
    cut = why;
    // Cancelling the resolver ends a pending lookup; tearing the socket down ends a connect,
    // tunnel, TLS or upgrade step in progress.
    resolver.cancel();
    if (socket) socket->Teardown();
  }
  Error CutError() const {
    switch (cut) {
      case Cut::kHandshakeLimit:
        return Error("i/o timeout", ErrorKind::kTimeout);
      case Cut::kContextDeadline:
        return Error("context deadline exceeded", ErrorKind::kTimeout);
      case Cut::kCancelled:
        return Error("context canceled", ErrorKind::kCancelled);
      default:
        return Error("connection closed", ErrorKind::kClosed);
    }
  }

  Cut cut = Cut::kNone;
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::shared_ptr<WsSocket> socket;
};

namespace {

awaitable<beast::error_code> Handshake(Socket& s, Dialer::State& st, const DialTarget& t,
                                       const std::shared_ptr<fl::http::TlsConfig>& tls,
                                       const std::optional<fl::http::ProxyEndpoint>& proxy,
                                       const std::string& token,
                                       std::chrono::milliseconds closing_limit, Error& err) {
  using Cut = Dialer::Cut;
  auto& ws = s.ws();
  // Through a proxy, the TCP connection is the proxy's, and its failures
  // are the tunnel's, as Go words them.
  const std::string& host = proxy ? proxy->host : t.host;
  const std::string& port = proxy ? proxy->port : t.port;
  const std::string prefix = proxy ? "proxyconnect tcp: " : "";
  auto [rec, endpoints] = co_await st.resolver.async_resolve(host, port, kAwait);
  // A cut that lands after a successful lookup still ends the dial here. The code becomes
  // operation_aborted so Dial sees a failure, and Dial then reports the cut rather than err.
  if (rec || st.cut != Cut::kNone) {
    err = StepError(prefix + "dial tcp: lookup " + host + ": ", rec);
    co_return rec ? rec : asio::error::operation_aborted;
  }
  tcp::socket& socket = ws.next_layer().Socket();
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kAwait);
  if (cec || st.cut != Cut::kNone) {
    // A direct failure names the relay's authority as written; a proxied one names the proxy's
    // host and port joined.
    err = StepError(
        prefix + "dial tcp " + (proxy ? JoinHostPort(host, port) : t.host_header) + ": ", cec);
    co_return cec ? cec : asio::error::operation_aborted;
  }
  // Small replies leave at once rather than waiting for an acknowledgement.
  beast::error_code nodelay_ec;
  socket.set_option(tcp::no_delay(true), nodelay_ec);
  if (proxy) {
    // The tunnel asks the proxy for the relay's host and port; the proxy itself was only the TCP
    // peer.
    Status tunnel = co_await fl::http::OpenTunnel(socket, *proxy, t.host, t.port);
    if (!tunnel.ok() || st.cut != Cut::kNone) {
      if (!tunnel.ok()) err = tunnel.error();
      // Tunnel and TLS failures return operation_aborted as the code; their cause travels in err.
      co_return asio::error::operation_aborted;
    }
  }
  if (tls) {
    // TLS runs inside the tunnel and verifies the relay's host, not the proxy's.
    auto failure = co_await ws.next_layer().Handshake(tls, t.host);
    if (failure || st.cut != Cut::kNone) {
      if (failure) err = Error("tls: " + TlsText(*failure));
      co_return asio::error::operation_aborted;
    }
  }
  // The decorator must be set before async_handshake so the bearer header goes into the upgrade
  // request.
  ws.set_option(
      websocket::stream_base::decorator([auth = "Bearer " + token](websocket::request_type& req) {
        req.set(http::field::authorization, auth);
      }));
  // No size limit on a received message: a delivery is relayed whole.
  ws.read_message_max(0);
  websocket::response_type res;
  // The Host header uses the authority as written in the URL, port included when one was given.
  auto [hec] = co_await ws.async_handshake(res, t.host_header, t.target, kAwait);
  if (hec || st.cut != Cut::kNone) {
    // A refused upgrade maps to a fixed text; any other failure uses the error code's message.
    if (hec == websocket::condition::handshake_failed) {
      err = Error("websocket: bad handshake");
    } else {
      err = StepError("", hec);
    }
    co_return hec ? hec : asio::error::operation_aborted;
  }
  // Bounds the closing handshake; liveness is ours (pings and pongs).
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = closing_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  // Set only after the upgrade succeeds, so these limits govern the open connection and its close.
  // The dial itself is bounded by the deadline timer.
  ws.set_option(limits);
  co_return beast::error_code{};
}

}  // namespace

Dialer::Dialer(asio::any_io_executor ex, std::string token)
    : ex_(std::move(ex)), token_(std::move(token)) {}

Dialer::~Dialer() = default;

void Dialer::Cancel(Cut why) {
  if (current_) current_->Cancel(why);
}

awaitable<Result<std::shared_ptr<WsSocket>>> Dialer::Dial(std::string url,
                                                          Clock::time_point deadline,
                                                          bool callers_deadline,
                                                          std::chrono::milliseconds closing_limit) {
  auto parsed = ParseRelayURL(url);
  if (!parsed) co_return Error::Wrap("websocket dial: ", parsed.error());
  // ProcessEnv supplies the real variables; an unusable proxy variable fails the dial before any
  // connection is made.
  auto proxy = PickProxy(proxy_, *parsed, ProcessEnv());
  if (!proxy) co_return Error::Wrap("websocket dial: ", proxy.error());
  // State is shared, and the timer handler holds a copy, so the handler stays valid if it fires
  // after Dial returns or after current_ has moved to a newer dial.
  auto st = std::make_shared<State>(ex_);
  current_ = st;
  st->timer.expires_at(deadline);
  st->timer.async_wait([st, callers_deadline](beast::error_code ec) {
    // Cancelling the timer completes it with an error, so only a real expiry cuts. The reason
    // depends on whether the deadline was the caller's.
    if (!ec) st->Cancel(callers_deadline ? Cut::kContextDeadline : Cut::kHandshakeLimit);
  });
  // Handshake fills err with the failing step's words; it is read only when the step failed and no
  // cut was recorded.
  Error err("");
  beast::error_code ec;
  std::shared_ptr<fl::http::TlsConfig> tls;
  if (parsed->tls) {
    if (!tls_) {
      // Made on the first wss dial only: the system roots cost a few
      // megabytes that a ws relay never needs. The gateway is always verified.
      auto made = fl::http::TlsConfig::Make(fl::http::TlsOptions{});
      if (!made) co_return Error::Wrap("websocket dial: tls: ", made.error());
      tls_ = *made;
    }
    tls = tls_;
  }
  auto sock = std::make_shared<Socket>(tcp::socket(ex_));
  st->socket = sock;
  ec = co_await Handshake(*sock, *st, *parsed, tls, *proxy, token_, closing_limit, err);
  st->timer.cancel();
  // Clears current_ only if no newer dial has taken its place.
  if (current_ == st) current_.reset();
  // A cut wins over the step's own error, because the teardown by Cancel makes the step fail with
  // an I/O error whose text would hide the reason.
  if (st->cut != Cut::kNone) {
    sock->Teardown();
    co_return Error::Wrap("websocket dial: ", st->CutError());
  }
  if (ec) {
    sock->Teardown();
    co_return Error::Wrap("websocket dial: ", err);
  }
  co_return sock;
}

}  // namespace fl::relay
