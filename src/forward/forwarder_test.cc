/*
 * Exercises the blocking forwarder against a local test server that records every request it gets,
 * checking which headers and body go out, how the answer is captured and cut, how redirects are
 * followed, and how timeouts, cancellation, resets and malformed input turn into failure texts.
 * Small helpers build deliveries and options with fixed ids that the assertions expect to see
 * echoed back. Latch and StallingServer let a handler stall until the test ends, so no server
 * thread outlives its test. The last two tests drive the coroutine Forwarder on an io_context
 * directly to check parallel forwards and engine shutdown.
 */
#include "forward/forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "forward/blocking_forwarder.h"
#include "tests/support/http_server.h"

namespace fl::forward {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpRequest;
using test::HttpServer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every delivery carries request id "req-1", which tests expect back in the request-id header; the
// endpoint URL stays empty, so the forwarder's own host and port are used unless a test sets it.
wire::RelayRequest Delivery(std::string method, std::string path, HeaderMap headers = {},
                            std::string body = "") {
  wire::RelayRequest d;
  d.request_id = "req-1";
  d.method = std::move(method);
  d.path = std::move(path);
  d.headers = std::move(headers);
  d.body = std::move(body);
  return d;
}

// Header order on the wire is not part of the contract, so both sides are sorted (by name, then
// value) before they are compared.
Pairs Sorted(Pairs p) {
  std::sort(p.begin(), p.end());
  return p;
}

// The failure as the console shows it; "" for an answer.
std::string Err(const ForwardResult& r) {
  // Returning "" on success lets ASSERT_EQ(Err(r), "") both check for an answer and print the
  // failure text when there is none.
  return r.failure ? r.failure->Text() : "";
}

// The Host header the forwarder must send, built from the server's real port; it wins over any
// Host in the delivery or in the extra headers.
std::string HostOf(const HttpServer& s) {
  return "127.0.0.1:" + std::to_string(s.port());
}

// Lets handlers stall until the test ends, so server threads never outlive it.
class Latch {
 public:
  void Open() {
    // The flag is set under the mutex before notifying, so a waiter that checks the predicate
    // cannot miss the opening.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened before `d` passed.
  bool Wait(std::chrono::milliseconds d) {
    // The predicate form ignores spurious wakeups, and a latch opened before Wait is called
    // returns true at once.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server whose handler may stall on `latch`; the latch opens first on
// destruction so the server's threads can end.
struct StallingServer {
  explicit StallingServer(HttpServer::Handler h) : server(std::move(h)) {}
  // The destructor body runs before members are destroyed, so the latch is open before the server
  // (declared after it, hence destroyed first) waits for its handler threads.
  ~StallingServer() { latch.Open(); }
  Latch latch;
  HttpServer server;
};

// The session id "sess-1" is what the tests expect in the session-id header.
Options Target(std::string host, int port, std::chrono::nanoseconds timeout) {
  Options o;
  o.host = std::move(host);
  o.port = port;
  o.timeout = timeout;
  o.session_id = "sess-1";
  return o;
}

class ForwarderTest : public testing::Test {
 protected:
  std::unique_ptr<BlockingForwarder> Make(int port, std::chrono::nanoseconds timeout = 10s,
                                          HeaderMap extra = {}, std::string prefix = "") {
    // A 10 s default limit keeps tests that are not about timing far from any timeout.
    Options o = Target("127.0.0.1", port, timeout);
    o.extra_headers = std::move(extra);
    o.path_prefix = std::move(prefix);
    return std::make_unique<BlockingForwarder>(std::move(o));
  }
  // Passed by tests that set no deadline or cancellation of their own.
  Context ctx_;
};

TEST_F(ForwarderTest, SendsExactlyTheDeliveryAndProgramHeaders) {
  // An empty method goes out as GET; Host, Content-Length and Connection from the delivery are
  // dropped; names are canonicalised (x-custom-thing becomes X-Custom-Thing); empty values
  // survive; the delivery's copies of the program's own headers are replaced, debug by "true" and
  // request id by the delivery's id.
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, "ok"); });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("", "/hook",
                                              {{"host", "evil.example"},
                                               {"Content-Length", "99"},
                                               {"CONNECTION", "close"},
                                               {"x-custom-thing", "v 1"},
                                               {"x-empty", ""},
                                               {"x-fernloop-debug", "false"},
                                               {"X-FERNLOOP-REQUEST-ID", "forged"}}));
  ASSERT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  // Exactly one request proves nothing was retried or split.
  ASSERT_EQ(server.requests().size(), 1u);
  const HttpRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/hook");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(Sorted(got.headers), Sorted({{"Host", HostOf(server)},
                                         {"User-Agent", "fernloop-cli/" FL_FORWARD_VERSION},
                                         {"X-Custom-Thing", "v 1"},
                                         {"X-Empty", ""},
                                         {"X-Fernloop-Debug", "true"},
                                         {"X-Fernloop-Request-Id", "req-1"},
                                         {"X-Fernloop-Session-Id", "sess-1"}}));
}

TEST_F(ForwarderTest, ExtraHeadersOverrideButHostAndLengthFollowTheRequest) {
  // Extra headers beat same-named delivery and program headers (debug "no", User-Agent "mine/1"),
  // but Host still names the server and Content-Length is recomputed from the body: {"a":1} is 7
  // bytes, not the extras' "1".
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(201, ""); });
  auto f = Make(server.port(), 10s,
                {{"x-fernloop-debug", "no"},
                 {"authorization", "Bearer t"},
                 {"Host", "other.example"},
                 {"content-length", "1"},
                 {"user-agent", "mine/1"}});
  ForwardResult r =
      f->Forward(ctx_, Delivery("POST", "/p", {{"content-type", "application/json"}}, "{\"a\":1}"));
  ASSERT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 201);
  const HttpRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(Sorted(got.headers), Sorted({{"Host", HostOf(server)},
                                         {"User-Agent", "mine/1"},
                                         {"Authorization", "Bearer t"},
                                         {"Content-Type", "application/json"},
                                         {"Content-Length", "7"},
                                         {"X-Fernloop-Debug", "no"},
                                         {"X-Fernloop-Request-Id", "req-1"},
                                         {"X-Fernloop-Session-Id", "sess-1"}}));
}

TEST_F(ForwarderTest, BodyAndLengthByMethod) {
  // GET and DELETE with no body send no Content-Length, POST and PUT send "0", and any non-empty
  // body sends its length, even on GET; an embedded NUL counts (3 bytes) and an unknown method
  // such as PROPFIND passes through.
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, ""); });
  auto f = Make(server.port());
  // 2,097,155 bytes, far past the 65,536-byte cap on response bodies, showing that the request
  // body is sent whole.
  const std::string big(2 * 1024 * 1024 + 3, 'b');
  struct Case {
    std::string method, body, want_method, want_length;
    bool has_length;
  };
  const std::vector<Case> cases = {
      {"GET", "", "GET", "", false},
      {"DELETE", "", "DELETE", "", false},
      {"POST", "", "POST", "0", true},
      {"PUT", "", "PUT", "0", true},
      {"GET", "q=1", "GET", "3", true},
      {"PATCH", std::string("a\0b", 3), "PATCH", "3", true},
      {"POST", big, "POST", std::to_string(big.size()), true},
      {"PROPFIND", "<x/>", "PROPFIND", "4", true},
  };
  for (const Case& c : cases) {
    ForwardResult r = f->Forward(ctx_, Delivery(c.method, "/m", {}, c.body));
    ASSERT_EQ(Err(r), "") << c.method;
    // back() because one server serves every case and keeps all requests in order.
    const HttpRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.want_method);
    EXPECT_EQ(got.body, c.body) << c.method;
    EXPECT_EQ(got.HasHeader("Content-Length"), c.has_length) << c.method;
    EXPECT_EQ(got.Header("Content-Length"), c.want_length) << c.method;
    // Nothing that a general-purpose client would add on its own.
    EXPECT_FALSE(got.HasHeader("Accept")) << c.method;
    EXPECT_FALSE(got.HasHeader("Content-Type")) << c.method;
    EXPECT_FALSE(got.HasHeader("Expect")) << c.method;
    EXPECT_FALSE(got.HasHeader("Accept-Encoding")) << c.method;
  }
}

TEST_F(ForwarderTest, DeliveryMayCarryAcceptAndExpect) {
  // Accept and Accept-Encoding are never added by the forwarder, yet pass through when the
  // delivery carries them.
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, ""); });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(
      ctx_, Delivery("POST", "/", {{"accept", "text/plain"}, {"accept-encoding", "gzip"}}, "x"));
  ASSERT_EQ(Err(r), "");
  const HttpRequest got = server.requests().at(0);
  EXPECT_EQ(got.Header("Accept"), "text/plain");
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
}

TEST_F(ForwarderTest, UsesTheEndpointURLWhenUsable) {
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, ""); });
  // The forwarder's own target is an unused port, so a successful answer proves the endpoint URL
  // was used; its upper-case scheme is accepted, its path is replaced by the delivery's, its query
  // kept and its fragment dropped.
  auto f = Make(test::UnusedPort());
  auto d = Delivery("GET", "/new/../x y");
  d.endpoint_url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/old?a=1#frag";
  ForwardResult r = f->Forward(ctx_, d);
  ASSERT_EQ(Err(r), "");
  // The path goes out as written, dot segments included.
  EXPECT_EQ(server.requests().at(0).target, "/new/../x%20y?a=1");
}

TEST_F(ForwarderTest, CapturesResponse) {
  // Only the first Set-Cookie is kept, lower-case names are canonicalised, the value loses
  // surrounding blanks, and the binary body is returned byte for byte, not decoded, despite
  // Content-Encoding.
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    return c.Write(
        "HTTP/1.1 500 Internal Server Error\r\n"
        "set-cookie: a=1\r\n"
        "Set-Cookie: b=2\r\n"
        "x-lower-case:   spaced value  \r\n"
        "Content-Encoding: gzip\r\n"
        "Content-Length: 4\r\n\r\n" +
        std::string("\x1f\x8b\x00\x01", 4));
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, std::string("\x1f\x8b\x00\x01", 4));
  EXPECT_EQ(r.headers, (HeaderMap{{"Set-Cookie", "a=1"},
                                  {"X-Lower-Case", "spaced value"},
                                  {"Content-Encoding", "gzip"},
                                  {"Content-Length", "4"}}));
}

TEST_F(ForwarderTest, InterimAnswersAndTrailersAreNotHeaders) {
  // The 103 answer is skipped, the chunked body is decoded to "abc", and the trailer after the
  // last chunk does not join the headers.
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    return c.Write(
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
        "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.headers, (HeaderMap{{"Transfer-Encoding", "chunked"}, {"X-A", "1"}}));
}

TEST_F(ForwarderTest, BodyIsCutAt65536Bytes) {
  struct Case {
    size_t sent;
    size_t kept;
  };
  // Sizes on both sides of the 65,536-byte cap, plus zero and 5 MiB; each case gets its own
  // server, whose handler captures that case's body by reference.
  for (const Case& c : std::vector<Case>{
           {0, 0}, {65535, 65535}, {65536, 65536}, {65537, 65536}, {5 * 1024 * 1024, 65536}}) {
    std::string body(c.sent, 'x');
    // A letter every 1000 bytes makes a misplaced cut visible: at i = 1000, 1000 % 26 = 12, so
    // byte 1000 is 'm'.
    for (size_t i = 0; i < body.size(); i += 1000) body[i] = static_cast<char>('a' + i % 26);
    HttpServer server([&](const HttpRequest&, HttpConn& conn) { return conn.Respond(200, body); });
    auto f = Make(server.port());
    ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
    ASSERT_EQ(Err(r), "") << c.sent;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body.substr(0, c.kept)) << c.sent;
  }
}

TEST_F(ForwarderTest, EndlessBodyEndsAtTheLimit) {
  // The handler writes 4096-byte chunks until Write fails, that is until the client closes.
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    const std::string chunk = "1000\r\n" + std::string(0x1000, 'z') + "\r\n";
    while (c.Write(chunk)) {
    }
    return false;
  });
  // 65,536 bytes are 16 chunks; a duration under the 5 s limit shows reading stopped at the cap
  // instead of running into the timeout.
  auto f = Make(server.port(), 5s);
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(r.body, std::string(65536, 'z'));
  EXPECT_LT(r.duration_ms, 5000);
}

TEST_F(ForwarderTest, ManyResponseHeaders) {
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // 10,000 distinct headers plus Content-Length give the 10,001 entries expected below.
    for (int i = 0; i < 10000; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
    return c.Write(head + "Content-Length: 2\r\n\r\nok");
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
  ASSERT_EQ(Err(r), "");
  EXPECT_EQ(r.headers.size(), 10001u);
  EXPECT_EQ(r.headers["X-H9999"], "v");
  EXPECT_EQ(r.body, "ok");
}

TEST_F(ForwarderTest, SeeOtherTurnsIntoGetWithoutBody) {
  // A 303 turns the POST into a GET with no body and no Content-Length, while other delivery
  // headers and the request id are carried to the next request.
  HttpServer server([](const HttpRequest& req, HttpConn& c) {
    if (req.target == "/start") return c.Respond(303, "", {{"Location", "/next?x=1"}}, "See Other");
    return c.Respond(200, "final");
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(
      ctx_, Delivery("POST", "/start", {{"content-type", "text/plain"}, {"x-a", "1"}}, "payload"));
  ASSERT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/next?x=1");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Length"));
  EXPECT_EQ(reqs[1].Header("X-A"), "1");
  EXPECT_EQ(reqs[1].Header("X-Fernloop-Request-Id"), "req-1");
}

// Each Location is resolved against the URL that answered it: dot segments
// removed, a blank in the query escaped as %20, and a fragment-only
// reference naming the same resource, query included.
TEST_F(ForwarderTest, RedirectLocationsResolveAgainstTheAnsweringUrl) {
  // Atomic because the handler runs on server threads; post-increment picks the 302, then the 307,
  // then 200 for every later request.
  std::atomic<int> answered{0};
  HttpServer server([&](const HttpRequest&, HttpConn& c) {
    switch (answered++) {
      case 0:
        return c.Respond(302, "", {{"Location", "next/./x/../page?q r"}}, "Found");
      case 1:
        return c.Respond(307, "", {{"Location", "#part"}}, "Temporary Redirect");
      default:
        return c.Respond(200, "done");
    }
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/dir/start"));
  ASSERT_EQ(Err(r), "");
  EXPECT_EQ(r.body, "done");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // "next/./x/../page" taken relative to /dir/start becomes /dir/next/./x/../page, which reduces
  // to /dir/next/page.
  EXPECT_EQ(reqs[1].target, "/dir/next/page?q%20r");
  EXPECT_EQ(reqs[2].target, "/dir/next/page?q%20r");
}

TEST_F(ForwarderTest, RedirectStatusesAndMethods) {
  struct Case {
    int status;
    std::string method, body, want_method, want_body;
  };
  // 301 and 302 turn POST and PUT into a bodiless GET, HEAD stays HEAD, and 307 and 308 keep both
  // method and body.
  for (const Case& c : std::vector<Case>{{301, "POST", "b", "GET", ""},
                                         {302, "PUT", "b", "GET", ""},
                                         {302, "HEAD", "", "HEAD", ""},
                                         {307, "POST", "keep", "POST", "keep"},
                                         {308, "DELETE", "keep", "DELETE", "keep"}}) {
    // A fresh server per case, so request and connection counts start from zero.
    HttpServer server([&](const HttpRequest& req, HttpConn& conn) {
      if (req.target == "/a") {
        return conn.Respond(c.status, "moved body", {{"Location", "/b"}}, "Moved");
      }
      return conn.Respond(200, "");
    });
    auto f = Make(server.port());
    ForwardResult r = f->Forward(ctx_, Delivery(c.method, "/a", {}, c.body));
    ASSERT_EQ(Err(r), "") << c.status;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u) << c.status;
    EXPECT_EQ(reqs[1].method, c.want_method) << c.status;
    EXPECT_EQ(reqs[1].body, c.want_body) << c.status;
    // The drained redirect body let the connection be reused.
    EXPECT_EQ(server.connections_accepted(), 1) << c.status;
  }
}

TEST_F(ForwarderTest, EndlessRedirectBodyIsNotRead) {
  // The 302 streams an endless chunked body; the redirect must be followed without reading it.
  HttpServer server([](const HttpRequest& req, HttpConn& c) {
    if (req.target == "/b") return c.Respond(200, "b");
    if (!c.Write("HTTP/1.1 302 Found\r\nLocation: /b\r\nTransfer-Encoding: chunked\r\n\r\n")) {
      return false;
    }
    const std::string chunk = "400\r\n" + std::string(0x400, 'r') + "\r\n";
    while (c.Write(chunk)) {
    }
    return false;
  });
  auto f = Make(server.port(), 5s);
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/a"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(r.body, "b");
  // Well under the 5 s limit, so the endless body never held the forward up.
  EXPECT_LT(r.duration_ms, 3000);
}

TEST_F(ForwarderTest, RedirectWithoutLocationIsTheAnswer) {
  // A redirect status with no Location is returned as the answer, body included.
  HttpServer server(
      [](const HttpRequest&, HttpConn& c) { return c.Respond(302, "x", {}, "Found"); });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.body, "x");
}

TEST_F(ForwarderTest, StopsAfterTenRedirects) {
  // Every request is redirected, so the forward gives up after 10 requests with a failure naming
  // the method and the last Location; status, headers and body stay empty even though 302 answers
  // arrived.
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    return c.Respond(302, "", {{"Location", "/loop"}}, "Found");
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("POST", "/start", {}, "b"));
  EXPECT_EQ(Err(r), "NETWORK_ERROR: Post \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(ForwarderTest, CredentialsDoNotFollowToAnotherHost) {
  // Declared before `first`, whose handler reads its port, so it is destroyed after it.
  HttpServer other([](const HttpRequest&, HttpConn& c) { return c.Respond(200, "other"); });
  HttpServer first([&](const HttpRequest& req, HttpConn& c) {
    if (req.target == "/same") {
      // Resolved against /same this gives /there%20now?q=1, the fragment dropped; the host is the
      // same, so credentials stay.
      return c.Respond(307, "", {{"Location", "there now?q=1#f"}}, "Temporary");
    }
    if (req.target == "/away") {
      return c.Respond(307, "",
                       {{"Location", "http://localhost:" + std::to_string(other.port()) + "/x"}},
                       "Temporary");
    }
    return c.Respond(200, "here");
  });
  auto f = Make(first.port());
  const HeaderMap creds = {{"authorization", "Bearer s"}, {"cookie", "c=1"}, {"x-keep", "k"}};
  ASSERT_EQ(Err(f->Forward(ctx_, Delivery("GET", "/same", creds))), "");
  EXPECT_EQ(first.requests().at(1).target, "/there%20now?q=1");
  EXPECT_EQ(first.requests().at(1).Header("Authorization"), "Bearer s");
  EXPECT_EQ(first.requests().at(1).Header("Cookie"), "c=1");

  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/away", creds));
  ASSERT_EQ(Err(r), "");
  EXPECT_EQ(r.body, "other");
  const HttpRequest got = other.requests().at(0);
  EXPECT_FALSE(got.HasHeader("Authorization"));
  EXPECT_FALSE(got.HasHeader("Cookie"));
  EXPECT_EQ(got.Header("X-Keep"), "k");
}

TEST_F(ForwarderTest, RefusedConnection) {
  // Nothing listens on the port, so the failure text is just the category, with status 0 and a
  // measured duration.
  auto f = Make(test::UnusedPort());
  ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
  EXPECT_EQ(Err(r), "CONNECTION_REFUSED");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_GE(r.duration_ms, 0);
  EXPECT_LT(r.duration_ms, 5000);
}

TEST_F(ForwarderTest, TimeoutsBeforeTheAnswer) {
  // The handler stalls up to 5 s on the latch, which the server's destructor opens when the test
  // ends.
  StallingServer slow([&](const HttpRequest&, HttpConn& c) {
    slow.latch.Wait(5s);
    return c.Respond(200, "late");
  });
  // The client's own limit.
  {
    auto f = Make(slow.server.port(), 200ms);
    ForwardResult r = f->Forward(ctx_, Delivery("GET", "/"));
    EXPECT_EQ(Err(r), "LOCAL_TIMEOUT");
    EXPECT_EQ(r.status, 0);
    EXPECT_GE(r.duration_ms, 200);
    EXPECT_LT(r.duration_ms, 3000);
  }
  // The caller's deadline, shorter than the client's limit.
  {
    auto f = Make(slow.server.port(), 10s);
    // The caller's 1 ms deadline is shorter than the 10 s limit and is the one that fires.
    ForwardResult r = f->Forward(Context::WithTimeout(1ms), Delivery("GET", "/"));
    EXPECT_EQ(Err(r), "LOCAL_TIMEOUT");
    EXPECT_LT(r.duration_ms, 3000);
  }
  // A deadline already gone sends nothing.
  {
    auto f = Make(slow.server.port(), 10s);
    // A Context is a deadline and a stop token; here the deadline is a second in the past.
    Context past{Clock::now() - 1s, {}};
    EXPECT_EQ(Err(f->Forward(past, Delivery("GET", "/"))), "LOCAL_TIMEOUT");
  }
}

TEST_F(ForwarderTest, CapAndNoLimit) {
  auto timeout = [](std::chrono::nanoseconds t, std::chrono::nanoseconds cap = kMaxTimeout) {
    // Reads the options the forwarder ended up with, after the constructor applied the cap.
    return BlockingForwarder(Target("h", 1, t), cap).forwarder().options().timeout;
  };
  // Limits above the cap (60 s here) are clamped, zero and negatives are kept as given, and a
  // smaller cap passed in, such as 1 s, clamps too.
  EXPECT_EQ(timeout(61s), 60s);
  EXPECT_EQ(timeout(60s), 60s);
  EXPECT_EQ(timeout(0s), 0s);
  EXPECT_EQ(timeout(-5s), -5s);
  EXPECT_EQ(timeout(5s, 1s), 1s);
  EXPECT_EQ(timeout(2h), 60s);

  // Zero and negative limits mean none: a slower answer still arrives.
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    std::this_thread::sleep_for(300ms);
    return c.Respond(200, "slow");
  });
  // Neither zero nor a negative limit cuts off an answer that takes 300 ms.
  for (auto limit : {0ns, -1ns}) {
    BlockingForwarder f(Target("127.0.0.1", server.port(), limit));
    ForwardResult r = f.Forward(ctx_, Delivery("GET", "/"));
    EXPECT_EQ(Err(r), "");
    EXPECT_EQ(r.body, "slow");
    EXPECT_GE(r.duration_ms, 300);
  }
}

TEST_F(ForwarderTest, BodyReadFailuresKeepWhatArrived) {
  // The headers promise 100 bytes but only 10 are sent; /reset then resets the connection after 50
  // ms, and any other path stalls until the 300 ms limit.
  StallingServer server([&](const HttpRequest& req, HttpConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A: 1\r\n\r\n0123456789");
    if (req.target == "/reset") {
      std::this_thread::sleep_for(50ms);
      c.Reset();
      return false;
    }
    server.latch.Wait(5s);
    return false;
  });
  for (const std::string path : {"/slow", "/reset"}) {
    auto f = Make(server.server.port(), 300ms);
    ForwardResult r = f->Forward(ctx_, Delivery("GET", path));
    // Both cases still count as an answer: status, headers and the 10 bytes that arrived, with no
    // failure.
    EXPECT_EQ(Err(r), "") << path;
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "0123456789") << path;
    EXPECT_EQ(r.headers["X-A"], "1") << path;
    EXPECT_LT(r.duration_ms, 3000) << path;
  }
}

TEST_F(ForwarderTest, ResetBeforeTheAnswerIsANetworkError) {
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    // Resetting before any status line turns into a network error naming the method and the full
    // URL.
    c.Reset();
    return false;
  });
  auto f = Make(server.port());
  ForwardResult r = f->Forward(ctx_, Delivery("PUT", "/r"));
  const std::string prefix =
      "NETWORK_ERROR: Put \"http://127.0.0.1:" + std::to_string(server.port()) + "/r\": ";
  // Only the prefix is fixed; the cause after it is only required to be non-empty.
  EXPECT_EQ(Err(r).substr(0, prefix.size()), prefix) << Err(r);
  EXPECT_GT(Err(r).size(), prefix.size());
  EXPECT_EQ(r.status, 0);
}

TEST_F(ForwarderTest, CancelledContext) {
  StallingServer server([&](const HttpRequest&, HttpConn& c) {
    server.latch.Wait(5s);
    return c.Respond(200, "");
  });
  auto f = Make(server.server.port());
  std::stop_source stop;
  // The jthread joins on destruction, so the canceller never outlives the stop source.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  // An empty method is reported as Get in the cancellation text.
  ForwardResult r = f->Forward(Context{std::nullopt, stop.get_token()}, Delivery("", "/c"));
  EXPECT_EQ(Err(r), "NETWORK_ERROR: Get \"http://127.0.0.1:" +
                        std::to_string(server.server.port()) + "/c\": context canceled");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.duration_ms, 50);  // the forward began a little after the canceller
  EXPECT_LT(r.duration_ms, 3000);
}

TEST_F(ForwarderTest, RefusesUnsafeHeadersBeforeSending) {
  // CR, LF or NUL in a value and a blank or colon in a name are refused before any connection is
  // made; the message uses the canonical name, such as "X-A".
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, ""); });
  const std::string url = "\"http://127.0.0.1:" + std::to_string(server.port()) + "/h\"";
  struct Case {
    HeaderMap delivery, extra;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"x-a", "v\r\nX-Injected: 1"}},
            {},
            "NETWORK_ERROR: Post " + url + ": net/http: invalid header field value for \"X-A\""},
           {{{"x-a", "v\nb"}},
            {},
            "NETWORK_ERROR: Post " + url + ": net/http: invalid header field value for \"X-A\""},
           {{{"x-a", std::string("v\0b", 3)}},
            {},
            "NETWORK_ERROR: Post " + url + ": net/http: invalid header field value for \"X-A\""},
           {{},
            {{"X-Extra", "a\rb"}},
            "NETWORK_ERROR: Post " + url +
                ": net/http: invalid header field value for \"X-Extra\""},
           {{{"bad name", "v"}},
            {},
            "NETWORK_ERROR: Post " + url + ": net/http: invalid header field name \"bad name\""},
           {{{"x:y", "v"}},
            {},
            "NETWORK_ERROR: Post " + url + ": net/http: invalid header field name \"x:y\""},
       }) {
    auto f = Make(server.port(), 10s, c.extra);
    ForwardResult r = f->Forward(ctx_, Delivery("POST", "/h", c.delivery, "body"));
    EXPECT_EQ(Err(r), c.want);
    EXPECT_EQ(r.status, 0);
  }
  // A session id from the gateway goes through the same test.
  Options forged = Target("127.0.0.1", server.port(), 10s);
  forged.session_id = "s\r\nX-Injected: 1";
  auto f = std::make_unique<BlockingForwarder>(forged);
  EXPECT_EQ(Err(f->Forward(ctx_, Delivery("POST", "/h", {}, "body"))),
            "NETWORK_ERROR: Post " + url +
                ": net/http: invalid header field value for \"X-Fernloop-Session-Id\"");
  // Counted after every case, so not one of the refused requests reached the server.
  EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_F(ForwarderTest, BuildErrors) {
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, ""); });
  auto f = Make(server.port());
  // A blank or CRLF in the method is a build error, and the message shows CR and LF as escapes.
  EXPECT_EQ(Err(f->Forward(ctx_, Delivery("GE T", "/"))),
            "BUILD_REQUEST_ERROR: net/http: invalid method \"GE T\"");
  EXPECT_EQ(Err(f->Forward(ctx_, Delivery("GET\r\n", "/"))),
            "BUILD_REQUEST_ERROR: net/http: invalid method \"GET\\r\\n\"");
  // A blank in the host makes the URL itself fail to parse, before any connection.
  BlockingForwarder bad_host(Target("bad host", 3000, 1s));
  ForwardResult r = bad_host.Forward(ctx_, Delivery("GET", "/x"));
  EXPECT_EQ(Err(r),
            "BUILD_REQUEST_ERROR: parse \"http://bad host:3000/x\": invalid character \" \" in "
            "host name");
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.duration_ms, 0);
  EXPECT_EQ(server.connections_accepted(), 0);
}

TEST_F(ForwarderTest, HeadDoesNotWaitForABody) {
  // The head promises 1234 bytes that never come; for HEAD the answer is complete without them.
  HttpServer server([](const HttpRequest&, HttpConn& c) {
    return c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
  });
  auto f = Make(server.port(), 5s);
  ForwardResult r = f->Forward(ctx_, Delivery("HEAD", "/"));
  EXPECT_EQ(Err(r), "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_LT(r.duration_ms, 3000);
  EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_F(ForwarderTest, ReusesTheConnection) {
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
  auto f = Make(server.port());
  // Three POSTs over one accepted connection show the connection is kept and reused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Err(f->Forward(ctx_, Delivery("POST", "/", {}, "b"))), "");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections_accepted(), 1);
}

TEST_F(ForwarderTest, ConcurrentForwardsRunInParallel) {
  constexpr auto kDelay = 500ms;
  HttpServer server([&](const HttpRequest&, HttpConn& c) {
    std::this_thread::sleep_for(kDelay);
    return c.Respond(200, "done");
  });
  // Everything runs on the single thread that calls ioc.run(), so completion handlers push into
  // results without a lock.
  boost::asio::io_context ioc;
  http::Engine engine(ioc);
  Forwarder f(engine, Target("127.0.0.1", server.port(), 10s));
  std::vector<wire::RelayRequest> deliveries;
  deliveries.reserve(50);
  // The deliveries live in a vector that outlives ioc.run(), so each stays valid for as long as
  // its forward runs.
  for (int i = 0; i < 50; ++i) deliveries.push_back(Delivery("GET", "/" + std::to_string(i)));
  std::vector<ForwardResult> results;
  const auto start = Clock::now();
  for (const auto& d : deliveries) {
    boost::asio::co_spawn(ioc, f.Forward(std::nullopt, d),
                          [&](std::exception_ptr e, ForwardResult r) {
                            ASSERT_FALSE(e);
                            results.push_back(std::move(r));
                          });
  }
  ioc.run();
  ASSERT_EQ(results.size(), 50u);
  for (const auto& got : results) {
    EXPECT_EQ(Err(got), "");
    EXPECT_EQ(got.body, "done");
  }
  // Serialised, fifty answers would take 25 s.
  EXPECT_LT(Clock::now() - start, 4 * kDelay);
  EXPECT_EQ(server.requests().size(), 50u);
}

TEST_F(ForwarderTest, ClosingTheEngineEndsForwardsInFlight) {
  // Close is posted onto the io_context thread, and the forward stalled in the handler must end
  // with "context canceled" well within 2 s.
  StallingServer server([&](const HttpRequest&, HttpConn& c) {
    server.latch.Wait(5s);
    return c.Respond(200, "");
  });
  boost::asio::io_context ioc;
  http::Engine engine(ioc);
  Forwarder f(engine, Target("127.0.0.1", server.server.port(), 10s));
  const wire::RelayRequest d = Delivery("GET", "/d");
  std::optional<ForwardResult> result;
  boost::asio::co_spawn(ioc, f.Forward(std::nullopt, d),
                        [&](std::exception_ptr, ForwardResult r) { result = std::move(r); });
  std::thread loop([&] { ioc.run(); });
  while (server.server.requests().empty()) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  boost::asio::post(ioc, [&] { engine.Close(); });
  loop.join();
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(result);
  const std::string url = "\"http://127.0.0.1:" + std::to_string(server.server.port()) + "/d\"";
  EXPECT_EQ(Err(*result), "NETWORK_ERROR: Get " + url + ": context canceled");
  // Later forwards fail at once.
  result.reset();
  boost::asio::co_spawn(ioc, f.Forward(std::nullopt, d),
                        [&](std::exception_ptr, ForwardResult r) { result = std::move(r); });
  // run() returned once it ran out of work, and restart() is needed before it will run again.
  ioc.restart();
  ioc.run();
  ASSERT_TRUE(result);
  EXPECT_EQ(Err(*result), "NETWORK_ERROR: Get " + url + ": context canceled");
}

}  // namespace
}  // namespace fl::forward
