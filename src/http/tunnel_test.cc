#include "http/tunnel.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"

namespace fl::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpRequest;
using test::HttpServer;

TEST(ParseProxyURLTest, AcceptedForms) {
  struct Case {
    std::string url, host, port, authorization;
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "proxy.corp", "3128", ""},
      {"http://proxy.corp:3128/", "proxy.corp", "3128", ""},
      {"HTTP://proxy.corp", "proxy.corp", "80", ""},
      {"http://proxy.corp:", "proxy.corp", "80", ""},
      {"proxy.corp:8080", "proxy.corp", "8080", ""},  // bare host:port: http
      {"127.0.0.1:3128", "127.0.0.1", "3128", ""},
      {"http://[::1]:3128", "::1", "3128", ""},
      {"http://[fe80::1%25eth0]", "fe80::1%25eth0", "80", ""},
      {"http://user:pw@127.0.0.1:3128", "127.0.0.1", "3128", "Basic dXNlcjpwdw=="},
      // Percent-decoded first: "us@r" and "p:w/d".
      {"http://us%40r:p%3Aw%2Fd@proxy:1", "proxy", "1", "Basic dXNAcjpwOncvZA=="},
      // A user without a password sends an empty one; the last "@" ends the
      // user information.
      {"http://user@proxy:1", "proxy", "1", "Basic dXNlcjo="},
      {"http://a@b:c@proxy:1", "proxy", "1", "Basic YUBiOmM="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = ParseProxyURL(c.url);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->authorization, c.authorization);
  }
}

TEST(ParseProxyURLTest, Refused) {
  const std::pair<std::string, std::string> cases[] = {
      {"socks5://127.0.0.1:1080", "unsupported proxy scheme \"socks5\""},
      {"https://proxy:443", "unsupported proxy scheme \"https\""},
      {"://proxy:1", "unsupported proxy scheme \"\""},
      {"http://", "missing host in proxy URL"},
      {"http://:3128", "missing host in proxy URL"},
      {"http://user:pw@", "missing host in proxy URL"},
      {"", "missing host in proxy URL"},
      {"http://proxy:0", "invalid port \"0\" in proxy URL"},
      {"http://proxy:65536", "invalid port \"65536\" in proxy URL"},
      {"http://proxy:99999999999999999999", "invalid port \"99999999999999999999\" in proxy URL"},
      {"http://proxy:3a", "invalid port \"3a\" in proxy URL"},
      {"http://proxy:-1", "invalid port \"-1\" in proxy URL"},
      {"http://::1:3128", "invalid host \"::1:3128\" in proxy URL"},
      {"http://[::1:3128", "invalid host \"[::1:3128\" in proxy URL"},
      {"http://pro xy:1", "invalid host \"pro xy\" in proxy URL"},
      {"http://proxy\r\nX-A: b:1", "invalid host \"proxy\\r\\nX-A: b:1\" in proxy URL"},
      {"http://proxy:1/path", "unexpected path \"/path\" in proxy URL"},
      {"http://u:%zz@proxy:1", "invalid URL escape \"%zz\""},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto p = ParseProxyURL(url);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), want);
  }
}

// What the client side saw: the tunnel's outcome and, once it is open,
// every byte the proxy sent afterwards until it closed the connection.
struct Outcome {
  std::optional<Status> status;
  std::string after;
};

Outcome Tunnel(const HttpServer& proxy_server, const ProxyEndpoint& proxy, std::string host,
               std::string port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(proxy_server.port())});
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.status = co_await OpenTunnel(socket, proxy, host, port);
        if (!*out.status) co_return;
        std::string buf(4096, '\0');
        for (;;) {
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf),
                                                         asio::as_tuple(asio::use_awaitable));
          out.after.append(buf.data(), n);
          if (ec) co_return;
        }
      },
      asio::detached);
  io.run_for(30s);
  return out;
}

// A proxy that answers every CONNECT with `answer` in one write, then closes.
HttpServer::Handler Answer(std::string answer) {
  return [answer](const HttpRequest&, HttpConn& c) {
    c.Write(answer);
    return false;
  };
}

TEST(OpenTunnelTest, SendsExactlyTheConnectRequest) {
  struct Case {
    std::string host, port, authorization, want;
  };
  const Case cases[] = {
      {"relay.example", "443", "",
       "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n"},
      {"127.0.0.1", "7750", "Basic dXNlcjpwdw==",
       "CONNECT 127.0.0.1:7750 HTTP/1.1\r\nHost: 127.0.0.1:7750\r\n"
       "Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n"},
      {"::1", "8443", "", "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    HttpServer server(Answer("HTTP/1.1 200 Connection established\r\n\r\n"));
    const Outcome out = Tunnel(server, {"127.0.0.1", "1", c.authorization}, c.host, c.port);
    ASSERT_TRUE(out.status.has_value());
    EXPECT_TRUE(out.status->ok()) << out.status->error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].raw_head, c.want);
  }
}

TEST(OpenTunnelTest, AnswersOfTheProxy) {
  struct Case {
    std::string answer;
    std::string error;  // empty: the tunnel opens
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: test\r\n\r\n", ""},
      // Length and chunking of a 2xx answer to CONNECT mean nothing.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 9\r\n\r\nsign in\r\n",
       "proxyconnect tcp: 407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", "proxyconnect tcp: 403 Forbidden"},
      // The status line as the proxy wrote it.
      {"HTTP/1.1 502 \r\n\r\n", "proxyconnect tcp: 502"},
      {"HTTP/1.1 599 Custom Refusal\r\n\r\n", "proxyconnect tcp: 599 Custom Refusal"},
      {"HTTP/1.1 302 Found\r\nLocation: http://x/\r\n\r\n", "proxyconnect tcp: 302 Found"},
      // Closed before, or in the middle of, its answer.
      {"", "proxyconnect tcp: unexpected EOF"},
      {"HTTP/1.1 200 Connection established\r\n", "proxyconnect tcp: unexpected EOF"},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", "proxyconnect tcp: bad version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    HttpServer server(Answer(c.answer));
    const Outcome out = Tunnel(server, {"127.0.0.1", "1", ""}, "relay.example", "443");
    ASSERT_TRUE(out.status.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(out.status->ok()) << out.status->error().message();
    } else {
      ASSERT_FALSE(out.status->ok());
      EXPECT_EQ(out.status->error().message(), c.error);
    }
  }
}

// Bytes that follow the proxy's answer are the tunnel's first bytes (a TLS
// server speaks first in some protocols, and the relay may send at once):
// they must reach the tunnel's reader, in one packet with the answer or
// after an answer that arrived in pieces.
TEST(OpenTunnelTest, BytesAfterTheAnswerStayInTheTunnel) {
  const std::string answer = "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n";
  const std::string tunnel = "\x16\x03\x01 first tunnel bytes\r\n\r\nHTTP/1.1 200 OK\r\n\r\n";
  {
    HttpServer server(Answer(answer + tunnel));
    const Outcome out = Tunnel(server, {"127.0.0.1", "1", ""}, "relay.example", "443");
    ASSERT_TRUE(out.status.has_value());
    ASSERT_TRUE(out.status->ok()) << out.status->error().message();
    EXPECT_EQ(out.after, tunnel);
  }
  {
    // The end of the header block split between writes.
    const std::vector<std::string> pieces = {answer.substr(0, 20),
                                             answer.substr(20, answer.size() - 21),
                                             answer.substr(answer.size() - 1) + tunnel};
    HttpServer server([&](const HttpRequest&, HttpConn& c) {
      for (const std::string& p : pieces) {
        c.Write(p);
        std::this_thread::sleep_for(50ms);
      }
      return false;
    });
    const Outcome out = Tunnel(server, {"127.0.0.1", "1", ""}, "relay.example", "443");
    ASSERT_TRUE(out.status.has_value());
    ASSERT_TRUE(out.status->ok()) << out.status->error().message();
    EXPECT_EQ(out.after, tunnel);
  }
}

TEST(OpenTunnelTest, AnEndlessHeaderIsAnError) {
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    c.Write("HTTP/1.1 200 Connection established\r\n");
    const std::string line = "X-Pad: " + std::string(1000, 'a') + "\r\n";
    // Until the client gives up, or far past any limit.
    for (int i = 0; i < 4096 && c.Write(line); ++i) {
    }
    return false;
  });
  const Outcome out = Tunnel(server, {"127.0.0.1", "1", ""}, "relay.example", "443");
  ASSERT_TRUE(out.status.has_value());
  ASSERT_FALSE(out.status->ok());
  EXPECT_EQ(out.status->error().message(), "proxyconnect tcp: header limit exceeded");
}

}  // namespace
}  // namespace fl::http
