/*
 * Runs a proxy on a loopback port for tests, serving each connection on a thread of its own event
 * loop. Accept spawns Serve for every connection; Serve snapshots the settings, reads one request
 * and records it, then replies 407, tunnels a CONNECT, or forwards one absolute-form request in
 * origin form. The setters, the records and the accept count share `mu_` between the test's thread
 * and the loop's thread. Dial connects only to loopback addresses, after renaming a host through
 * the MapHost table.
 */
#include "tests/support/http_proxy.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

#include "base/hostport.h"
#include "base/text.h"
#include "tests/support/wait.h"

namespace fl::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Errors come back as the tuple's first element instead of being thrown, so each step checks its
// own code.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Writes a whole answer; what the peer makes of it is its business.
awaitable<void> Answer(tcp::socket& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text), kAwait);
}

// Every refusal closes its connection; only k200 leaves it open, since the tunnel follows on it.
constexpr std::string_view k407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\n"
    "Proxy-Authenticate: Basic realm=\"test proxy\"\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
constexpr std::string_view k403 =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k502 =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

// A connection to host:port, if the host is a loopback address or is mapped
// to one: nothing outside this machine is ever dialled.
awaitable<std::optional<tcp::socket>> Dial(std::string_view authority,
                                           const std::map<std::string, std::string>& hosts) {
  // Without a parsable port the whole authority is taken as the host, on port 80.
  std::string host, port;
  if (!SplitHostPort(authority, &host, &port)) {
    host = std::string(authority);
    port = "80";
  }
  if (auto it = hosts.find(AsciiLower(host)); it != hosts.end()) host = it->second;
  boost::system::error_code ec;
  const asio::ip::address addr = asio::ip::make_address(host, ec);
  // The digit and length checks run before stoi, so stoi cannot throw; "99999" passes them and is
  // refused by the range check.
  if (ec || !addr.is_loopback() || port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535) {
    co_return std::nullopt;
  }
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({addr, static_cast<uint16_t>(std::stoi(port))}, kAwait);
  if (cec) co_return std::nullopt;
  co_return std::move(s);
}

// Copies bytes from one socket to the other until either side closes, then
// closes both, which ends the copy the other way too.
awaitable<void> Pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
    // Bytes read are written on before the read's error is checked, so data that arrives with a
    // close is not lost.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Closing both sockets makes the other direction's pending read fail, which ends that Pipe too.
  from.close(ignored);
  to.close(ignored);
}

}  // namespace

// First case-insensitive match; an absent header and an empty one both give "", which HasHeader
// tells apart.
std::string ProxyRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreAsciiCase(k, name)) return v;
  }
  return "";
}

bool ProxyRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return EqualsIgnoreAsciiCase(kv.first, name); });
}

// Port 0 lets the system choose; the chosen port is read back after the bind.
HttpProxy::HttpProxy() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::jthread([this] { io_.run(); });
}

// Stopping the loop abandons every coroutine still suspended, and join waits for the loop's thread
// to leave run.
HttpProxy::~HttpProxy() {
  // Connections still open are dropped with the loop's pending work.
  io_.stop();
  thread_.join();
}

std::string HttpProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpProxy::RequireAuthorization(std::string value) {
  std::lock_guard lock(mu_);
  settings_.authorization = std::move(value);
}

void HttpProxy::RefuseConnect(bool refuse) {
  std::lock_guard lock(mu_);
  settings_.refuse_connect = refuse;
}

void HttpProxy::CloseConnections(bool close) {
  std::lock_guard lock(mu_);
  settings_.close_connections = close;
}

void HttpProxy::MapHost(std::string name, std::string address) {
  std::lock_guard lock(mu_);
  settings_.hosts[AsciiLower(name)] = std::move(address);
}

// A copy taken under the lock, so the caller can read it while the loop keeps recording.
std::vector<ProxyRequest> HttpProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Polls the recorded count until it reaches `count` or the timeout passes.
bool HttpProxy::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return requests().size() >= count; }, timeout);
}

int HttpProxy::connections_accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

HttpProxy::Settings HttpProxy::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void HttpProxy::Record(ProxyRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

// An accept error, such as the acceptor closing, ends the loop and no further connections are
// served.
awaitable<void> HttpProxy::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
  }
}

awaitable<void> HttpProxy::Serve(tcp::socket client) {
  // Settings are read once per connection; a change takes effect only for connections accepted
  // afterwards.
  const Settings s = settings();
  if (s.close_connections) {
    // Closed for sending at once; what the client sends is read and dropped
    // so that the close reaches it as an end of stream, never as a reset.
    boost::system::error_code ignored;
    // Only sending is shut down, so the client sees end of stream while its bytes are still
    // drained below.
    client.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink;
    for (;;) {
      auto [ec, n] = co_await client.async_read_some(asio::buffer(sink), kAwait);
      if (ec) co_return;
    }
  }

  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(16 * 1024 * 1024);
  // A single request is read per connection; nothing after its reply is served.
  auto [ec, n] = co_await http::async_read(client, buf, parser, kAwait);
  if (ec) co_return;
  http::request<http::string_body>& req = parser.get();
  ProxyRequest record;
  record.method = std::string(req.method_string());
  record.target = std::string(req.target());
  record.version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : req) {
    record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // Recorded before any check, so requests refused with 407, 403, 400 or 502 appear in requests()
  // too.
  Record(record);

  // The Proxy-Authorization value must equal the configured string exactly.
  if (!s.authorization.empty() && record.Header("Proxy-Authorization") != s.authorization) {
    co_return co_await Answer(client, k407);
  }
  if (req.method() == http::verb::connect) {
    if (s.refuse_connect) co_return co_await Answer(client, k403);
    std::optional<tcp::socket> upstream = co_await Dial(record.target, s.hosts);
    if (!upstream) co_return co_await Answer(client, k502);
    co_await Answer(client, k200);
    // Bytes the client sent after its request go first.
    if (buf.size() > 0) co_await asio::async_write(*upstream, buf.data(), kAwait);
    // The && operator waits until both directions have ended.
    co_await (Pipe(client, *upstream) && Pipe(*upstream, client));
    co_return;
  }

  // An absolute-form request: sent on in origin form, one per connection.
  constexpr std::string_view kScheme = "http://";
  const std::string target = record.target;
  if (!EqualsIgnoreAsciiCase(target.substr(0, kScheme.size()), kScheme))
    co_return co_await Answer(client, k400);
  const size_t path_at = target.find('/', kScheme.size());
  const std::string authority = target.substr(
      kScheme.size(), path_at == std::string::npos ? std::string::npos : path_at - kScheme.size());
  std::optional<tcp::socket> upstream = co_await Dial(authority, s.hosts);
  if (!upstream) co_return co_await Answer(client, k502);
  req.target(path_at == std::string::npos ? "/" : target.substr(path_at));
  // Proxy-only headers are removed and the upstream connection is asked to close after its answer.
  req.erase(http::field::proxy_authorization);
  req.erase("Proxy-Connection");
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(*upstream, req, kAwait);
  if (wec) co_return;
  // One answer, whether or not the target keeps its connection open.
  beast::flat_buffer answer_buf;
  http::response_parser<http::string_body> answer;
  answer.body_limit(64 * 1024 * 1024);
  // A failed or oversized upstream answer becomes 502 for the client.
  auto [rec, rn] = co_await http::async_read(*upstream, answer_buf, answer, kAwait);
  if (rec) co_return co_await Answer(client, k502);
  // Marking the answer not keep-alive tells the client this connection ends after it.
  answer.get().keep_alive(false);
  co_await http::async_write(client, answer.get(), kAwait);
}

}  // namespace fl::test
