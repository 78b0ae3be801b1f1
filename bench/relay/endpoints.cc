/*
 * Provides the endpoints and helpers that the relay bench talks to. It finds a free loopback port,
 * keeps a raw keep-alive HTTP client for timing single round trips, and runs a paced direct
 * latency run on top of that client. It also launches nginx with a direct server block and a proxy
 * block in front of it, and runs a slow endpoint that answers each request after a fixed delay.
 * StartNginx probes readiness with RawClient, and PacedDirect measures with it. SlowEndpoint's
 * accept coroutine spawns one AnswerLate coroutine per connection, all on one io_context thread.
 * kBody and kAnswer are the request and response bodies shared by the client, the nginx config and
 * the slow endpoint.
 */
#include "endpoints.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace bench {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Answers the requests of one connection, each after `delay`. A free
// function: g++ 12 reports a false -Wmismatched-new-delete for this
// coroutine as a member.
asio::awaitable<void> AnswerLate(tcp::socket sock, std::chrono::milliseconds delay) {
  // buf keeps bytes read past the current request, so a second request that arrives in the same
  // read is answered on the next turn of the loop.
  std::string buf;
  const std::string answer = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                             "Content-Length: " + std::to_string(std::strlen(kAnswer)) +
                             "\r\n\r\n" + kAnswer;
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    size_t end;
    // Reads until the blank line that ends the headers; end is the offset of that "\r\n\r\n".
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), tok);
      if (ec) co_return;
      buf.append(chunk, n);
    }
    size_t len = 0;
    // Both spellings are 16 characters long, so the number starts right after either key. A match
    // past end belongs to a later request and is ignored. With no match the request is taken as
    // having no body, and a later match overrides an earlier one.
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      auto cl = buf.find(key);
      if (cl != std::string::npos && cl < end)
        len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    }
    // Headers ending at offset 120 with Content-Length 64 need 120 + 4 + 64 = 188 bytes before the
    // request is complete and erased.
    while (buf.size() < end + 4 + len) {
      char chunk[4096];
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), tok);
      if (ec) co_return;
      buf.append(chunk, n);
    }
    buf.erase(0, end + 4 + len);
    // One connection's requests are answered one after another, each after a full delay. Many
    // deliveries in flight at once therefore need many connections.
    asio::steady_timer t(sock.get_executor(), delay);
    co_await t.async_wait(tok);
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(answer), tok);
    if (ec) co_return;
  }
}

}  // namespace

// Binding port 0 makes the system pick a free loopback port. The acceptor closes on return,
// leaving the port unbound for the caller to give to another process.
int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One keep-alive connection with the request built once, so each round trip only writes and reads.
// A refused connect throws, which StartNginx relies on while probing.
RawClient::RawClient(int port) : sock_(io_) {
  sock_.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  sock_.set_option(tcp::no_delay(true));
  request_ =
      "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(std::strlen(kBody)) + "\r\n\r\n" + kBody;
}

// Times from the write until the whole response is in. It reads until the header end is seen, then
// until Content-Length more bytes have arrived; with no Content-Length the response is taken as
// ending at the headers.
double RawClient::RoundTripMs() {
  auto start = Clock::now();
  asio::write(sock_, asio::buffer(request_));
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t n = sock_.read_some(asio::buffer(chunk));
    buf.append(chunk, n);
    auto end = buf.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto cl = buf.find("Content-Length: ");
    size_t len = cl == std::string::npos ? 0 : std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
    if (buf.size() >= end + 4 + len) break;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Figures PacedDirect(int port, int rate, int count) {
  RawClient client(port);
  std::vector<double> lat;
  auto next = Clock::now();
  // A rate of 100 gives a 10 ms step. Send times follow a fixed schedule, so a slow round trip
  // makes the next sends go out without sleeping instead of shifting the schedule.
  const auto step = std::chrono::nanoseconds(1000000000LL / rate);
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += step;
    lat.push_back(client.RoundTripMs());
  }
  // The per-second figure is the requested rate, not a measured one; the percentiles come from the
  // round-trip times.
  return Figures{static_cast<double>(rate), Percentile(lat, 0.5), Percentile(lat, 0.99), true};
}

Child StartNginx(const std::string& nginx, const std::string& dir, int direct, int proxy) {
  fs::create_directories(dir + "/nginx/tmp");
  std::string conf = dir + "/nginx/nginx.conf";
  // Everything nginx writes (pid, logs, temp files) lives under the work directory, and "daemon
  // off" keeps nginx in the foreground as the tracked child.
  std::string p = dir + "/nginx";
  // The proxy block reaches the direct block through an upstream that keeps up to 256 idle
  // connections. HTTP/1.1 with an empty Connection header is what lets nginx reuse those upstream
  // connections.
  std::ofstream(conf) << "daemon off;\nworker_processes 1;\npid " << p << "/nginx.pid;\n"
                      << "error_log " << p << "/error.log warn;\n"
                      << "events { worker_connections 4096; }\n"
                      << "http {\n  access_log off;\n"
                      << "  client_body_temp_path " << p << "/tmp/body;\n"
                      << "  proxy_temp_path " << p << "/tmp/proxy;\n"
                      << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
                      << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
                      << "  scgi_temp_path " << p << "/tmp/scgi;\n"
                      << "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
                      << "  upstream origin { server 127.0.0.1:" << direct << "; keepalive 256; }\n"
                      << "  server {\n    listen 127.0.0.1:" << direct << ";\n"
                      << "    location / { default_type application/json; return 200 '" << kAnswer
                      << "'; }\n  }\n"
                      << "  server {\n    listen 127.0.0.1:" << proxy << ";\n"
                      << "    location / { proxy_pass http://origin; proxy_http_version 1.1;\n"
                      << "      proxy_set_header Connection \"\"; }\n  }\n}\n";
  Child c({nginx, "-p", p, "-c", conf, "-e", p + "/error.log"}, dir + "/nginx.out",
          {"PATH=/usr/sbin:/usr/bin:/bin"});
  // Makes up to 100 tries 50 ms apart, each needing a round trip through both ports. A refused
  // connection throws and is retried, unless nginx has already exited.
  for (int i = 0; i < 100; ++i) {
    try {
      RawClient probe(direct);
      probe.RoundTripMs();
      RawClient probe2(proxy);
      probe2.RoundTripMs();
      return c;
    } catch (const std::exception&) {
      if (!c.Running()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  Die("nginx did not start:\n" + ReadFile(dir + "/nginx.out") + ReadFile(p + "/error.log"));
}

SlowEndpoint::SlowEndpoint(std::chrono::milliseconds delay)
    : delay_(delay), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // A backlog of 4096 leaves room for all the slow phase's connections opened at once.
  acceptor_.listen(4096);
  asio::co_spawn(io_, Accept(), asio::detached);
  // One thread runs the accept loop and every connection coroutine. The delays are timers, so
  // connections waiting out their delay don't hold each other up.
  thread_ = std::thread([this] { io_.run(); });
}

// Stopping the context makes run return on the thread, which is then joined.
SlowEndpoint::~SlowEndpoint() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> SlowEndpoint::Accept() {
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, AnswerLate(std::move(sock), delay_), asio::detached);
  }
}

}  // namespace bench
