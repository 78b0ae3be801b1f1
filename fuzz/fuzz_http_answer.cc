// Arbitrary bytes as an endpoint's answer to the HTTP engine. A server on
// 127.0.0.1, on the engine's own loop, accepts each connection the engine
// opens, reads the request and writes the answer, then closes or resets the
// connection.
//
// The first byte chooses the transfer: bits 0-1 the method (GET, HEAD, POST,
// GET), bits 2-3 the body limit (0, 1, 16, 65536), bit 4 whether redirects
// are followed (through a proxy, the same server: a Location may name any
// host), bit 5 a reset instead of a close, bit 6 whether the engine is
// replaced after the transfer (the loop then runs what it left behind), bit 7
// whether the request asks for "Connection: close". The rest is what the
// server sends: one answer per connection, separated by "|c|" (the last one
// serves every further connection), each written in parts separated by "|w|"
// with the loop run in between, so that the engine reads them apart.
//
// Whatever comes, the transfer ends exactly once and long before its time
// limit, keeps at most the body limit, is cut only at that limit, says what
// failed, and leaves nothing running.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "http/engine.h"

namespace {

namespace asio = boost::asio;
namespace http = fl::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kNextConnection = "|c|";
constexpr std::string_view kNextWrite = "|w|";
constexpr size_t kBodyLimits[] = {0, 1, 16, 65536};
constexpr std::string_view kRequestBody = "fuzz=1";

// One input, decoded.
struct Case {
  std::string method;
  size_t max_body = 0;
  bool follow_redirects = false;
  bool reset = false;
  bool replace_engine = false;
  bool ask_close = false;
  // Per connection, the parts of its answer.
  std::vector<std::vector<std::string_view>> answers;
};

Case Decode(std::string_view in) {
  const auto flags = static_cast<uint8_t>(in.empty() ? 0 : in[0]);
  if (!in.empty()) in.remove_prefix(1);
  Case c;
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "GET"};
  c.method = kMethods[flags & 3];
  c.max_body = kBodyLimits[(flags >> 2) & 3];
  c.follow_redirects = flags & 0x10;
  c.reset = flags & 0x20;
  c.replace_engine = flags & 0x40;
  c.ask_close = flags & 0x80;
  std::vector<std::string_view> answers;
  fl::fuzz::Split(in, kNextConnection, answers);
  for (std::string_view answer : answers) {
    c.answers.emplace_back();
    fl::fuzz::Split(answer, kNextWrite, c.answers.back());
  }
  return c;
}

// The Content-Length of a request head as the engine writes it; 0 without.
size_t RequestBodySize(std::string_view head) {
  constexpr std::string_view kName = "\r\nContent-Length: ";
  const size_t at = head.find(kName);
  if (at == std::string_view::npos) return 0;
  size_t n = 0;
  for (size_t i = at + kName.size(); i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    n = n * 10 + static_cast<size_t>(head[i] - '0');
  }
  return n;
}

// Reads one request, head and body; false when the connection ended first.
asio::awaitable<bool> ReadRequest(tcp::socket& socket) {
  std::string got;
  size_t want = std::string::npos;
  char buffer[4096];
  for (;;) {
    if (want == std::string::npos) {
      if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
        want = end + 4 + RequestBodySize(std::string_view(got).substr(0, end + 2));
      }
    }
    if (got.size() >= want) co_return true;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) co_return false;
    got.append(buffer, n);
  }
}

// Serves the case's answers, one connection after the other, until `stop`
// is set (the acceptor is cancelled with it).
asio::awaitable<void> Serve(tcp::acceptor& acceptor, const Case& c, const bool& stop) {
  auto ex = co_await asio::this_coro::executor;
  for (size_t served = 0; !stop;) {
    auto [aec, socket] = co_await acceptor.async_accept(kAwait);
    if (aec) co_return;
    if (!co_await ReadRequest(socket)) continue;
    const auto& parts = c.answers[std::min(served++, c.answers.size() - 1)];
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        // The engine's read of what came so far runs before the next part.
        for (int k = 0; k < 3; ++k) co_await asio::post(ex, asio::use_awaitable);
      }
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(parts[i]), kAwait);
      if (wec) break;
    }
    boost::system::error_code ec;
    if (c.reset) socket.set_option(tcp::socket::linger(true, 0), ec);
    socket.close(ec);
  }
}

// What every input shares: the loop, the server's listening socket, the
// engine (its pool outlives each input, as in the program).
struct Bench {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::string origin = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::unique_ptr<http::Engine> engine = std::make_unique<http::Engine>(ioc);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bench bench;
  const Case c = Decode(fl::fuzz::AsText(data, size));

  http::TransferParams params;
  params.method = c.method;
  params.url = bench.origin + "/answer";
  if (c.method == "POST") params.body = kRequestBody;
  if (c.ask_close) params.headers.emplace_back("Connection", "close");
  if (c.follow_redirects) params.proxy = bench.origin;
  // Far above what an answer on this machine needs: reaching it is a hang.
  params.timeout = 2s;
  params.max_body = c.max_body;
  params.follow_redirects = c.follow_redirects;
  params.max_redirects = 3;

  bool stop = false;
  bool served = false;
  asio::co_spawn(bench.ioc, Serve(bench.acceptor, c, stop), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    served = true;
  });
  int calls = 0;
  http::TransferResult r;
  bench.engine->Start(std::move(params), [&](http::TransferResult got) {
    if (++calls == 1) r = std::move(got);
    stop = true;
    boost::system::error_code ec;
    bench.acceptor.cancel(ec);
  });
  bench.ioc.restart();
  while (!(calls > 0 && served) && bench.ioc.run_one() > 0) {
  }
  bench.ioc.poll();  // a second report would be queued by now

  FL_FUZZ_CHECK(calls > 0);  // the transfer never ended
  FL_FUZZ_CHECK(calls == 1, r.error);
  FL_FUZZ_CHECK(r.failure != http::Failure::kTimeout);  // a hang
  FL_FUZZ_CHECK(r.body.size() <= c.max_body, r.body);
  FL_FUZZ_CHECK(!r.truncated || r.body.size() == c.max_body, r.body);
  FL_FUZZ_CHECK(r.failure == http::Failure::kNone || !r.error.empty());
  FL_FUZZ_CHECK(r.failure != http::Failure::kNone || r.answered, r.reason, r.body);
  FL_FUZZ_CHECK(bench.engine->Running() == 0, r.error);

  if (c.replace_engine) {
    bench.engine = std::make_unique<http::Engine>(bench.ioc);
    bench.ioc.restart();
    bench.ioc.poll();
  }
  return 0;
}
