// The test proxy itself: tunnels, forwarding and its faults, over real
// sockets with a test server behind it.
#include "tests/support/http_proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "tests/support/http_server.h"

namespace fl::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client connection to the proxy.
class Client {
 public:
  // The connection is synchronous on the client's own io_context, so it never runs on the proxy's
  // thread.
  explicit Client(const HttpProxy& proxy) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(proxy.port())});
  }
  void Send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the proxy closes the connection.
  std::string ReadAll() {
    std::string out;
    boost::system::error_code ec;
    // The error is dropped on purpose: the read ends at end of stream or reset and returns what
    // came before. A connection closed with no answer yields "".
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // Up to and including `delimiter`.
  std::string ReadUntil(const std::string& delimiter) {
    boost::system::error_code ec;
    // read_until may pull bytes past the delimiter into buf_. Only the first n bytes are returned,
    // and the rest wait in buf_ for the next call, so back-to-back responses split correctly. On
    // error n is 0.
    const size_t n = asio::read_until(socket_, asio::dynamic_buffer(buf_), delimiter, ec);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buf_;
};

// The response body "method target body" shows which request reached the server and in what form.
// A GET without a body ends in a space, as in "GET /two ". Returning true keeps the connection
// open for more requests.
HttpServer::Handler Echo() {
  return [](const HttpRequest& req, HttpConn& c) {
    c.Respond(200, req.method + " " + req.target + " " + req.body);
    return true;
  };
}

TEST(HttpProxyTest, TunnelsConnectBothWaysAndRecordsTheRequest) {
  HttpServer target(Echo());
  HttpProxy proxy;
  proxy.RequireAuthorization("Basic dXNlcjpwdw==");
  const std::string authority = "127.0.0.1:" + std::to_string(target.port());
  Client c(proxy);
  // The first request through the tunnel travels with the CONNECT.
  c.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
         "\r\nProxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n"
         "POST /one HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\nx");
  // The tunnel reply must arrive before any tunnelled bytes. The POST sent in the same write as
  // the CONNECT must not be lost when the proxy parses the CONNECT head.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  // Content-Length 11 is the length of "POST /one x": 4 + 1 + 4 + 1 + 1.
  EXPECT_EQ(c.ReadUntil("POST /one x"), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nPOST /one x");
  c.Send("GET /two HTTP/1.1\r\nHost: t\r\n\r\n");
  // "GET /two " is 9 bytes. The second request reuses both the tunnel and the server connection.
  EXPECT_EQ(c.ReadUntil("GET /two "), "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nGET /two ");

  // The proxy records only the CONNECT, because tunnelled bytes pass through unparsed. The target
  // still sees both requests.
  ASSERT_EQ(proxy.requests().size(), 1u);
  const ProxyRequest r = proxy.requests()[0];
  EXPECT_EQ(r.method, "CONNECT");
  EXPECT_EQ(r.target, authority);
  // A lower-case name checks that Header matches names case-insensitively.
  EXPECT_EQ(r.Header("proxy-authorization"), "Basic dXNlcjpwdw==");
  EXPECT_EQ(target.requests().size(), 2u);
}

TEST(HttpProxyTest, ForwardsAbsoluteFormRequestsInOriginForm) {
  HttpServer target(Echo());
  HttpProxy proxy;
  Client c(proxy);
  c.Send("POST http://127.0.0.1:" + std::to_string(target.port()) +
         "/hook?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: Basic eDp5\r\n"
         "Content-Length: 4\r\n\r\nbody");
  // The target receives "/hook?a=1" in origin form. ReadAll works because the forwarded answer
  // carries Connection: close and is then closed. Length 19 = 4 + 1 + 9 + 1 + 4.
  EXPECT_EQ(
      c.ReadAll(),
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\nPOST /hook?a=1 body");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].target, "/hook?a=1");
  // Proxy-Authorization is recorded by the proxy but not forwarded. No credentials were required
  // here, so any value passes.
  EXPECT_FALSE(target.requests()[0].HasHeader("Proxy-Authorization"));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].Header("Proxy-Authorization"), "Basic eDp5");
}

TEST(HttpProxyTest, Refusals) {
  HttpServer target(Echo());
  const std::string authority = "127.0.0.1:" + std::to_string(target.port());
  const std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  struct Case {
    std::string name;
    void (*setup)(HttpProxy&);
    std::string request;
    std::string status_line;  // empty: closed without an answer
  };
  const Case cases[] = {
      {"wrong credentials", [](HttpProxy& p) { p.RequireAuthorization("Basic dXNlcjpwdw=="); },
       connect + "Proxy-Authorization: Basic eDp5\r\n\r\n",
       "HTTP/1.1 407 Proxy Authentication Required\r\n"},
      {"no credentials", [](HttpProxy& p) { p.RequireAuthorization("Basic dXNlcjpwdw=="); },
       connect + "\r\n", "HTTP/1.1 407 Proxy Authentication Required\r\n"},
      {"tunnels refused", [](HttpProxy& p) { p.RefuseConnect(true); }, connect + "\r\n",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"connections closed", [](HttpProxy& p) { p.CloseConnections(true); }, connect + "\r\n", ""},
      // Only loopback addresses are dialled, whatever the request names
      // (0.0.0.0 would reach the target here if it were).
      {"address not loopback", [](HttpProxy&) {},
       "CONNECT 0.0.0.0:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
      {"unmapped name", [](HttpProxy&) {},
       "CONNECT relay.fernloop.test:443 HTTP/1.1\r\nHost: relay.fernloop.test:443\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  // Each case gets a fresh proxy, so the settings of one case cannot reach the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HttpProxy proxy;
    k.setup(proxy);
    Client c(proxy);
    c.Send(k.request);
    const std::string answer = c.ReadAll();
    // Without a CRLF, find returns npos, and npos + 2 wraps to 1. An empty answer then gives "",
    // which matches the closed case's empty status line.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n") + 2), k.status_line) << answer;
  }
  // None of the six cases may dial the target, including the non-loopback address and the unmapped
  // name.
  EXPECT_EQ(target.connections_accepted(), 0);
}

TEST(HttpProxyTest, MappedNamesReachTheirAddress) {
  HttpServer target(Echo());
  HttpProxy proxy;
  proxy.MapHost("relay.fernloop.test", "127.0.0.1");
  // The mapped name is sent in mixed case, so it reaches the target only if mapped names match
  // case-insensitively.
  const std::string authority = "Relay.Fernloop.Test:" + std::to_string(target.port());
  Client c(proxy);
  c.Send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  c.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  // "GET /x " is 7 bytes.
  EXPECT_EQ(c.ReadUntil("GET /x "), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nGET /x ");
}

}  // namespace
}  // namespace fl::test
