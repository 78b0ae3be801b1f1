// Tunnels through an HTTP proxy: the proxy named by a URL, and the CONNECT
// exchange that turns a connection to the proxy into a byte stream to the
// target, as Go's net/http opens one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fl::http {

// An HTTP proxy to connect to.
struct ProxyEndpoint {
  std::string host;           // without brackets
  std::string port;           // explicit, or 80
  std::string authorization;  // the Proxy-Authorization value; empty: none
};

// Parses http://[user[:password]@]host[:port][/], or a bare host[:port]
// taken as http:// (as Go's ProxyFromEnvironment does). The user
// information is percent-decoded and becomes "Basic base64(user:password)".
// Other schemes, empty hosts, bad ports and paths are errors.
Result<ProxyEndpoint> ParseProxyURL(std::string_view url);

// On `socket`, already connected to `proxy`, asks for a tunnel to host:port
// (host without brackets) and reads the proxy's answer. Succeeds on a 2xx
// answer; the socket then carries the tunnel, and nothing after the answer's
// header block has been read from it. Errors: "proxyconnect tcp: <cause>"
// for I/O errors and an early close ("unexpected EOF"), or
// "proxyconnect tcp: <status> <reason>" for a refusal. Time limits are the
// caller's: closing the socket ends the exchange.
boost::asio::awaitable<Status> OpenTunnel(boost::asio::ip::tcp::socket& socket,
                                          const ProxyEndpoint& proxy, std::string_view host,
                                          std::string_view port);

}  // namespace fl::http
