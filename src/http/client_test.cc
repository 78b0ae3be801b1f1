/*
 * Tests Client against local HTTP servers, an HTTP proxy, a TLS endpoint and an openssl process.
 * They cover the bytes sent, body caps and short bodies, timeouts and cancellation, request
 * validation, redirect limits, connection reuse, proxy selection from a fake environment, and
 * certificate checks. Most tests build clients with NoEnvProxy so that the real environment cannot
 * route their loopback requests through a proxy; the proxy tests supply their own variables
 * through FakeEnv.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/http_proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tls_endpoint.h"

#include "tests/support/fake_env.h"

namespace fl::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpServer;

using test::FakeEnv;

// An empty fake environment: no proxy variables are seen, whatever the test process has set.
ClientOptions NoEnvProxy() {
  ClientOptions o;
  o.env = FakeEnv({});
  return o;
}

// Checks both directions: the server sees method, target, body and custom header as given, and the
// response's header lookup ignores case.
TEST(HttpClientTest, SendsRequestAndReadsResponse) {
  HttpServer server([](const test::HttpRequest&, HttpConn& conn) {
    return conn.Respond(201, "hello", {{"X-Reply", "yes"}}, "Created");
  });
  Client client(NoEnvProxy());
  Request req;
  req.method = "PUT";
  req.url = server.url() + "/a/b?c=d";
  req.headers = {{"X-One", "1"}};
  req.body = "payload";
  auto resp = client.Do(Context{}, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->reason, "Created");
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  EXPECT_FALSE(resp->truncated);
  EXPECT_FALSE(resp->read_error);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].target, "/a/b?c=d");
  EXPECT_EQ(got[0].body, "payload");
  EXPECT_EQ(got[0].Header("X-One"), "1");
  // Nothing a plain client would not send.
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
  EXPECT_FALSE(got[0].HasHeader("Accept-Encoding"));
}

// The engine reads the answer while the body is still being written, so a 100000-byte body goes
// out whole, without waiting for an interim answer.
TEST(HttpClientTest, LargePostBodyIsSentWithoutExpectContinue) {
  HttpServer server(
      [](const test::HttpRequest&, HttpConn& conn) { return conn.Respond(200, "ok"); });
  Client client(NoEnvProxy());
  Request req{"POST", server.url() + "/", {}, std::string(100000, 'x')};
  auto resp = client.Do(Context{}, req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), 100000u);
}

TEST(HttpClientTest, BodyIsCutAtTheCapWithoutError) {
  const std::string big(10000, 'z');
  HttpServer server(
      [&](const test::HttpRequest&, HttpConn& conn) { return conn.Respond(200, big); });
  ClientOptions o = NoEnvProxy();
  o.max_body = 4096;
  Client client(o);
  auto resp = client.Do(Context{}, {"GET", server.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->truncated);
  EXPECT_EQ(resp->body, std::string(4096, 'z'));
  EXPECT_FALSE(resp->read_error);

  // The engine cuts only when a chunk exceeds the remaining room, so with 10000 bytes of room a
  // 10000-byte body fits exactly.
  o.max_body = 10000;  // exactly the body: not cut
  Client exact(o);
  auto whole = exact.Do(Context{}, {"GET", server.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body, big);
}

// The header block promises 100 bytes, but the handler returns false after 9, which ends the body
// early. Do still succeeds, with status 200, the partial body and read_error set.
TEST(HttpClientTest, BodyEndingEarlyIsAReadError) {
  HttpServer server([](const test::HttpRequest&, HttpConn& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    return false;
  });
  Client client(NoEnvProxy());
  auto resp = client.Do(Context{}, {"GET", server.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  ASSERT_TRUE(resp->read_error);
  EXPECT_EQ(resp->body, "only this");
}

// rfind at position 0 checks that the message starts with the method-and-URL prefix; the rest of
// the text comes from the engine's dial error.
TEST(HttpClientTest, ConnectionRefused) {
  Client client(NoEnvProxy());
  std::string url = "http://127.0.0.1:" + std::to_string(test::UnusedPort()) + "/x";
  auto resp = client.Do(Context{}, {"POST", url, {}, std::nullopt});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().rfind("Post \"" + url + "\": ", 0), 0u)
      << resp.error().message();
}

TEST(HttpClientTest, TimeLimitsAndCancellation) {
  // A server that never answers.
  std::atomic<bool> release{false};
  HttpServer silent([&](const test::HttpRequest&, HttpConn&) {
    // Each handler waits up to 500 × 10 ms = 5 s unless release is set; setting release at the end
    // frees the handlers still sleeping.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return false;
  });
  const Request req{"GET", silent.url() + "/", {}, std::nullopt};

  {
    ClientOptions o = NoEnvProxy();
    o.timeout = 200ms;
    Client client(o);
    auto start = Clock::now();
    auto resp = client.Do(Context{}, req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTimeout);
    EXPECT_NE(resp.error().message().find("Client.Timeout"), std::string::npos);
    // Bounded well above the 200 ms limit, but below the 5 s that the silent handler can take.
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    Client client(NoEnvProxy());
    // Only the deadline is set, so it is sooner than the default 30000 ms timeout, and the error
    // names the context deadline.
    auto resp = client.Do(Context::WithTimeout(200ms), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": context deadline exceeded");
  }
  {
    Client client(NoEnvProxy());
    // A deadline already in the past fails inside Do, before any connection is made.
    auto resp = client.Do(Context::WithTimeout(-1s), req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kTimeout);
  }
  {
    Client client(NoEnvProxy());
    std::stop_source stop;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto start = Clock::now();
    // request_stop from the other thread runs the stop callback there, which posts Cancel into the
    // loop blocked in Do.
    auto resp = client.Do(Context{std::nullopt, stop.get_token()}, req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(resp.error().message(), "Get \"" + req.url + "\": context canceled");
    // Cancellation after 100 ms must end the call well before the server's 5 s wait.
    EXPECT_LT(Clock::now() - start, 900ms);
  }
  release = true;
}

TEST(HttpClientTest, RejectsRequestsThatCouldInjectHeaders) {
  struct Case {
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {{"GET", "http://127.0.0.1:1/", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, std::nullopt},
       "net/http: invalid header field value for \"Authorization\""},
      {{"GET", "http://127.0.0.1:1/", {{"Authorization", "Bearer a\nb"}}, std::nullopt},
       "net/http: invalid header field value for \"Authorization\""},
      {{"GET", "http://127.0.0.1:1/", {{"Authorization", std::string("a\0b", 3)}}, std::nullopt},
       "net/http: invalid header field value for \"Authorization\""},
      {{"GET", "http://127.0.0.1:1/", {{"Bad Name", "v"}}, std::nullopt},
       "net/http: invalid header field name \"Bad Name\""},
      {{"GE T", "http://127.0.0.1:1/", {}, std::nullopt}, "net/http: invalid method \"GE T\""},
      {{"GET", "http://127.0.0.1:1/a\r\nb", {}, std::nullopt},
       "parse \"http://127.0.0.1:1/a\\r\\nb\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    Status st = Client::Validate(c.req);
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Tab is the one control byte that a header value may carry.
  EXPECT_TRUE(Client::Validate({"GET", "http://h/", {{"X", "tab\tok"}}, std::nullopt}).ok());
}

TEST(HttpClientTest, UnsupportedScheme) {
  Client client(NoEnvProxy());
  // A relative URL has no "://", so its scheme is empty and no connection is attempted.
  auto resp = client.Do(Context{}, {"POST", "/api/cli/auth/login", {}, std::nullopt});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message(),
            "Post \"/api/cli/auth/login\": unsupported protocol scheme \"\"");
}

// Each path /n redirects to /n-1 until /0 answers. Starting at /10, ten redirects reach /0 within
// the default limit of 10; starting at /11, the eleventh redirect exceeds it.
TEST(HttpClientTest, FollowsRedirectsUpToTen) {
  HttpServer server([](const test::HttpRequest& r, HttpConn& conn) {
    int n = std::stoi(r.target.substr(1));
    if (n == 0) return conn.Respond(200, "done");
    return conn.Respond(302, "", {{"Location", "/" + std::to_string(n - 1)}}, "Found");
  });
  Client client(NoEnvProxy());
  auto ok = client.Do(Context{}, {"GET", server.url() + "/10", {}, std::nullopt});
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->body, "done");
  EXPECT_EQ(ok->status, 200);

  auto too_many = client.Do(Context{}, {"GET", server.url() + "/11", {}, std::nullopt});
  ASSERT_FALSE(too_many.ok());
}

TEST(HttpClientTest, ReusesConnections) {
  // Returning true keeps the server's connection open, so the engine can pool the connection and
  // send every request on it.
  HttpServer server([](const test::HttpRequest&, HttpConn& conn) {
    conn.Respond(200, "ok");
    return true;
  });
  Client client(NoEnvProxy());
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context{}, {"GET", server.url() + "/", {}, std::nullopt});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
  }
  // Three requests over one accepted connection show that the client reused its pooled connection.
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST(HttpClientTest, UsesProxyFromEnvironment) {
  HttpServer proxy(
      [](const test::HttpRequest&, HttpConn& conn) { return conn.Respond(200, "via proxy"); });
  ClientOptions o;
  o.env = FakeEnv({{"HTTP_PROXY", proxy.url()}});
  Client client(o);
  auto resp = client.Do(Context{}, {"GET", "http://gateway.invalid/ping", {}, std::nullopt});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A plain-http request through a proxy carries the absolute URL as its target.
  EXPECT_EQ(proxy.requests()[0].target, "http://gateway.invalid/ping");

  // Loopback targets bypass the proxy.
  HttpServer direct(
      [](const test::HttpRequest&, HttpConn& conn) { return conn.Respond(200, "direct"); });
  auto local = client.Do(Context{}, {"GET", direct.url() + "/", {}, std::nullopt});
  ASSERT_TRUE(local.ok()) << local.error().message();
  EXPECT_EQ(local->body, "direct");
  // The proxy's count stays at one, so the loopback request went around it.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(HttpClientTest, DisabledProxyIgnoresEnvironment) {
  HttpServer proxy(
      [](const test::HttpRequest&, HttpConn& conn) { return conn.Respond(200, "proxy"); });
  ClientOptions o;
  o.env = FakeEnv({{"HTTP_PROXY", proxy.url()}});
  o.proxy_from_environment = false;
  Client client(o);
  auto resp =
      client.Do(Context::WithTimeout(2s), {"GET", "http://gateway.invalid/ping", {}, std::nullopt});
  EXPECT_FALSE(resp.ok());
  EXPECT_TRUE(proxy.requests().empty());
}

// Host names that only the test proxy knows (it maps them to 127.0.0.1):
// loopback targets would be reached directly, never through a proxy.
constexpr char kTlsHost[] = "tls.fernloop.test";
constexpr char kPlainHost[] = "plain.fernloop.test";
constexpr char kProxyCredentials[] = "Basic dXNlcjpwdw==";  // user:pw

// Credentials in the proxy URL become the Proxy-Authorization header that the test proxy requires.
std::string ProxyWithCredentials(const test::HttpProxy& proxy) {
  return "http://user:pw@127.0.0.1:" + std::to_string(proxy.port());
}

TEST(HttpClientTest, HttpsGoesThroughTheEnvironmentsProxyInATunnel) {
  test::TempDir certs;
  const test::TlsFiles files =
      test::MakeTlsFiles(certs.path(), {.names = std::string("DNS:") + kTlsHost});
  ASSERT_EQ(files.error, "");
  // The client trusts the system's roots only: the test's CA stands in.
  test::ScopedEnv roots("SSL_CERT_FILE", files.ca);
  test::TlsEndpoint target(files, "through the tunnel");
  test::HttpProxy proxy;
  proxy.MapHost(kTlsHost, "127.0.0.1");
  proxy.RequireAuthorization(kProxyCredentials);
  ClientOptions o;
  o.env = FakeEnv({{"HTTPS_PROXY", ProxyWithCredentials(proxy)},
                   {"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(test::UnusedPort())}});
  Client client(o);
  auto resp = client.Do(Context{}, {"GET", target.url(kTlsHost) + "/x", {}, std::nullopt});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "through the tunnel");
  const auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  // The tunnel request names the target's host and port, and nothing else of the URL.
  EXPECT_EQ(got[0].target, std::string(kTlsHost) + ":" + std::to_string(target.port()));
  EXPECT_EQ(got[0].Header("Proxy-Authorization"), kProxyCredentials);
}

TEST(HttpClientTest, HttpGoesToTheEnvironmentsProxyInAbsoluteForm) {
  HttpServer target([](const test::HttpRequest& req, HttpConn& conn) {
    return conn.Respond(200, req.method + " " + req.target + " " + req.Header("Host"));
  });
  test::HttpProxy proxy;
  proxy.MapHost(kPlainHost, "127.0.0.1");
  proxy.RequireAuthorization(kProxyCredentials);
  ClientOptions o;
  o.env = FakeEnv({{"HTTP_PROXY", ProxyWithCredentials(proxy)}});
  Client client(o);
  const std::string authority = std::string(kPlainHost) + ":" + std::to_string(target.port());
  auto resp = client.Do(Context{}, {"GET", "http://" + authority + "/p?q=1", {}, std::nullopt});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "GET /p?q=1 " + authority);
  const auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // The proxy itself receives the absolute form of the URL.
  EXPECT_EQ(got[0].target, "http://" + authority + "/p?q=1");
  EXPECT_EQ(got[0].Header("Proxy-Authorization"), kProxyCredentials);
}

TEST(HttpClientTest, ProxiesThatRefuseOrCloseAreClearErrors) {
  const struct {
    std::string name;
    std::string scheme;
    std::function<void(test::HttpProxy&)> set_up;
    std::string error;  // after "Get \"<url>\": "; empty: the proxy's answer
    int status = 0;     // of that answer
  } cases[] = {
      {"tunnel without credentials", "https",
       [](test::HttpProxy& p) { p.RequireAuthorization("Basic b3RoZXI6b3RoZXI="); },
       "proxyconnect tcp: 407 Proxy Authentication Required"},
      {"tunnel refused", "https", [](test::HttpProxy& p) { p.RefuseConnect(true); },
       "proxyconnect tcp: 403 Forbidden"},
      {"tunnel closed", "https", [](test::HttpProxy& p) { p.CloseConnections(true); },
       "proxyconnect tcp: unexpected EOF"},
      // A plain request's answer from the proxy is the answer.
      {"request without credentials", "http",
       [](test::HttpProxy& p) { p.RequireAuthorization("Basic b3RoZXI6b3RoZXI="); }, "", 407},
      {"request closed", "http", [](test::HttpProxy& p) { p.CloseConnections(true); },
       "empty reply from server"},
  };
  // Each case gets its own proxy and client, so no pooled connection or proxy state carries over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpProxy proxy;
    proxy.MapHost(kPlainHost, "127.0.0.1");
    c.set_up(proxy);
    ClientOptions o;
    o.env = FakeEnv({{"HTTPS_PROXY", ProxyWithCredentials(proxy)},
                     {"HTTP_PROXY", ProxyWithCredentials(proxy)}});
    Client client(o);
    // Nothing answers at the target: the proxy's refusal comes first.
    const std::string url =
        c.scheme + "://" + kPlainHost + ":" + std::to_string(test::UnusedPort()) + "/";
    const auto start = Clock::now();
    auto resp = client.Do(Context{}, {"GET", url, {}, std::nullopt});
    // A refusal must not wait for a timeout; 10 s is far above a prompt answer.
    EXPECT_LT(Clock::now() - start, 10s);
    // Cases whose names end in "closed" expect no request recorded by the proxy; the others expect
    // exactly one.
    EXPECT_EQ(proxy.requests().size(), c.name.ends_with("closed") ? 0u : 1u);
    // For a plain request, the proxy's own 407 is returned as a normal response, not as an error.
    if (c.error.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status, c.status);
    } else {
      ASSERT_FALSE(resp.ok());
      // For the plain "request closed" case, no byte of an answer arrived on a new connection, so
      // the engine reports "empty reply from server".
      EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": " + c.error);
    }
  }
}

TEST(HttpClientTest, VerifiesServerCertificates) {
  // A TLS server with a self-signed certificate must be refused.
  test::TempDir dir;
  auto gen =
      test::RunProcess({{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.path() + "/k.pem",
                         "-out", dir.path() + "/c.pem", "-days", "1", "-subj", "/CN=127.0.0.1"}});
  // The test is skipped, not failed, when openssl cannot make the certificate.
  if (gen.exit_code != 0) GTEST_SKIP() << "openssl unavailable: " << gen.err;
  int port = test::UnusedPort();
  test::Process server(
      {{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        dir.path() + "/c.pem", "-key", dir.path() + "/k.pem", "-www"}});
  // Waits for the server to print that it accepts, so the client does not connect too early.
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 10s));
  Client client(NoEnvProxy());
  auto resp =
      client.Do(Context::WithTimeout(5s),
                {"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt});
  ASSERT_FALSE(resp.ok());
  // Only the word "certificate" is checked, since the TLS layer's exact wording is not fixed here.
  EXPECT_NE(resp.error().message().find("certificate"), std::string::npos)
      << resp.error().message();
}

}  // namespace
}  // namespace fl::http
