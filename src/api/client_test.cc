/*
 * Tests the gateway client against a local test HTTP server that records every request it
 * receives. FixedGateway pairs one such server, which always answers with the same status and
 * body, with clients pointed at it. The tests cover the exact wire request, envelope and record
 * decoding, the error prefix of each failing stage, the body cap, both kinds of timeout, header
 * validation and concurrent calls on one client. Every client is built with NoProxy so that proxy
 * variables in the environment cannot send requests elsewhere.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"

namespace fl::api {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpServer;

// The lookup finds no variable at all, so no proxy settings apply. An empty EnvLookup would read
// the process environment instead.
ClientOptions NoProxy() {
  ClientOptions o;
  o.env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  return o;
}

// A gateway that answers every request with the same status and body.
struct FixedGateway {
  // The handler captures body and status by value and ignores the request, so every call sees the
  // same answer.
  explicit FixedGateway(std::string body, int status = 200)
      : server([body = std::move(body), status](const test::HttpRequest&, HttpConn& conn) {
          return conn.Respond(status, body, {{"Content-Type", "application/json"}});
        }) {}
  HttpServer server;
  // Each call returns a new Client aimed at the same server. Their requests all land in one list
  // in server.requests().
  Client client(const std::string& token = "tok") const {
    return Client(server.url(), token, NoProxy());
  }
};

TEST(ClientTest, LoginWithTokenSendsExactRequestAndDecodesAllFields) {
  // The unknown "extra" field must be skipped by the decoder without an error.
  FixedGateway gw(R"({"code":0,"message":"ok","request_id":"r1","data":{
      "token":"login-tok","user":{"id":"u1","email":"a@b.c"},"app_id":"app",
      "key_id":"key","default_project_id":"proj","debug_token_id":"dt",
      "scope_type":"project","scope_value":"p9","extra":[1,2]}})");
  // Empty token. Login is unauthenticated, so raw_head carries no Authorization line.
  auto resp = gw.client("").LoginWithToken(Context{}, "x");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->token, "login-tok");
  EXPECT_EQ(resp->user.id, "u1");
  EXPECT_EQ(resp->user.email, "a@b.c");
  EXPECT_EQ(resp->app_id, "app");
  EXPECT_EQ(resp->key_id, "key");
  EXPECT_EQ(resp->default_project_id, "proj");
  EXPECT_EQ(resp->debug_token_id, "dt");
  EXPECT_EQ(resp->scope_type, "project");
  EXPECT_EQ(resp->scope_value, "p9");

  auto got = gw.server.requests();
  ASSERT_EQ(got.size(), 1u);
  // Host comes first, then the three headers in the order DoJsonRequest adds them. Content-Length
  // 13 is the size of the body {"token":"x"}.
  EXPECT_EQ(got[0].raw_head,
            "POST /api/cli/auth/login HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(gw.server.port()) +
                "\r\n"
                "User-Agent: FernLoop-CLI/0.1.3\r\n"
                "Content-Type: application/json\r\n"
                "Content-Length: 13\r\n\r\n");
  EXPECT_EQ(got[0].body, R"({"token":"x"})");
}

TEST(ClientTest, RequestsCarryMethodPathBodyAndBearerPerOperation) {
  // "data" is null, so every decoder is skipped and each of the six calls succeeds.
  FixedGateway gw(R"({"code":0,"message":"","data":null})");
  const Client c = gw.client("sekret");
  const Context ctx;
  ASSERT_TRUE(c.Login(ctx, "ak_1").ok());
  // Here empty strings still appear in the body, whereas empty login fields are left out.
  ASSERT_TRUE(c.CreateSession(ctx, CreateSessionRequest{"", "", "127.0.0.1", 3000}).ok());
  ASSERT_TRUE(c.CloseSession(ctx, "s-1").ok());
  ASSERT_TRUE(c.Heartbeat(ctx, "s-2").ok());
  ASSERT_TRUE(c.GetRequest(ctx, "req-3").ok());
  // An empty debug token marshals to "{}".
  ASSERT_TRUE(c.LoginWithToken(ctx, "").ok());

  struct Want {
    std::string method, target, body;
    bool auth;
  };
  const Want want[] = {
      {"POST", "/api/cli/auth/login", R"({"api_key":"ak_1"})", false},
      {"POST", "/api/cli/sessions",
       R"({"project_id":"","name":"","local_host":"127.0.0.1","local_port":3000})", true},
      {"POST", "/api/cli/sessions/s-1/close", "", true},
      {"POST", "/api/cli/sessions/s-2/heartbeat", "", true},
      {"GET", "/api/cli/requests/req-3", "", true},
      {"POST", "/api/cli/auth/login", "{}", false},
  };
  auto got = gw.server.requests();
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].Header("Content-Type"), "application/json");
    EXPECT_EQ(got[i].Header("User-Agent"), "FernLoop-CLI/0.1.3");
    EXPECT_EQ(got[i].HasHeader("Authorization"), want[i].auth);
    if (want[i].auth) {
      EXPECT_EQ(got[i].Header("Authorization"), "Bearer sekret");
    }
    // POSTs without a body still send Content-Length, with the value 0. The GET sends no
    // Content-Length at all.
    if (want[i].method == "POST") {
      EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(want[i].body.size()));
    } else {
      EXPECT_FALSE(got[i].HasHeader("Content-Length"));
    }
  }
}

TEST(ClientTest, AuthorizationIsSentEvenWithEmptyToken) {
  FixedGateway gw(R"({"code":0})");
  // The header is present with nothing after "Bearer ".
  ASSERT_TRUE(gw.client("").Heartbeat(Context{}, "s").ok());
  auto got = gw.server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].raw_head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos)
      << got[0].raw_head;
}

TEST(ClientTest, CreateSessionAndGetRequestDecodeTheirRecords) {
  {
    FixedGateway gw(R"({"code":0,"data":{"session_id":"s1","ws_url":"wss://gw/ws",)"
                    R"("debug_url":"https://gw/d","expires_at":"2026-01-01T00:00:00Z"}})");
    auto r = gw.client().CreateSession(Context{}, CreateSessionRequest{"p", "n", "h", 1});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->session_id, "s1");
    EXPECT_EQ(r->ws_url, "wss://gw/ws");
    EXPECT_EQ(r->debug_url, "https://gw/d");
    EXPECT_EQ(r->expires_at, "2026-01-01T00:00:00Z");
  }
  {
    FixedGateway gw(R"({"code":0,"data":{"request_id":"r1","session_id":"s1","method":"PUT",)"
                    R"("path":"/hook?a=1","headers":{"X-A":"1","Content-Type":"text/plain"},)"
                    R"("body":"hi\n","status":502,"duration_ms":17,"error_code":"LOCAL_TIMEOUT",)"
                    R"("source":"webhook","created_at":"2026-07-11"}})");
    auto r = gw.client().GetRequest(Context{}, "r1");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->request_id, "r1");
    EXPECT_EQ(r->session_id, "s1");
    EXPECT_EQ(r->method, "PUT");
    EXPECT_EQ(r->path, "/hook?a=1");
    EXPECT_EQ(r->headers, (HeaderMap{{"Content-Type", "text/plain"}, {"X-A", "1"}}));
    EXPECT_EQ(r->body, "hi\n");
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->duration_ms, 17);
    EXPECT_EQ(r->error_code, "LOCAL_TIMEOUT");
    EXPECT_EQ(r->source, "webhook");
    EXPECT_EQ(r->created_at, "2026-07-11");
  }
}

TEST(ClientTest, SuccessWithoutUsableDataGivesEmptyRecords) {
  // "data" is absent in one body and null in the other. Both leave every record
  // default-constructed.
  for (const char* body : {R"({"code":0,"message":"ok"})", R"({"code":0,"data":null})"}) {
    SCOPED_TRACE(body);
    FixedGateway gw(body);
    auto login = gw.client().LoginWithToken(Context{}, "t");
    ASSERT_TRUE(login.ok()) << login.error().message();
    EXPECT_EQ(login->token, "");
    EXPECT_EQ(login->user.id, "");
    auto session = gw.client().CreateSession(Context{}, {});
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session->session_id, "");
    auto detail = gw.client().GetRequest(Context{}, "r");
    ASSERT_TRUE(detail.ok());
    EXPECT_EQ(detail->status, 0);
    EXPECT_TRUE(detail->headers.empty());
  }
}

TEST(ClientTest, HttpStatusIsNeverConsulted) {
  // The status is 500, yet the envelope's code 0 makes the call succeed.
  FixedGateway gw(R"({"code":0,"data":{"session_id":"s500"}})", 500);
  auto r = gw.client().CreateSession(Context{}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->session_id, "s500");
}

TEST(ClientTest, NonZeroCodeIsAnAPIErrorFoundThroughWrapping) {
  FixedGateway gw(
      R"({"code":4002,"message":"token expired","request_id":"x","data":{"session_id":"s"}})");
  auto r = gw.client().CreateSession(Context{}, {});
  ASSERT_FALSE(r.ok());
  // The message has the form "API error <code>: <message>". The data in the envelope is ignored.
  EXPECT_EQ(r.error().message(), "API error 4002: token expired");
  EXPECT_EQ(r.error().kind(), ErrorKind::kApi);
  EXPECT_EQ(r.error().code(), kCodeTokenInvalid);

  Error wrapped = Error::Wrap("create session: ", r.error());
  EXPECT_EQ(wrapped.message(), "create session: API error 4002: token expired");
  // Find follows the cause chain through the wrapper to the API error, keeping its raw code.
  const Error* api = wrapped.Find(ErrorKind::kApi);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code(), 4002);

  // A negative code is an error too. An empty message leaves the text ending in ": ".
  FixedGateway other(R"({"code":-7,"message":""})");
  Status st = other.client().Heartbeat(Context{}, "s");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "API error -7: ");
  EXPECT_EQ(st.error().code(), -7);
}

TEST(ClientTest, BodiesThatAreNotEnvelopesFailToParse) {
  // The bodies are HTML, an empty body, a code given as a string, an array, and an unterminated
  // object. The 502 status has no effect on any of them.
  const char* bodies[] = {
      "<html><body>502 Bad Gateway</body></html>",
      "",
      R"({"code":"0"})",
      R"([1,2])",
      R"({"code":0,"message":"x")",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    FixedGateway gw(body, 502);
    auto r = gw.client().LoginWithToken(Context{}, "t");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("parse response: ")) << r.error().message();
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

TEST(ClientTest, DataThatDoesNotFitFailsAsParseResponseData) {
  FixedGateway gw(R"({"code":0,"data":{"status":"200"}})");
  auto r = gw.client().GetRequest(Context{}, "r");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("parse response data: ")) << r.error().message();
  // Heartbeat has no result record: its data is not looked at.
  EXPECT_TRUE(gw.client().Heartbeat(Context{}, "s").ok());
}

TEST(ClientTest, BodyIsReadUpToTwoMebibytes) {
  // Equals the default ClientOptions::max_body.
  const size_t cap = 2097152;
  // A valid envelope of exactly the cap is read whole...
  std::string head = R"({"code":0,"message":")";
  // head is 21 bytes, so 21 + (cap − 23) + 2 = cap. The over body below is 21 + (cap − 22) + 2 =
  // cap + 1.
  std::string exact = head + std::string(cap - head.size() - 2, 'm') + "\"}";
  ASSERT_EQ(exact.size(), cap);
  FixedGateway fits(exact);
  EXPECT_TRUE(fits.client().Heartbeat(Context{}, "s").ok());

  // ...one byte more is cut before decoding.
  std::string over = head + std::string(cap - head.size() - 1, 'm') + "\"}";
  // Reading stops at cap, which drops the closing brace, so the envelope no longer parses.
  FixedGateway cut(over);
  Status st = cut.client().Heartbeat(Context{}, "s");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("parse response: ")) << st.error().message();
}

TEST(ClientTest, TransportFailuresAreRequestFailed) {
  {
    // Nothing listens on this port. The error text quotes the method as "Post" followed by the
    // URL.
    Client c("http://127.0.0.1:" + std::to_string(test::UnusedPort()), "t", NoProxy());
    auto r = c.LoginWithToken(Context{}, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("request failed: Post \"http://127.0.0.1:"))
        << r.error().message();
  }
  std::atomic<bool> release{false};
  // Never answers. Each handler waits up to 500 × 10 ms unless released.
  HttpServer silent([&](const test::HttpRequest&, HttpConn&) {
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
    return false;
  });
  {
    ClientOptions o = NoProxy();
    // The client-wide timeout fails the call, and the cause chain contains a timeout error.
    o.timeout = 200ms;
    Client c(silent.url(), "t", o);
    Status st = c.Heartbeat(Context{}, "s");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("request failed: ")) << st.error().message();
    EXPECT_NE(st.error().Find(ErrorKind::kTimeout), nullptr);
  }
  {
    Client c(silent.url(), "t", NoProxy());
    // Here the context deadline trips instead, producing a fixed message that includes the full
    // URL.
    Status st = c.CloseSession(Context::WithTimeout(200ms), "s");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "request failed: Post \"" + silent.url() +
                                        "/api/cli/sessions/s/close\": context deadline exceeded");
    EXPECT_NE(st.error().Find(ErrorKind::kTimeout), nullptr);
  }
  // Ends the handler waits so the silent server is not held by its sleeping handlers.
  release = true;
}

TEST(ClientTest, BaseURLIsUsedAsIs) {
  FixedGateway gw(R"({"code":0})");
  // A trailing slash on the base URL produces a doubled slash in the request target.
  Client c(gw.server.url() + "/", "", NoProxy());
  ASSERT_TRUE(c.LoginWithToken(Context{}, "x").ok());
  ASSERT_EQ(gw.server.requests().size(), 1u);
  EXPECT_EQ(gw.server.requests()[0].target, "//api/cli/auth/login");
}

TEST(ClientTest, SecretsWithLineBreaksAreRefusedAndNotEchoed) {
  FixedGateway gw(R"({"code":0})");
  Client c(gw.server.url(), "abc\r\nX-Injected: 1", NoProxy());
  Status st = c.Heartbeat(Context{}, "s");
  ASSERT_FALSE(st.ok());
  // The error names the header but not its value, so the token text does not appear in the
  // message.
  EXPECT_EQ(st.error().message(),
            "create request: net/http: invalid header field value for \"Authorization\"");
  EXPECT_TRUE(gw.server.requests().empty());

  // A session id with a line break cannot split the request line either.
  Client ok(gw.server.url(), "t", NoProxy());
  Status bad_id = ok.Heartbeat(Context{}, "s\r\nX: y");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_TRUE(bad_id.error().message().starts_with("create request: ")) << bad_id.error().message();
  EXPECT_TRUE(gw.server.requests().empty());
}

TEST(ClientTest, SafeForConcurrentCalls) {
  std::mutex mu;
  std::map<std::string, int> seen;
  // Handlers may run on several connections at once, so the per-target count is updated under the
  // mutex.
  HttpServer server([&](const test::HttpRequest& r, HttpConn& conn) {
    {
      std::lock_guard lock(mu);
      ++seen[r.target];
    }
    // Echo the session id back so each caller can check it got its own answer.
    std::string id = r.target.substr(std::string("/api/cli/requests/").size());
    // Answers with the last path segment as request_id, so each caller can confirm it got its own
    // answer.
    conn.Respond(200, R"({"code":0,"data":{"request_id":")" + id + R"("}})");
    return true;
  });
  const Client c(server.url(), "t", NoProxy());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // 8 threads × 25 calls give 200 distinct ids, which is why seen must hold 200 targets.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto r = c.GetRequest(Context::WithTimeout(10s), id);
        if (!r.ok() || r->request_id != id) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(seen.size(), 200u);
  // Connections are reused: far fewer than one per call.
  EXPECT_LE(server.connections_accepted(), 16);
}

}  // namespace
}  // namespace fl::api
