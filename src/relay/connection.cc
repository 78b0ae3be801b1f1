#include "relay/connection.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>
#include <string_view>

#include "base/duration.h"
#include "relay/backoff.h"

namespace fl::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Where and how to dial, taken from the relay URL with the token appended.
struct DialTarget {
  bool tls = false;
  std::string host;         // without brackets, for resolving, SNI and verification
  std::string port;         // explicit or the scheme's default
  std::string host_header;  // the authority as written
  std::string target;       // path and query
};

Result<DialTarget> ParseRelayURL(std::string_view url) {
  // Control characters or blanks would end the request line or a header
  // early and let the rest be read as more request.
  for (unsigned char ch : url) {
    if (ch <= 0x20 || ch == 0x7f) return Error("invalid character in URL");
  }
  DialTarget t;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error("malformed ws or wss URL");
  std::string scheme(url.substr(0, sep));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Error("malformed ws or wss URL");
  }
  std::string_view rest = url.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view target =
      auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // A fragment never goes to the server.
  if (const auto hash = target.find('#'); hash != std::string_view::npos) {
    target = target.substr(0, hash);
  }
  t.host_header = std::string(authority);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Error("malformed ws or wss URL");
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Error("malformed ws or wss URL");
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error("malformed ws or wss URL");
  t.host = std::string(host);
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  t.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return t;
}

// The readable form of a close frame received from the gateway.
std::string CloseText(uint16_t code, std::string_view reason) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {1000, "normal"},
      {1001, "going away"},
      {1002, "protocol error"},
      {1003, "unsupported data"},
      {1005, "no status"},
      {1006, "abnormal closure"},
      {1007, "invalid payload data"},
      {1008, "policy violation"},
      {1009, "message too big"},
      {1010, "mandatory extension missing"},
      {1011, "internal server error"},
      {1012, "service restart"},
      {1013, "try again later"},
      {1015, "TLS handshake error"},
  };
  std::string s = "websocket: close " + std::to_string(code);
  for (const auto& [c, name] : kNames) {
    if (c == code) {
      s += " (";
      s += name;
      s += ")";
    }
  }
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

// One WebSocket, plain or over TLS, behind one interface so that the pumps
// need not be templates.
class WsSocket {
 public:
  virtual ~WsSocket() = default;
  // Reads one whole message (text or binary) into `buf`.
  virtual awaitable<beast::error_code> Read(beast::flat_buffer& buf) = 0;
  // Writes one text message.
  virtual awaitable<beast::error_code> WriteText(const std::string& text) = 0;
  // Sends a ping frame with an empty payload.
  virtual awaitable<beast::error_code> Ping() = 0;
  // Sends a close frame with code 1000 and no reason.
  virtual awaitable<beast::error_code> CloseNormal() = 0;
  // Closes the TCP socket at once; pending operations fail.
  virtual void Teardown() = 0;
  // The close frame received from the peer.
  virtual websocket::close_reason Reason() const = 0;
  // `f` runs on every received pong frame.
  virtual void SetPongHook(std::function<void()> f) = 0;
};

template <class Next>
class BasicWsSocket final : public WsSocket {
 public:
  template <class... Args>
  explicit BasicWsSocket(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  awaitable<beast::error_code> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, kAwait);
    co_return ec;
  }
  awaitable<beast::error_code> WriteText(const std::string& text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kAwait);
    co_return ec;
  }
  awaitable<beast::error_code> Ping() override {
    auto [ec] = co_await ws_.async_ping({}, kAwait);
    co_return ec;
  }
  awaitable<beast::error_code> CloseNormal() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kAwait);
    co_return ec;
  }
  void Teardown() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  websocket::close_reason Reason() const override { return ws_.reason(); }
  void SetPongHook(std::function<void()> f) override {
    ws_.control_callback([f = std::move(f)](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) f();
    });
  }

 private:
  websocket::stream<Next> ws_;
};

using PlainSocket = BasicWsSocket<beast::tcp_stream>;
using TlsSocket = BasicWsSocket<beast::ssl_stream<beast::tcp_stream>>;

// Why a socket was closed by this side.
enum class Teardown {
  kNone,
  kReadDeadline,   // no pong in time; the reader reports it
  kWriteDeadline,  // a write or ping overran; that pump reported it
  kReplaced,       // the reconnection loop took over
  kClosing,        // Close
};

// One connection cycle: a socket and the state of its reader, writer and
// pinger. Lives on the I/O thread only.
struct Cycle {
  Cycle(const asio::any_io_executor& ex, std::shared_ptr<WsSocket> s)
      : socket(std::move(s)), ping_timer(ex), send_signal(ex), read_timer(ex), pumps_idle(ex) {}

  std::shared_ptr<WsSocket> socket;
  bool stopped = false;  // cycleStop
  bool reader_ended = false;
  Teardown torn_down = Teardown::kNone;
  Clock::time_point read_deadline;
  int pumps = 0;  // writer and pinger still running
  asio::steady_timer ping_timer;
  asio::steady_timer send_signal;  // cancelled when a message is queued
  asio::steady_timer read_timer;   // the read-deadline watchdog
  asio::steady_timer pumps_idle;   // cancelled when a pump ends
};

// Counts a pump as running for its whole life.
class PumpScope {
 public:
  explicit PumpScope(std::shared_ptr<Cycle> c) : c_(std::move(c)) {}
  ~PumpScope() {
    --c_->pumps;
    c_->pumps_idle.cancel();
  }
  PumpScope(const PumpScope&) = delete;
  PumpScope& operator=(const PumpScope&) = delete;

 private:
  std::shared_ptr<Cycle> c_;
};

// A dial in flight, so that a deadline, the caller or Close can cut it short.
struct DialState {
  enum class Cut { kNone, kHandshakeLimit, kContextDeadline, kCancelled, kClosed };

  explicit DialState(const asio::any_io_executor& ex) : resolver(ex), timer(ex) {}

  void Cancel(Cut why) {
    if (cut != Cut::kNone) return;
    cut = why;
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

Error StepError(std::string_view prefix, const beast::error_code& ec) {
  return Error(std::string(prefix) + ec.message());
}

}  // namespace

struct Connection::Impl {
  explicit Impl(Connection& conn)
      : c(conn), ssl(asio::ssl::context::tls_client), reconnect_timer(ioc) {
    beast::error_code ec;
    ssl.set_verify_mode(asio::ssl::verify_peer, ec);
  }

  ~Impl() {
    std::lock_guard lock(life_mu);
    work.reset();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // destroyed from one of its own callbacks
      } else {
        thread.join();
      }
    }
  }

  // Starts the I/O thread unless it runs. False once Close has begun.
  bool Start() {
    std::lock_guard lock(life_mu);
    if (c.done_) return false;
    if (!thread.joinable()) {
      work.emplace(ioc.get_executor());
      thread = std::thread([this] { ioc.run(); });
    }
    return true;
  }

  // After a failed Connect: no thread stays behind.
  void StopAfterFailedConnect() {
    std::lock_guard lock(life_mu);
    if (c.done_ || !thread.joinable()) return;  // Close takes care of it
    work.reset();
    thread.join();
    ioc.restart();
  }

  // Runs the close sequence on the I/O thread and joins it, except when
  // called on that thread, whose end the destructor then awaits.
  void Shutdown() {
    std::lock_guard lock(life_mu);
    if (!thread.joinable()) return;
    Spawn(closeSequence());
    work.reset();
    if (thread.get_id() == std::this_thread::get_id()) return;
    thread.join();
  }

  void WakeWriter() {
    asio::post(ioc, [this] {
      if (cycle) cycle->send_signal.cancel();
    });
  }

  void CancelDialLater(DialState::Cut why) {
    asio::post(ioc, [this, why] {
      if (dial_state) dial_state->Cancel(why);
    });
  }

  void Spawn(awaitable<void> task) {
    asio::co_spawn(ioc, std::move(task), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        c.report(Error(std::string("relay connection: ") + ex.what()));
      } catch (...) {
        c.report(Error("relay connection: unknown failure"));
      }
    });
  }

  // --- everything below runs on the I/O thread ---

  template <class Socket>
  awaitable<beast::error_code> handshake(Socket& s, DialState& st, const DialTarget& t,
                                         Error& err) {
    auto& ws = s.ws();
    auto [rec, endpoints] = co_await st.resolver.async_resolve(t.host, t.port, kAwait);
    if (rec || st.cut != DialState::Cut::kNone) {
      err = StepError("dial tcp: lookup " + t.host + ": ", rec);
      co_return rec ? rec : asio::error::operation_aborted;
    }
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kAwait);
    if (cec || st.cut != DialState::Cut::kNone) {
      err = StepError("dial tcp " + t.host_header + ": ", cec);
      co_return cec ? cec : asio::error::operation_aborted;
    }
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      auto& tls = ws.next_layer();
      beast::error_code addr_ec;
      asio::ip::make_address(t.host, addr_ec);
      if (addr_ec && !SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        err = Error("tls: cannot set the server name");
        co_return asio::error::invalid_argument;
      }
      tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
      auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kAwait);
      if (tec || st.cut != DialState::Cut::kNone) {
        err = StepError("tls: ", tec);
        co_return tec ? tec : asio::error::operation_aborted;
      }
    }
    ws.set_option(websocket::stream_base::decorator(
        [auth = "Bearer " + c.token_](websocket::request_type& req) {
          req.set(http::field::authorization, auth);
        }));
    // No size limit on a received message: a delivery is relayed whole.
    ws.read_message_max(0);
    websocket::response_type res;
    auto [hec] = co_await ws.async_handshake(res, t.host_header, t.target, kAwait);
    if (hec || st.cut != DialState::Cut::kNone) {
      if (hec == websocket::condition::handshake_failed) {
        err = Error("websocket: bad handshake");
      } else {
        err = StepError("", hec);
      }
      co_return hec ? hec : asio::error::operation_aborted;
    }
    // Bounds the closing handshake; liveness is ours (pings and pongs).
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = c.timings_.ws_handshake;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws.set_option(limits);
    co_return beast::error_code{};
  }

  // dial: a new socket or "websocket dial: <cause>". `ctx_deadline` says
  // whether `deadline` is the caller's rather than the handshake limit.
  awaitable<Result<std::shared_ptr<WsSocket>>> dial(Clock::time_point deadline, bool ctx_deadline) {
    auto parsed = ParseRelayURL(c.url_ + "?token=" + c.token_);
    if (!parsed) co_return Error::Wrap("websocket dial: ", parsed.error());
    auto ex = ioc.get_executor();
    auto st = std::make_shared<DialState>(ex);
    dial_state = st;
    st->timer.expires_at(deadline);
    st->timer.async_wait([st, ctx_deadline](beast::error_code ec) {
      if (!ec) {
        st->Cancel(ctx_deadline ? DialState::Cut::kContextDeadline
                                : DialState::Cut::kHandshakeLimit);
      }
    });
    Error err("");
    beast::error_code ec;
    std::shared_ptr<WsSocket> sock;
    if (parsed->tls) {
      if (!ca_loaded) {
        // Loaded on the first wss dial only: the system roots cost a few
        // megabytes that a ws relay never needs.
        beast::error_code ec;
        ssl.set_default_verify_paths(ec);
        ca_loaded = true;
      }
      auto s = std::make_shared<TlsSocket>(ex, ssl);
      st->socket = s;
      ec = co_await handshake(*s, *st, *parsed, err);
      sock = s;
    } else {
      auto s = std::make_shared<PlainSocket>(ex);
      st->socket = s;
      ec = co_await handshake(*s, *st, *parsed, err);
      sock = s;
    }
    st->timer.cancel();
    if (dial_state == st) dial_state.reset();
    if (st->cut != DialState::Cut::kNone) {
      sock->Teardown();
      co_return Error::Wrap("websocket dial: ", st->CutError());
    }
    if (ec) {
      sock->Teardown();
      co_return Error::Wrap("websocket dial: ", err);
    }
    co_return sock;
  }

  awaitable<void> connectTask(Clock::time_point deadline, bool ctx_deadline,
                              std::promise<Status>* done) {
    Status status;
    try {
      auto r = co_await dial(deadline, ctx_deadline);
      if (!r) {
        status = r.error();
      } else if (c.done_) {
        r.value()->Teardown();
        status = Error("websocket dial: connection closed", ErrorKind::kClosed);
      } else {
        startCycle(std::move(r.value()));
      }
    } catch (const std::exception& e) {
      status = Error(std::string("websocket dial: ") + e.what());
    }
    done->set_value(std::move(status));
  }

  // Installs a dialled socket as the current one and starts its pumps.
  void startCycle(std::shared_ptr<WsSocket> sock) {
    cycle = std::make_shared<Cycle>(ioc.get_executor(), std::move(sock));
    c.connected_ = true;
    startPumps(cycle);
  }

  void startPumps(const std::shared_ptr<Cycle>& cy) {
    cy->pumps = 2;
    Spawn(readPump(cy));
    Spawn(writePump(cy));
    Spawn(heartbeat(cy));
  }

  static void stopCycle(Cycle& cy) {
    cy.stopped = true;
    cy.ping_timer.cancel();
    cy.send_signal.cancel();
  }

  bool halted(const Cycle& cy) const { return cy.stopped || c.done_; }

  // Runs `op` on the cycle's socket. When it has not finished within `limit`
  // the socket is torn down, which fails the operation; timed_out is then set.
  struct TimedResult {
    beast::error_code ec;
    bool timed_out = false;
  };
  awaitable<TimedResult> timed(std::shared_ptr<Cycle> cy, std::chrono::milliseconds limit,
                               awaitable<beast::error_code> op) {
    struct Flags {
      bool finished = false;
      bool fired = false;
    };
    auto flags = std::make_shared<Flags>();
    auto timer = std::make_shared<asio::steady_timer>(ioc, limit);
    timer->async_wait([cy, flags, timer](beast::error_code ec) {
      if (ec || flags->finished) return;
      flags->fired = true;
      if (cy->torn_down == Teardown::kNone) cy->torn_down = Teardown::kWriteDeadline;
      cy->socket->Teardown();
    });
    auto ec = co_await std::move(op);
    flags->finished = true;
    timer->cancel();
    co_return TimedResult{ec, flags->fired};
  }

  // Ends the read when no pong renewed the deadline in time.
  awaitable<void> readWatchdog(std::shared_ptr<Cycle> cy) {
    for (;;) {
      cy->read_timer.expires_at(cy->read_deadline);
      co_await cy->read_timer.async_wait(kAwait);
      if (halted(*cy) || cy->reader_ended) co_return;
      if (Clock::now() >= cy->read_deadline) {
        if (cy->torn_down == Teardown::kNone) cy->torn_down = Teardown::kReadDeadline;
        cy->socket->Teardown();
        co_return;
      }
    }
  }

  // What the reader reports for a failed read, if anything.
  std::optional<Error> readFailure(const Cycle& cy, const beast::error_code& ec) const {
    if (c.done_) return std::nullopt;  // our own Close
    switch (cy.torn_down) {
      case Teardown::kReadDeadline:
        return Error("websocket read: i/o timeout (no pong for " +
                         FormatDuration(c.timings_.ws_read_deadline) + ")",
                     ErrorKind::kTimeout);
      case Teardown::kNone:
        break;
      default:
        return std::nullopt;  // reported by the pump that tore it down, or ours
    }
    if (ec == websocket::error::closed) {
      const auto reason = cy.socket->Reason();
      uint16_t code = reason.code;
      if (code == websocket::close_code::normal) return std::nullopt;
      if (code == websocket::close_code::none) code = 1005;
      return Error(CloseText(code, std::string_view(reason.reason.data(), reason.reason.size())));
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Error(CloseText(1006, "unexpected EOF"));
    }
    return Error("websocket read: " + ec.message());
  }

  awaitable<void> readPump(std::shared_ptr<Cycle> cy) {
    auto sock = cy->socket;
    const auto limit = c.timings_.ws_read_deadline;
    cy->read_deadline = Clock::now() + limit;
    // Only pongs renew the deadline: a gateway that streams data but no
    // longer answers pings is still dropped.
    sock->SetPongHook([weak = std::weak_ptr<Cycle>(cy), limit] {
      if (auto live = weak.lock()) live->read_deadline = Clock::now() + limit;
    });
    Spawn(readWatchdog(cy));

    beast::flat_buffer buf;
    std::optional<Error> failure;
    while (!halted(*cy)) {
      auto ec = co_await sock->Read(buf);
      if (ec) {
        failure = readFailure(*cy, ec);
        break;
      }
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      auto m = DecodeMessage(text);
      if (!m) {
        c.report(Error::Wrap("unmarshal message: ", m.error()));
        continue;
      }
      if (c.on_message_) c.spawnHandler(std::move(m.value()));
    }
    cy->reader_ended = true;
    cy->read_timer.cancel();
    if (failure) c.report(*failure);
    c.connected_ = false;
    co_await maybeReconnect(cy);
  }

  awaitable<void> writePump(std::shared_ptr<Cycle> cy) {
    PumpScope scope(cy);
    for (;;) {
      if (halted(*cy)) co_return;
      std::shared_ptr<const std::string> msg;
      {
        std::lock_guard lock(c.queue_mu_);
        if (!c.queue_.empty()) {
          msg = c.queue_.front();
        } else {
          c.writer_idle_ = true;
        }
      }
      if (!msg) {
        // A wake-up posted from now on runs after this wait has begun.
        cy->send_signal.expires_at(asio::steady_timer::time_point::max());
        co_await cy->send_signal.async_wait(kAwait);
        continue;
      }
      // The message leaves the queue only once written: one whose write
      // fails is written again by the next cycle rather than lost.
      auto r = co_await timed(cy, c.timings_.ws_write_deadline, cy->socket->WriteText(*msg));
      if (r.ec) {
        if (r.timed_out) {
          c.report(Error("websocket write: i/o timeout", ErrorKind::kTimeout));
        } else if (cy->torn_down == Teardown::kNone && !halted(*cy)) {
          c.report(Error("websocket write: " + r.ec.message()));
        }
        co_return;
      }
      {
        std::lock_guard lock(c.queue_mu_);
        if (!c.queue_.empty() && c.queue_.front() == msg) c.queue_.pop_front();
      }
      c.queue_cv_.notify_one();
    }
  }

  awaitable<void> heartbeat(std::shared_ptr<Cycle> cy) {
    PumpScope scope(cy);
    const auto period = c.timings_.ws_ping_period;
    auto next = Clock::now() + period;
    for (;;) {
      cy->ping_timer.expires_at(next);
      co_await cy->ping_timer.async_wait(kAwait);
      if (halted(*cy)) co_return;
      next += period;
      if (next < Clock::now()) next = Clock::now() + period;
      auto r = co_await timed(cy, c.timings_.ws_write_deadline, cy->socket->Ping());
      if (r.ec) {
        if (r.timed_out) {
          c.report(Error("websocket ping: i/o timeout", ErrorKind::kTimeout));
        } else if (cy->torn_down == Teardown::kNone && !halted(*cy)) {
          c.report(Error("websocket ping: " + r.ec.message()));
        }
        co_return;
      }
    }
  }

  awaitable<void> maybeReconnect(std::shared_ptr<Cycle> ended) {
    if (!c.auto_reconnect_ || c.done_) co_return;
    stopCycle(*ended);
    // The ended socket has failed for reading; closing it ends a write still
    // in progress, and waiting for the old pumps keeps two writers from ever
    // taking the same queued message.
    if (ended->torn_down == Teardown::kNone) ended->torn_down = Teardown::kReplaced;
    ended->socket->Teardown();
    while (ended->pumps > 0) {
      ended->pumps_idle.expires_at(asio::steady_timer::time_point::max());
      co_await ended->pumps_idle.async_wait(kAwait);
    }
    Backoff backoff(c.timings_.backoff_initial, c.timings_.backoff_max);
    while (!c.done_) {
      reconnect_timer.expires_after(backoff.NextWithJitter());
      co_await reconnect_timer.async_wait(kAwait);
      if (c.done_) co_return;
      auto r = co_await dial(Clock::now() + c.timings_.ws_handshake, false);
      if (c.done_) {
        // Close ran during the dial: the new socket must not outlive it.
        if (r) r.value()->Teardown();
        co_return;
      }
      if (r) {
        backoff.Reset();
        cycle = std::make_shared<Cycle>(ioc.get_executor(), std::move(r.value()));
        c.connected_ = true;
        if (c.on_reconnect_) c.on_reconnect_();
        if (!c.done_) startPumps(cycle);
        co_return;
      }
      c.report(Error::WithCause("reconnect failed (retry in " + FormatDuration(backoff.Current()) +
                                    "): " + r.error().message(),
                                r.error()));
    }
  }

  awaitable<void> closeSequence() {
    reconnect_timer.cancel();
    if (dial_state) dial_state->Cancel(DialState::Cut::kClosed);
    c.connected_ = false;
    if (auto cy = cycle) {
      stopCycle(*cy);
      cy->read_timer.cancel();
      if (cy->torn_down == Teardown::kNone) {
        cy->torn_down = Teardown::kClosing;
        co_await timed(cy, c.timings_.ws_write_deadline, cy->socket->CloseNormal());
      }
      cy->socket->Teardown();
    }
  }

  Connection& c;
  asio::io_context ioc;
  asio::ssl::context ssl;
  bool ca_loaded = false;  // I/O thread only
  std::mutex life_mu;      // guards starting and joining `thread`, and `work`
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // I/O thread only:
  std::shared_ptr<Cycle> cycle;  // the current socket and its pumps
  std::shared_ptr<DialState> dial_state;
  asio::steady_timer reconnect_timer;
};

Connection::Connection(std::string url, std::string token, std::string session_id, Timings timings)
    : url_(std::move(url)),
      token_(std::move(token)),
      session_id_(std::move(session_id)),
      timings_(timings),
      impl_(std::make_unique<Impl>(*this)) {}

Connection::~Connection() {
  Close();
  WaitForHandlers();
}

Status Connection::Connect(const Context& ctx) {
  if (ctx.Cancelled()) {
    return Error::Wrap("websocket dial: ", Error("context canceled", ErrorKind::kCancelled));
  }
  if (!impl_->Start()) {
    return Error::Wrap("websocket dial: ", Error("connection closed", ErrorKind::kClosed));
  }
  auto deadline = Clock::now() + timings_.ws_handshake;
  bool ctx_deadline = false;
  if (ctx.deadline && *ctx.deadline < deadline) {
    deadline = *ctx.deadline;
    ctx_deadline = true;
  }
  std::promise<Status> promise;
  auto result = promise.get_future();
  impl_->Spawn(impl_->connectTask(deadline, ctx_deadline, &promise));
  Status status;
  {
    // Posted after the dial task, so the dial is registered when it runs.
    std::stop_callback on_stop(ctx.stop,
                               [this] { impl_->CancelDialLater(DialState::Cut::kCancelled); });
    status = result.get();
  }
  if (!status.ok()) impl_->StopAfterFailedConnect();
  return status;
}

Status Connection::Send(const Message& m) {
  auto encoded = EncodeMessage(m);
  if (!encoded) return encoded.error();
  auto text = std::make_shared<const std::string>(std::move(encoded.value()));
  bool wake = false;
  {
    std::unique_lock lock(queue_mu_);
    queue_cv_.wait(lock, [&] { return done_.load() || queue_.size() < kSendQueueCapacity; });
    if (done_) return Error("connection closed", ErrorKind::kClosed);
    queue_.push_back(std::move(text));
    wake = std::exchange(writer_idle_, false);
  }
  if (wake) impl_->WakeWriter();
  return Status::Ok();
}

void Connection::Close() {
  std::call_once(close_once_, [this] {
    done_ = true;
    {
      std::lock_guard lock(queue_mu_);
      queue_.clear();
    }
    queue_cv_.notify_all();
    impl_->Shutdown();
    if (on_close_) on_close_();
  });
}

void Connection::spawnHandler(Message m) {
  handlers_.Submit(std::move(m));
}

void Connection::WaitForHandlers() {
  handlers_.Drain();
}

void Connection::report(const Error& e) const {
  if (on_error_) on_error_(e);
}

}  // namespace fl::relay
