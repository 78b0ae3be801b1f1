/*
 * Tests the Engine against a test HTTP server whose handlers run apart from the test thread, while
 * the test thread turns the engine's io_context itself. Most tests go through Run, which starts
 * one transfer and turns the loop only until its callback has filled the result. Others start
 * several transfers and run the loop until it runs out of work. The server's counts of accepted
 * connections and of connections the client closed show pooling, reuse and resending. Its list of
 * received requests shows what went out and how often.
 */
#include "http/engine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/fake_time.h"
#include "tests/support/http_server.h"
#include "tests/support/wait.h"

namespace fl::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpServer;

// Runs transfers on a loop of the test's own thread.
class EngineTest : public testing::Test {
 protected:
  // Because run_one stops once the callback has run, pool work such as idle timers can stay queued
  // for the next call. restart is needed because an earlier run may have left the context stopped.
  // If the loop runs dry before the callback runs, a default result (answered false) is returned.
  TransferResult Run(TransferParams params) {
    std::optional<TransferResult> got;
    engine_->Start(std::move(params), [&](TransferResult r) { got = std::move(r); });
    ioc_.restart();
    // run_one returns 0 once the context has no work left, which ends the wait without a result.
    while (!got && ioc_.run_one() > 0) {
    }
    return got.value_or(TransferResult{});
  }

  // The ten-second limit makes a hanging server fail the test instead of blocking it.
  static TransferParams Get(const std::string& url) {
    TransferParams s;
    s.url = url;
    s.timeout = 10s;
    return s;
  }

  // Runs the loop for `span` with no transfer running.
  void Idle(std::chrono::milliseconds span) {
    // The loop does not return before the timer has fired, so it turns for at least `span`. run
    // returns only once nothing is pending, which may be later than `span` if the engine still has
    // work.
    boost::asio::steady_timer keep(ioc_, span);
    keep.async_wait([](const boost::system::error_code&) {});
    ioc_.restart();
    ioc_.run();
  }

  boost::asio::io_context ioc_;
  // Declared after ioc_, so the engine is destroyed before the context it runs on.
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>(ioc_);
};

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory's own
// descriptor. Only differences between two counts are used, so that constant cancels out. Returns
// 0 where /proc is absent.
size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The 100 Continue block is skipped, and the continuation line "  two" is joined to "one" with one
// blank. The blanks around "b" are dropped, and the headers keep their received order.
TEST_F(EngineTest, ReadsTheFinalAnswerWithFoldedHeaders) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) {
    return c.Write(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 201 Made It\r\nX-A: one\r\n  two\r\nX-B:  b \r\nContent-Length: 2\r\n\r\nok");
  });
  TransferResult r = Run(Get(server.url() + "/x"));
  EXPECT_EQ(r.failure, Failure::kNone) << r.error;
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.reason, "Made It");
  EXPECT_EQ(r.headers, (HeaderList{{"X-A", "one two"}, {"X-B", "b"}, {"Content-Length", "2"}}));
  EXPECT_EQ(r.body, "ok");
}

// 100000 headers are refused before any connection is made (none accepted), while 10000 go out.
// The size check is GE because the engine adds Host itself.
TEST_F(EngineTest, HugeHeaderSetsFailAtOnceInsteadOfTakingQuadraticTime) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, ""); });
  TransferParams s = Get(server.url());
  for (int i = 0; i < 100000; ++i) s.headers.emplace_back("X-H" + std::to_string(i), "v");
  TransferResult r = Run(std::move(s));
  EXPECT_EQ(r.failure, Failure::kOther);
  EXPECT_TRUE(r.error.starts_with("request headers too large (")) << r.error;
  EXPECT_EQ(server.connections_accepted(), 0);

  // Ten thousand still fit and are all sent.
  TransferParams fits = Get(server.url());
  for (int i = 0; i < 10000; ++i) fits.headers.emplace_back("X-H" + std::to_string(i), "v");
  r = Run(std::move(fits));
  EXPECT_EQ(r.failure, Failure::kNone) << r.error;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_GE(server.requests()[0].headers.size(), 10000u);
}

// One header line of 200000 bytes is past the 100 KiB line limit named in the error text checked
// further down.
TEST_F(EngineTest, AnOversizedResponseHeaderSaysSo) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) {
    return c.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'a') +
                   "\r\nContent-Length: 0\r\n\r\n");
  });
  TransferResult r = Run(Get(server.url()));
  EXPECT_EQ(r.failure, Failure::kOther);
  EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
}

// What servers send that the engine must take in its stride.
TEST_F(EngineTest, AnswersThatAreOddOrBroken) {
  using Serve = std::function<bool(HttpConn&)>;
  // The explicit length of 11 keeps the embedded NUL bytes, which would otherwise end the string.
  // Splitting the literal keeps "\x01" from swallowing the following "b" as a third hex digit.
  const std::string ctl(
      "a\x01"
      "b\x7f c\rd\0e\0",
      11);
  // The defaults describe a plain 200 with an empty body and no failure, so each case sets only
  // what differs. With headers left empty, the headers are not compared.
  const struct Case {
    std::string name;
    Serve serve;
    std::string method = "GET";
    size_t max_body = 2 << 20;
    // Expected outcome.
    Failure failure = Failure::kNone;
    std::string error;
    bool answered = true;
    int status = 200;
    std::string body;
    bool truncated = false;
    std::optional<HeaderList> headers;
  } cases[] = {
      {.name = "malformed status line",
       .serve = [](HttpConn& c) { return c.Write("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"); },
       .failure = Failure::kOther,
       .error = "malformed HTTP response: bad status",
       .answered = false,
       .status = 0},
      {.name = "endless header block",
       .serve =
           [](HttpConn& c) {
             // Per the test comment at the endless-header-block case, a handler returning false
             // ends the connection.
             if (!c.Write("HTTP/1.1 200 OK\r\n")) return false;
             // Each line is 102 bytes, so 640000 of them come to about 65 MB, far past the 1024
             // KiB cap on a header block.
             const std::string line = "X-Filler: " + std::string(90, 'f') + "\r\n";
             // Bounded, far past the limit: a client that kept reading would
             // see the end of the stream instead.
             for (int i = 0; i < 640000 && c.Write(line); ++i) {
             }
             return false;
           },
       .failure = Failure::kOther,
       .error = "response headers too large (at most 100 KiB a line and 1024 KiB in all)",
       .answered = false,
       .status = 0},
      {.name = "bad chunk size",
       .serve =
           [](HttpConn& c) {
             // "zz" is not a hex chunk size. The "ok" of the first chunk is still reported, with
             // the answer.
             c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\nzz\r\nmore");
             return false;
           },
       .failure = Failure::kOther,
       .error = "read: bad chunk",
       .body = "ok"},
      {.name = "closed mid-body",
       .serve =
           [](HttpConn& c) {
             // Content-Length promises 100 bytes but only 9 arrive. The partial body is kept, and
             // the failure is reported with it.
             c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
             return false;
           },
       .failure = Failure::kOther,
       .error = "unexpected EOF",
       .body = "only this"},
      {.name = "reset before any answer",
       .serve =
           [](HttpConn& c) {
             c.Reset();
             return false;
           },
       .failure = Failure::kOther,
       .error = "read: connection reset by peer",
       .answered = false,
       .status = 0},
      {.name = "closed before any answer",
       .serve = [](HttpConn&) { return false; },
       .failure = Failure::kOther,
       .error = "empty reply from server",
       .answered = false,
       .status = 0},
      {.name = "a hundred thousand header lines",
       .serve =
           [](HttpConn& c) {
             // 100000 lines of 6 bytes make about 600000 bytes, under the 1024 KiB cap. The number
             // of lines alone is therefore not limited.
             std::string head = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 100000; ++i) head += "a: b\r\n";
             return c.Write(head + "Content-Length: 2\r\n\r\nok");
           },
       .body = "ok"},
      {.name = "bare LF line ends and control bytes in values",
       .serve =
           [&](HttpConn& c) {
             // Bare LF line ends are accepted. CR, NUL, DEL and bytes of 0x80 and above inside
             // values come back unchanged.
             return c.Write("HTTP/1.1 200 Fine\nX-Ctl: " + ctl + "\r\nX-High: \xff\xfe\x80\n" +
                            "Content-Length: 2\n\nok");
           },
       .body = "ok",
       .headers = HeaderList{{"X-Ctl", ctl}, {"X-High", "\xff\xfe\x80"}, {"Content-Length", "2"}}},
      {.name = "body over the cap",
       .serve = [](HttpConn& c) { return c.Respond(200, std::string(10000, 'z')); },
       .max_body = 4096,
       .body = std::string(4096, 'z'),
       .truncated = true},
      {.name = "chunked body over the cap",
       .serve =
           [](HttpConn& c) {
             // "a" is hex for 10, so the body is two 10-byte chunks. With max_body 15 the body is
             // cut after "012345678901234".
             return c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            std::string("a\r\n0123456789\r\n") + "a\r\n0123456789\r\n0\r\n\r\n");
           },
       .max_body = 15,
       .body = "012345678901234",
       .truncated = true},
      {.name = "HEAD",
       .serve =
           [](HttpConn& c) { return c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"); },
       .method = "HEAD",
       .headers = HeaderList{{"Content-Length", "1234"}}},
      {.name = "interim answers before the answer",
       .serve =
           [](HttpConn& c) {
             return c.Write(
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                 "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
           },
       .body = "ok",
       .headers = HeaderList{{"Content-Length", "2"}}},
      {.name = "a status below 100, a final answer",
       .serve =
           [](HttpConn& c) { return c.Write("HTTP/1.1 050 Odd\r\nContent-Length: 2\r\n\r\nok"); },
       .status = 50,
       .body = "ok"},
      {.name = "redirect with an empty Location",
       .serve =
           [](HttpConn& c) {
             // follow_redirects is on below, yet a 302 with an empty Location is neither followed
             // nor flagged as a redirect. Its body is reported as the final answer.
             return c.Write("HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: 4\r\n\r\nbody");
           },
       .status = 302,
       .body = "body"},
  };
  // Each case gets a fresh server, so the request and connection counts start at zero. Redirects
  // are followed so that any follow would show up as a second request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server([&](const test::HttpRequest& req, HttpConn& conn) {
      return req.target == "/again" ? conn.Respond(200, "again") : c.serve(conn);
    });
    TransferParams p = Get(server.url() + "/odd");
    p.method = c.method;
    p.max_body = c.max_body;
    p.follow_redirects = true;
    const TransferResult r = Run(p);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.answered, c.answered);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_FALSE(r.redirect);
    if (c.headers) {
      EXPECT_EQ(r.headers, *c.headers);
    }
    // Nothing was sent twice, and nothing followed the redirect.
    EXPECT_EQ(server.requests().size(), 1u);
    // The reuse check runs only for complete, uncut answers. An accepted count of 1 proves that
    // /again went over the same connection.
    if (c.answered && c.failure == Failure::kNone && !c.truncated) {
      // The connection is whole again: the next transfer reuses it.
      EXPECT_EQ(Run(Get(server.url() + "/again")).body, "again");
      EXPECT_EQ(server.connections_accepted(), 1);
    }
  }
}

// At one byte every 20 ms, the 100000-odd header bytes would take over half an hour, and the
// header block never ends. Only the 1500 ms limit can end the slow transfer, while the quick one
// finishes on its own connection.
TEST_F(EngineTest, AHeaderBlockThatTricklesInEndsAtTheTimeLimitAlone) {
  std::atomic<bool> stop{false};
  HttpServer server([&](const test::HttpRequest& req, HttpConn& c) {
    if (req.target != "/trickle") return c.Respond(200, "quick");
    const std::string head = "HTTP/1.1 200 OK\r\n" + std::string(100000, 'X');
    for (size_t i = 0; i < head.size() && !stop; ++i) {
      if (!c.Write(head.substr(i, 1))) break;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  });
  std::optional<TransferResult> slow, quick;
  TransferParams trickle = Get(server.url() + "/trickle");
  trickle.timeout = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  engine_->Start(trickle, [&](TransferResult r) { slow = std::move(r); });
  // Others run alongside, before and after the slow one ends.
  engine_->Start(Get(server.url() + "/quick"), [&](TransferResult r) { quick = std::move(r); });
  // run returns once both transfers have ended and nothing else is pending.
  ioc_.run();
  // Lets the server's trickling loop end rather than keep writing to a dead connection.
  stop = true;
  ASSERT_TRUE(slow && quick);
  EXPECT_EQ(slow->failure, Failure::kTimeout);
  EXPECT_FALSE(slow->answered);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(quick->failure, Failure::kNone) << quick->error;
  EXPECT_EQ(quick->body, "quick");
  // A later transfer still works after the timeout.
  EXPECT_EQ(Run(Get(server.url() + "/after")).body, "quick");
}

// The server answers 413 from the request's header block alone. It then either resets at once, or
// first shuts its write side and waits without reading. The 16 MiB upload cannot all be written,
// and the engine must report the 413 rather than the write failure.
TEST_F(EngineTest, AnAnswerBeforeTheBodyIsReportedNotTheFailedWrite) {
  // Servers that refuse an upload from its header block alone.
  for (const bool holds : {false, true}) {
    SCOPED_TRACE(holds ? "holds the connection without reading" : "closes the connection");
    std::atomic<bool> done{false};
    HttpServer server([&](const test::HttpRequest&, HttpConn& c) {
      c.Respond(413, "too big", {{"Connection", "close"}}, "Payload Too Large");
      if (holds) {
        ::shutdown(c.fd(), SHUT_WR);
        // Holds the connection until Run has returned, so the engine meets a peer that has stopped
        // reading but is still connected.
        test::WaitUntil([&] { return done.load(); }, 30s);
      }
      c.Reset();
      return false;
    });
    server.AnswerBeforeBody(true);
    // 16 << 20 is 16 MiB.
    const std::string body(16 << 20, 'b');
    TransferParams p = Get(server.url() + "/upload");
    p.method = "POST";
    p.body = body;
    const TransferResult r = Run(p);
    done = true;
    EXPECT_EQ(r.failure, Failure::kNone) << r.error;
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "too big");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Both transfers ask for /slow, which the server delays by 300 ms. Cancel runs before the loop
// turns, so the cancelled callback comes first in `done`. The other transfer still completes.
TEST_F(EngineTest, CancelEndsOneTransferOnly) {
  HttpServer server([](const test::HttpRequest& req, HttpConn& c) {
    if (req.target == "/slow") std::this_thread::sleep_for(300ms);
    return c.Respond(200, req.target);
  });
  std::vector<TransferResult> done;
  const Engine::Id slow =
      engine_->Start(Get(server.url() + "/slow"), [&](TransferResult r) { done.push_back(r); });
  engine_->Start(Get(server.url() + "/slow"), [&](TransferResult r) { done.push_back(r); });
  engine_->Cancel(slow);
  ioc_.run();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].failure, Failure::kCancelled);
  EXPECT_EQ(done[1].failure, Failure::kNone);
  EXPECT_EQ(done[1].body, "/slow");
  EXPECT_EQ(engine_->Running(), 0u);
}

// With each answer delayed by 100 ms, the four transfers overlap and open four connections. With
// an idle limit of 2, two stay pooled and serve the next two transfers, so the accepted count
// stays at 4.
TEST_F(EngineTest, KeepsAtMostTheIdleLimitOfConnections) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) {
    std::this_thread::sleep_for(100ms);
    return c.Respond(200, "x");
  });
  engine_ = std::make_unique<Engine>(ioc_, EngineLimits{2, 90s});
  int finished = 0;
  for (int i = 0; i < 4; ++i) {
    engine_->Start(Get(server.url()), [&](TransferResult r) {
      EXPECT_EQ(r.failure, Failure::kNone);
      ++finished;
    });
  }
  ioc_.run();
  ASSERT_EQ(finished, 4);
  EXPECT_EQ(server.connections_accepted(), 4);
  // Two connections stayed in the pool and serve the next two transfers.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Run(Get(server.url())).failure, Failure::kNone);
  EXPECT_EQ(server.connections_accepted(), 4);
}

TEST_F(EngineTest, AnIdleConnectionIsClosedOnceItIsOlderThanTheIdleAge) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
  engine_ = std::make_unique<Engine>(ioc_, EngineLimits{100, 1s});
  ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
  ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
  EXPECT_EQ(server.connections_accepted(), 1);

  // A loop that keeps turning closes it on its own.
  Idle(2500ms);
  EXPECT_TRUE(test::WaitUntil([&] { return server.connections_closed_by_client() == 1; }, 10s));
  ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
  EXPECT_EQ(server.connections_accepted(), 2);
}

// A loop that stood still while a pooled connection aged past the idle age
// (one request now and then) does not hand it out: its age is measured on
// the engine's clock when it is taken. The age counts from the end of its
// last answer, and one exactly as old as the limit is too old.
TEST_F(EngineTest, AConnectionThatAgedWhileTheLoopStoodStillIsNotHandedOut) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
  test::FakeTime time;
  engine_ = std::make_unique<Engine>(ioc_, EngineLimits{}, time);
  struct Step {
    std::chrono::seconds idle;  // before the request
    int accepted;               // connections the server accepted by then
  };
  // Worked steps: 89 s idle is under the 90 s default, so the connection is reused. A second 89 s
  // counts again from the last answer, so it is reused again. Exactly 90 s is too old, giving
  // connection 2. 0 s reuses it, and 91 s gives connection 3. Two aged connections end up closed.
  const std::vector<Step> steps = {{0s, 1}, {89s, 1}, {89s, 1}, {90s, 2}, {0s, 2}, {91s, 3}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.idle.count());
    // FakeTime moves without the loop turning, so no timer can close the connection. Only the age
    // check at the moment it is taken can refuse it.
    time.Advance(step.idle);
    ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
    EXPECT_EQ(server.connections_accepted(), step.accepted);
  }
  EXPECT_TRUE(test::WaitUntil([&] { return server.connections_closed_by_client() == 2; }, 10s));
}

TEST_F(EngineTest, AConnectionTheServerClosedWhileIdleIsNotUsed) {
  std::atomic<int> closed{0};
  // After /then-close the server shuts both directions without a Connection: close header. The
  // pooled connection looks alive until it is read.
  HttpServer server([&](const test::HttpRequest& req, HttpConn& c) {
    c.Respond(200, req.method + " " + req.body);
    if (req.target != "/then-close") return true;
    // Closed right after the answer, without saying so.
    ::shutdown(c.fd(), SHUT_RDWR);
    ++closed;
    return false;
  });
  int connections = 0, closes = 0;
  for (const std::string method : {"GET", "POST"}) {
    for (const bool at_once : {false, true}) {
      SCOPED_TRACE(method + (at_once ? " from the answer's callback" : " later"));
      engine_ = std::make_unique<Engine>(ioc_);
      TransferParams next = Get(server.url() + "/next");
      next.method = method;
      if (method == "POST") next.body = "payload";
      std::optional<TransferResult> got;
      engine_->Start(Get(server.url() + "/then-close"), [&](TransferResult first) {
        ASSERT_EQ(first.failure, Failure::kNone);
        // Waits in the callback until the server has closed, so that in the at_once case the next
        // request starts before the loop has seen the close.
        ASSERT_TRUE(test::WaitUntil([&] { return closed == closes + 1; }, 10s));
        // Before the loop has looked at the pooled connection again.
        if (at_once) engine_->Start(next, [&](TransferResult r) { got = std::move(r); });
      });
      ioc_.restart();
      ioc_.run();
      ++closes;
      ++connections;
      if (!at_once) got = Run(next);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->failure, Failure::kNone) << got->error;
      // The server echoes method and body, so "POST payload" proves the body went out on the new
      // connection.
      EXPECT_EQ(got->body, method == "POST" ? "POST payload" : "GET ");
      ++connections;
      EXPECT_EQ(server.connections_accepted(), connections);
    }
    // Each request went out once, on a new connection.
    int sent = 0;
    // Two variants per method, so each method's /next must have been received exactly twice.
    for (const auto& got : server.requests()) sent += got.target == "/next" && got.method == method;
    EXPECT_EQ(sent, 2);
  }
}

TEST_F(EngineTest, OnlyIdempotentRequestsAreSentAgainWhenAReusedConnectionDropsThem) {
  // The second request on any connection is read, then the connection is
  // closed without an answer.
  std::mutex mu;
  std::map<int, int> seen;
  HttpServer server([&](const test::HttpRequest& req, HttpConn& c) {
    std::lock_guard lock(mu);
    // Counts requests per connection. A second request on the same connection gets no answer, and
    // returning false ends the connection.
    if (++seen[req.connection_id] > 1) return false;
    return c.Respond(200, "answered " + req.method);
  });
  const struct {
    std::string method;
    bool sent_again;
  } cases[] = {{"GET", true}, {"DELETE", true}, {"POST", false}, {"PATCH", false}};
  int connections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each case uses a fresh engine, so the request goes over the connection that /warm left
    // pooled.
    engine_ = std::make_unique<Engine>(ioc_);
    ASSERT_EQ(Run(Get(server.url() + "/warm")).failure, Failure::kNone);
    TransferParams p = Get(server.url() + "/" + c.method);
    p.method = c.method;
    if (c.method == "POST" || c.method == "PATCH") p.body = std::string_view("once");
    const TransferResult r = Run(p);
    // An idempotent request is resent on a new connection (warm plus resend, two connections).
    // POST and PATCH are not resent (only the warm one). Over the four cases that adds 2, 2, 1 and
    // 1.
    connections += c.sent_again ? 2 : 1;
    EXPECT_EQ(server.connections_accepted(), connections);
    int sent = 0;
    for (const auto& got : server.requests()) sent += got.target == "/" + c.method;
    if (c.sent_again) {
      EXPECT_EQ(r.failure, Failure::kNone) << r.error;
      EXPECT_EQ(r.body, "answered " + c.method);
      EXPECT_EQ(sent, 2);
    } else {
      EXPECT_EQ(r.failure, Failure::kOther);
      EXPECT_EQ(r.error, "empty reply from server");
      EXPECT_FALSE(r.answered);
      EXPECT_EQ(sent, 1);
    }
  }
}

TEST_F(EngineTest, PoolsAtMostAHundredConnectionsAndLetsTheLoopReturn) {
  // Each answer waits long enough for every transfer to have its own
  // connection.
  HttpServer server([](const test::HttpRequest&, HttpConn& c) {
    // The 300 ms delay keeps every transfer of a batch in flight together, so each needs its own
    // connection.
    std::this_thread::sleep_for(300ms);
    return c.Respond(200, "x");
  });
  auto batch = [&](int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      engine_->Start(Get(server.url()), [&](TransferResult r) {
        EXPECT_EQ(r.failure, Failure::kNone) << r.error;
        ok += r.failure == Failure::kNone;
      });
    }
    ioc_.restart();
    // run_for returns at its deadline without stopping the context. stopped() therefore shows that
    // the loop ran out of work, and that pooled connections do not hold it.
    ioc_.run_for(60s);
    // The loop ran out of work with connections in the pool.
    EXPECT_TRUE(ioc_.stopped());
    return ok;
  };
  // Of 120 connections, the default limit keeps 100 and closes 20.
  ASSERT_EQ(batch(120), 120);
  EXPECT_EQ(server.connections_accepted(), 120);
  EXPECT_TRUE(test::WaitUntil([&] { return server.connections_closed_by_client() >= 20; }, 10s));
  // The hundred that stayed serve the next hundred transfers.
  ASSERT_EQ(batch(100), 100);
  EXPECT_EQ(server.connections_accepted(), 120);
  EXPECT_EQ(server.connections_closed_by_client(), 20);
}

TEST_F(EngineTest, NoDescriptorOutlivesTheEngine) {
  const size_t before = OpenDescriptors();
  {
    // The test server keeps its side of each connection until it is gone,
    // so it goes before the count.
    HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
    for (int i = 0; i < 20; ++i) {
      TransferParams s = Get(server.url());
      // Connection: close makes each of these 20 use a fresh connection (21 accepted in all), and
      // the last transfer's connection stays pooled.
      s.headers.emplace_back("Connection", "close");
      ASSERT_EQ(Run(std::move(s)).failure, Failure::kNone);
    }
    ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
    EXPECT_EQ(server.connections_accepted(), 21);
    // Destroying the engine and then running the loop lets any close it left queued run before the
    // count.
    engine_.reset();
    ioc_.restart();
    ioc_.run();
  }
  // LE rather than EQ, since the count may only drop.
  EXPECT_LE(OpenDescriptors(), before);
}

TEST_F(EngineTest, TheLoopRunsOnSafelyAfterTheEngineWithPooledConnectionsIsGone) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
  ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
  // The engine goes away with one connection still pooled. Idle then runs whatever the pool left
  // queued, and the test expects that connection to end up closed.
  engine_.reset();
  // The loop goes on with other work: what the pool left waiting runs then.
  Idle(200ms);
  EXPECT_TRUE(test::WaitUntil([&] { return server.connections_closed_by_client() == 1; }, 10s));
}

TEST_F(EngineTest, CoroutinesAwaitTransfers) {
  HttpServer server(
      [](const test::HttpRequest& req, HttpConn& c) { return c.Respond(200, req.target); });
  std::vector<std::string> bodies;
  for (const char* path : {"/a", "/b", "/c"}) {
    boost::asio::co_spawn(
        ioc_,
        [&, url = server.url() + path]() -> boost::asio::awaitable<void> {
          // The three coroutines await their transfers at the same time, so completions can arrive
          // in any order.
          TransferResult r = co_await engine_->Perform(Get(url), boost::asio::use_awaitable);
          bodies.push_back(r.body);
        },
        boost::asio::detached);
  }
  ioc_.run();
  // Sorted because completion order is not fixed. Each body is the echoed target.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
}  // namespace fl::http
