#include "http/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <string>

#include "base/hostport.h"
#include "base/text.h"

namespace fl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A proxy's answer to CONNECT is a few lines; anything near this is not one.
constexpr size_t kHeaderLimit = 64 * 1024;
// How much of the answer is looked at per read.
constexpr size_t kPeekSize = 4096;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsHostChar(char c, bool bracketed) {
  if (IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == '.' || c == '-' || c == '_') return true;
  return bracketed && (c == ':' || c == '%');  // IPv6 and its zone
}

Error InvalidHost(std::string_view host) {
  return Error("invalid host " + Quote(host) + " in proxy URL");
}

Error TunnelError(std::string_view cause) {
  return Error("proxyconnect tcp: " + std::string(cause));
}

Error TunnelError(const boost::system::error_code& ec) {
  // The proxy went away before its answer was complete: Go's wording.
  if (ec == asio::error::eof) return TunnelError("unexpected EOF");
  return TunnelError(ec.message());
}

}  // namespace

Result<ProxyEndpoint> ParseProxyURL(std::string_view url) {
  std::string_view rest = url;
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = url.substr(0, sep);
    if (AsciiLower(scheme) != "http") return Error("unsupported proxy scheme " + Quote(scheme));
    rest = url.substr(sep + 3);
  }
  std::string_view authority = rest;
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    if (const std::string_view path = rest.substr(slash); path != "/") {
      return Error("unexpected path " + Quote(path) + " in proxy URL");
    }
  }

  ProxyEndpoint proxy;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return user.error();
    std::string credentials = std::move(*user) + ":";
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return password.error();
      credentials += *password;
    }
    proxy.authorization = "Basic " + Base64Encode(credentials);
    authority = authority.substr(at + 1);
  }

  const bool bracketed = authority.starts_with('[');
  if (authority.ends_with(']') || authority.find(':') == std::string_view::npos) {
    if (bracketed != authority.ends_with(']')) return InvalidHost(authority);
    proxy.host = bracketed ? authority.substr(1, authority.size() - 2) : authority;
  } else if (!SplitHostPort(authority, &proxy.host, &proxy.port)) {
    return InvalidHost(authority);
  }
  if (proxy.host.empty()) return Error("missing host in proxy URL");
  for (char c : proxy.host) {
    if (!IsHostChar(c, bracketed)) return InvalidHost(proxy.host);
  }
  if (proxy.port.empty()) {
    proxy.port = "80";
  } else {
    long value = 0;
    for (char c : proxy.port) {
      value = IsDigit(c) && value <= 65535 ? value * 10 + (c - '0') : 65536;
    }
    if (value < 1 || value > 65535) {
      return Error("invalid port " + Quote(proxy.port) + " in proxy URL");
    }
  }
  return proxy;
}

awaitable<Status> OpenTunnel(tcp::socket& socket, const ProxyEndpoint& proxy, std::string_view host,
                             std::string_view port) {
  const std::string authority = JoinHostPort(host, port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.authorization.empty()) {
    request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  }
  request += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(request), kAwait); ec) {
    co_return TunnelError(ec);
  }

  beast::http::response_parser<beast::http::empty_body> parser;
  // A 2xx answer to CONNECT has no body, whatever its header says.
  parser.skip(true);
  parser.header_limit(kHeaderLimit);
  // What follows the header block belongs to the tunnel, so the answer is
  // peeked at and only its header bytes are taken from the socket.
  std::string head;  // taken from the socket, from `fed` on not yet parsed
  size_t fed = 0;
  std::string discard(kPeekSize, '\0');
  for (;;) {
    const size_t old = head.size();
    head.resize(old + kPeekSize);
    auto [pec, n] = co_await socket.async_receive(asio::buffer(head.data() + old, kPeekSize),
                                                  tcp::socket::message_peek, kAwait);
    head.resize(old + n);
    if (pec) co_return TunnelError(pec);
    beast::error_code ec;
    fed += parser.put(asio::buffer(head.data() + fed, head.size() - fed), ec);
    if (ec && ec != beast::http::error::need_more) co_return TunnelError(ec);
    // Header bytes in the peeked part: all of it while the header goes on.
    const size_t take = ec ? n : fed - old;
    auto [rec, got] = co_await asio::async_read(socket, asio::buffer(discard.data(), take), kAwait);
    if (rec) co_return TunnelError(rec);
    if (!ec) break;
  }

  const unsigned status = parser.get().result_int();
  if (status >= 200 && status < 300) co_return Status::Ok();
  // The status as the proxy wrote it ("407 Proxy Authentication Required"),
  // from the line the parser accepted: "HTTP/1.1 407 ...".
  const std::string_view line(head.data(), head.find("\r\n"));
  co_return TunnelError(TrimSpace(line.substr(9)));
}

}  // namespace fl::http
