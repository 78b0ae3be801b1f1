#include "forward/transfer_pool.h"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "tests/support/http_server.h"

namespace fl::forward {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpRequest;
using test::HttpServer;

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// One GET through a borrowed slot; the transfer's result code.
CURLcode Get(TransferPool& pool, int port) {
  bool closed = false;
  auto lease = pool.Acquire(&closed);
  if (!lease) return CURLE_FAILED_INIT;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(lease->easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(lease->easy(), CURLOPT_WRITEFUNCTION, Discard);
  return lease->Perform(std::stop_token()).code;
}

// `n` GETs at once; returns when all have ended.
void ConcurrentGets(TransferPool& pool, int port, int n) {
  std::vector<std::jthread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&] { EXPECT_EQ(Get(pool, port), CURLE_OK); });
  }
}

TEST(TransferPoolTest, KeepsAtMostMaxIdleConnectionsAndReusesThem) {
  constexpr int kWave = 4;
  // Every answer waits until the whole wave has arrived, so the wave's
  // transfers are in flight together.
  std::barrier arrived(kWave);
  HttpServer server([&](const HttpRequest&, HttpConn& c) {
    arrived.arrive_and_wait();
    return c.Respond(200, "ok");
  });
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    TransferPool pool(2, 90s);
    ConcurrentGets(pool, server.port(), kWave);
    EXPECT_EQ(server.connections_accepted(), kWave);
    // Two connections stayed in the pool; the second wave opens two more.
    ConcurrentGets(pool, server.port(), kWave);
    EXPECT_EQ(server.connections_accepted(), kWave + 2);
  }
  curl_global_cleanup();
}

TEST(TransferPoolTest, IdleConnectionsPastTheirAgeAreNotReused) {
  HttpServer server([](const HttpRequest&, HttpConn& c) { return c.Respond(200, "ok"); });
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    TransferPool fresh(10, 90s);
    TransferPool aged(10, 0s);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Get(fresh, server.port()), CURLE_OK);
    EXPECT_EQ(server.connections_accepted(), 1);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(2ms);
      ASSERT_EQ(Get(aged, server.port()), CURLE_OK);
    }
    EXPECT_EQ(server.connections_accepted(), 4);
  }
  curl_global_cleanup();
}

TEST(TransferPoolTest, ClosedPoolLendsNothing) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    TransferPool pool(2, 90s);
    pool.Close();
    bool closed = false;
    EXPECT_FALSE(pool.Acquire(&closed).has_value());
    EXPECT_TRUE(closed);
  }
  curl_global_cleanup();
}

}  // namespace
}  // namespace fl::forward
