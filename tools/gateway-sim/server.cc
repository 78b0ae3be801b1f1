/*
 * Accepts TCP connections on the loopback listener and serves each one as a keep-alive HTTP
 * session in its own coroutine on the shared io_context. Accept spawns Serve for each socket.
 * Serve reads requests with a body limit of RelayConn::kMaxMessage and sends /_sim/ paths to the
 * control routes, WebSocket upgrades under /relay/ to Upgrade, and everything else to the API
 * routes. Upgrade checks the handshake against State and records it, optionally stalls, and then
 * either answers with an error and half-closes or hands the socket and any bytes already read to a
 * RelayConn registered with the hub.
 */
#include "server.h"

#include "base/text.h"

#include <algorithm>
#include <boost/beast/core.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "http_target.h"

namespace fl::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool IsUpgrade(const HttpRequest& req) {
  // A case-insensitive substring match, so both "WebSocket" and a list such as "h2c, websocket"
  // count.
  return AsciiLower(std::string_view(req[http::field::upgrade])).find("websocket") !=
         std::string::npos;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(asio::io_context& io, int port, State& st,
                                               const SimLog& log, SimClock::time_point started) {
  tcp::acceptor acceptor(io);
  error_code ec;
  // Always binds IPv4 loopback; the port is narrowed to 16 bits, so it must lie in 0..65535, which
  // GatewaySim::Start checks.
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), uint16_t(port));
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec holds the first failure.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  return std::unique_ptr<Server>(new Server(io, std::move(acceptor), st, log, started));
}

Server::Server(asio::io_context& io, tcp::acceptor acceptor, State& st, const SimLog& log,
               SimClock::time_point started)
    : io_(io),
      acceptor_(std::move(acceptor)),
      port_(acceptor_.local_endpoint().port()),
      st_(st),
      log_(log),
      hub_(io, st, log),
      api_(st, answers_, log, port_),
      control_(st, answers_, hub_, started) {}

void Server::Start() {
  asio::co_spawn(io_, Accept(), log_.Reporter());
}

void Server::Shutdown() {
  error_code ec;
  // Closing the acceptor aborts the pending accept, and that ends the loop in Accept.
  acceptor_.close(ec);
  hub_.ShutAll();
}

asio::awaitable<void> Server::Accept() {
  for (;;) {
    error_code ec;
    tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Other accept errors are skipped, so one failed connection does not stop listening.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    asio::co_spawn(io_, Serve(std::move(s)), log_.Reporter());
  }
}

asio::awaitable<void> Server::Serve(tcp::socket sock) {
  // The buffer outlives each request, so bytes read past one request serve the next one, and bytes
  // past an upgrade request go on to the relay connection.
  beast::flat_buffer buf;
  for (;;) {
    // A fresh parser for each request, since a beast parser handles only one message.
    http::request_parser<http::string_body> parser;
    parser.body_limit(RelayConn::kMaxMessage);
    error_code ec;
    co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    HttpRequest req = parser.release();
    std::string path = PathOf(std::string(req.target()));
    if (path.starts_with("/relay/") && IsUpgrade(req)) {
      co_await Upgrade(std::move(sock), buf, req);
      co_return;
    }
    // Not a conditional expression: g++ 12 miscompiles co_await inside one.
    HttpResponse res;
    if (path.starts_with("/_sim/")) {
      res = control_.Handle(req);
    } else {
      res = co_await api_.Handle(req);
    }
    co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  error_code ig;
  // Half-closes the sending side, so the peer sees the end of the stream after the last response.
  sock.shutdown(tcp::socket::shutdown_send, ig);
}

asio::awaitable<void> Server::Upgrade(tcp::socket sock, beast::flat_buffer& buf,
                                      const HttpRequest& req) {
  std::string target(req.target());
  std::vector<std::string> seg = Split(PathOf(target));
  Handshake hs{target, {}, 0, SimClock::now()};
  for (const auto& f : req) hs.headers.emplace(std::string(f.name_string()), f.value());
  auto query_token = QueryParam(target, "token");
  std::string auth(req[http::field::authorization]);
  std::string key(req["Sec-WebSocket-Key"]);
  int status = 101;
  std::string why;
  std::chrono::milliseconds stall{0};
  {
    std::lock_guard lk(st_.mu);
    // Checks run in order and the first match wins. A pending refusal uses up one count even for a
    // valid handshake, then come session, token and version. The token must appear both in the
    // query and as the Bearer value of Authorization.
    if (st_.refuse_count > 0) {
      st_.refuse_count--;
      status = st_.refuse_status;
      why = "refused on demand";
    } else if (seg.size() != 2 || !st_.sessions.count(seg[1])) {
      status = 404;
      why = "unknown session";
    } else if (!query_token || !st_.TokenValid(*query_token) || auth != "Bearer " + *query_token) {
      status = 401;
      why = "token missing from query or Authorization header, or invalid";
    } else if (key.empty() || req["Sec-WebSocket-Version"] != "13") {
      status = 400;
      why = "not a WebSocket version 13 handshake";
    }
    hs.status = status;
    st_.handshakes.push_back(hs);
    stall = st_.handshake_stall;
  }
  st_.cv.notify_all();
  if (stall > std::chrono::milliseconds(0)) {
    // Recorded first, so that a test sees the handshake while it is held.
    asio::steady_timer t(co_await asio::this_coro::executor, stall);
    error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (status != 101) {
    log_("relay handshake refused: " + std::to_string(status) + " (" + why + ")");
    HttpResponse res = answers_.Answer(req, status, why + "\n", "text/plain");
    // A refused handshake always ends the connection after its response.
    res.keep_alive(false);
    error_code ec;
    co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
    sock.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  auto data = buf.data();
  // Bytes the client sent after the handshake, already in buf, are passed on so the first relay
  // frames are not lost.
  std::string read_ahead(static_cast<const char*>(data.data()), data.size());
  std::shared_ptr<RelayConn> c = hub_.Open(std::move(sock), seg[1]);
  // The 101 text is handed to Run rather than written here, after Open has registered the
  // connection.
  co_await c->Run(std::move(read_ahead),
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                  "Upgrade\r\nSec-WebSocket-Accept: " +
                      WebSocketAccept(key) + "\r\n\r\n");
}

}  // namespace fl::sim
