#include "http/engine.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "tests/support/http_server.h"

namespace fl::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpServer;

// Runs transfers on a loop of the test's own thread.
class EngineTest : public testing::Test {
 protected:
  TransferResult Run(TransferParams params) {
    std::optional<TransferResult> got;
    engine_->Start(std::move(params), [&](TransferResult r) { got = std::move(r); });
    ioc_.restart();
    while (!got && ioc_.run_one() > 0) {
    }
    return got.value_or(TransferResult{});
  }

  static TransferParams Get(const std::string& url) {
    TransferParams s;
    s.url = url;
    s.timeout = 10s;
    return s;
  }

  boost::asio::io_context ioc_;
  std::unique_ptr<Engine> engine_ = std::make_unique<Engine>(ioc_);
};

size_t OpenDescriptors() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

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

TEST_F(EngineTest, AStatusBelow100IsAFinalAnswer) {
  for (const char* status : {"000", "050", "099"}) {
    SCOPED_TRACE(status);
    HttpServer server([&](const test::HttpRequest&, HttpConn& c) {
      return c.Write(std::string("HTTP/1.1 ") + status + " Odd\r\nContent-Length: 2\r\n\r\nok");
    });
    TransferResult r = Run(Get(server.url()));
    EXPECT_EQ(r.failure, Failure::kNone) << r.error;
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, std::stoi(status));
    EXPECT_EQ(r.reason, "Odd");
    EXPECT_EQ(r.body, "ok");
  }
}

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

TEST_F(EngineTest, AnOversizedResponseHeaderSaysSo) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) {
    return c.Write("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'a') +
                   "\r\nContent-Length: 0\r\n\r\n");
  });
  TransferResult r = Run(Get(server.url()));
  EXPECT_EQ(r.failure, Failure::kOther);
  EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
}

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

TEST_F(EngineTest, NoDescriptorOutlivesTheEngine) {
  const size_t before = OpenDescriptors();
  {
    // The test server keeps its side of each connection until it is gone,
    // so it goes before the count.
    HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
    for (int i = 0; i < 20; ++i) {
      TransferParams s = Get(server.url());
      s.headers.emplace_back("Connection", "close");
      ASSERT_EQ(Run(std::move(s)).failure, Failure::kNone);
    }
    ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
    EXPECT_EQ(server.connections_accepted(), 21);
    engine_.reset();
    ioc_.restart();
    ioc_.run();
  }
  EXPECT_LE(OpenDescriptors(), before);
}

TEST_F(EngineTest, TheLoopRunsOnAfterAnEngineWithPooledConnectionsIsGone) {
  HttpServer server([](const test::HttpRequest&, HttpConn& c) { return c.Respond(200, "x"); });
  // The pooled connection has its age watched by a timer that the engine's
  // destructor cancels; the cancelled wait still completes on the loop.
  ASSERT_EQ(Run(Get(server.url())).failure, Failure::kNone);
  engine_.reset();
  ioc_.restart();
  ioc_.run();
  engine_ = std::make_unique<Engine>(ioc_);
  EXPECT_EQ(Run(Get(server.url())).failure, Failure::kNone);
}

TEST_F(EngineTest, CoroutinesAwaitTransfers) {
  HttpServer server(
      [](const test::HttpRequest& req, HttpConn& c) { return c.Respond(200, req.target); });
  std::vector<std::string> bodies;
  for (const char* path : {"/a", "/b", "/c"}) {
    boost::asio::co_spawn(
        ioc_,
        [&, url = server.url() + path]() -> boost::asio::awaitable<void> {
          TransferResult r = co_await engine_->Perform(Get(url), boost::asio::use_awaitable);
          bodies.push_back(r.body);
        },
        boost::asio::detached);
  }
  ioc_.run();
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
}  // namespace fl::http
