// The relay test's own gateway (a small Beast WebSocket server that
// misbehaves on demand), a connection driven from the test's thread, and a
// recorder of what a connection reports.
#pragma once

#include "relay/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/process.h"

namespace fl::relay::testing_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using wire::Message;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Sanitizer builds run large transfers many times slower; limits of the
// tests that move tens of megabytes scale with this.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 20;
#else
constexpr int kSlow = 1;
#endif

// Polls `pred` until it holds or `timeout` passes.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A small relay gateway on 127.0.0.1: records handshakes, data messages,
// pings and close codes, and misbehaves on demand.
class TestGateway {
 public:
  struct Handshake {
    std::string target;
    std::multimap<std::string, std::string> headers;  // lower-case names
  };
  struct Received {
    int connection;
    std::string data;
  };

  TestGateway() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestGateway() {
    asio::post(io_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      stopping_ = true;
      for (auto& [id, c] : conns_) {
        beast::get_lowest_layer(c->ws).socket().close(ec);
        c->wake.cancel();
      }
    });
    thread_.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& path = "/relay/s1") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The next `n` handshakes are answered 403 (-1: all until changed).
  void RefuseHandshakes(int n) {
    std::lock_guard l(mu_);
    refuse_ = n;
  }
  // The next `n` connections never read, so they answer no ping.
  void SilentConnections(int n) {
    std::lock_guard l(mu_);
    silent_ = n;
  }
  // Sends one data message on the newest connection.
  void Send(std::string data, bool binary = false) {
    asio::post(io_, [this, data = std::move(data), binary]() mutable {
      if (auto c = Newest()) {
        c->out.emplace_back(std::move(data), binary);
        c->wake.cancel();
      }
    });
  }
  // Closes the newest connection with a close frame.
  void CloseWith(uint16_t code, std::string reason = {}) {
    asio::post(io_, [this, code, reason = std::move(reason)] {
      if (auto c = Newest()) {
        asio::co_spawn(
            io_,
            [c, code, reason]() -> asio::awaitable<void> {
              co_await c->ws.async_close(
                  websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                  kAwait);
            },
            asio::detached);
      }
    });
  }
  // Drops every connection without a close frame.
  void DropAll() {
    asio::post(io_, [this] {
      beast::error_code ec;
      for (auto& [id, c] : conns_) beast::get_lowest_layer(c->ws).socket().close(ec);
    });
  }

  // Resets every connection (RST): the client's read fails with a
  // network error rather than a close.
  void ResetAll() {
    asio::post(io_, [this] {
      beast::error_code ec;
      for (auto& [id, c] : conns_) {
        auto& s = beast::get_lowest_layer(c->ws).socket();
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
      }
    });
  }

  std::vector<Handshake> Handshakes() const {
    std::lock_guard l(mu_);
    return handshakes_;
  }
  int Connections() const {
    std::lock_guard l(mu_);
    return accepted_;
  }
  // The client sees the upgrade answer before the gateway has registered the
  // connection; faults aimed at "the newest connection" wait for this.
  bool WaitRegistered(int n) const {
    return WaitUntil([&] { return registered_.load() >= n; });
  }
  std::vector<Received> Messages() const {
    std::lock_guard l(mu_);
    return received_;
  }
  int Pings() const {
    std::lock_guard l(mu_);
    return pings_;
  }
  std::vector<int> ClosesReceived() const {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  struct Conn {
    Conn(tcp::socket s, int id_) : ws(std::move(s)), wake(ws.get_executor()), id(id_) {}
    websocket::stream<beast::tcp_stream> ws;
    asio::steady_timer wake;
    std::deque<std::pair<std::string, bool>> out;
    int id;
  };

  std::shared_ptr<Conn> Newest() { return conns_.empty() ? nullptr : conns_.rbegin()->second; }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(sock, buf, req, kAwait);
    if (ec) co_return;
    bool refuse = false;
    bool silent = false;
    int id = 0;
    {
      std::lock_guard l(mu_);
      Handshake h{std::string(req.target()), {}};
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        h.headers.emplace(name, std::string(f.value()));
      }
      handshakes_.push_back(std::move(h));
      if (refuse_ != 0) {
        refuse = true;
        if (refuse_ > 0) --refuse_;
      } else {
        id = ++accepted_;
        if (silent_ > 0) {
          silent = true;
          --silent_;
        }
      }
    }
    if (refuse) {
      std::string res = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(sock, asio::buffer(res), kAwait);
      beast::error_code ig;
      sock.shutdown(tcp::socket::shutdown_both, ig);
      co_return;
    }
    auto c = std::make_shared<Conn>(std::move(sock), id);
    c->ws.read_message_max(0);
    c->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) {
        std::lock_guard l(mu_);
        ++pings_;
      }
    });
    auto [aec] = co_await c->ws.async_accept(req, kAwait);
    if (aec) co_return;
    conns_[id] = c;
    ++registered_;
    asio::co_spawn(io_, Writer(c), asio::detached);
    if (silent) co_return;  // the writer keeps `c` alive; nothing reads
    beast::flat_buffer in;
    for (;;) {
      auto [rec, rn] = co_await c->ws.async_read(in, kAwait);
      if (rec) {
        if (rec == websocket::error::closed) {
          std::lock_guard l(mu_);
          closes_.push_back(c->ws.reason().code);
        }
        break;
      }
      std::lock_guard l(mu_);
      received_.push_back({id, beast::buffers_to_string(in.data())});
      in.consume(in.size());
    }
    conns_.erase(id);
    c->wake.cancel();
  }

  asio::awaitable<void> Writer(std::shared_ptr<Conn> c) {
    for (;;) {
      if (c->out.empty()) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(kAwait);
        if (stopping_ || (!conns_.count(c->id) && c->out.empty())) co_return;
        continue;
      }
      auto [data, binary] = std::move(c->out.front());
      c->out.pop_front();
      c->ws.binary(binary);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(data), kAwait);
      if (ec) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::map<int, std::shared_ptr<Conn>> conns_;  // I/O thread only
  bool stopping_ = false;                       // I/O thread only

  mutable std::mutex mu_;
  int refuse_ = 0;
  int silent_ = 0;
  int accepted_ = 0;
  std::atomic<int> registered_{0};  // connections that CloseWith/DropAll can reach
  int pings_ = 0;
  std::vector<Handshake> handshakes_;
  std::vector<Received> received_;
  std::vector<int> closes_;
};

// A connection on an event loop of its own thread, driven from the test's
// thread: each call runs on the loop and returns when it has finished.
class LoopConnection {
 public:
  LoopConnection(std::string url, std::string token, std::string session_id, Timings t)
      : work_(io_.get_executor()),
        conn_(io_.get_executor(), std::move(url), std::move(token), std::move(session_id), t),
        thread_([this] { io_.run(); }) {}
  ~LoopConnection() {
    Close();
    work_.reset();
    thread_.join();
  }

  void SetAutoReconnect(bool on) { conn_.SetAutoReconnect(on); }
  void SetProxy(ProxyChoice proxy) { conn_.SetProxy(std::move(proxy)); }
  void SetMessageHandler(Connection::MessageHandler h) { conn_.SetMessageHandler(std::move(h)); }
  void SetErrorHandler(Connection::ErrorHandler h) { conn_.SetErrorHandler(std::move(h)); }
  void SetReconnectHandler(Connection::Handler h) { conn_.SetReconnectHandler(std::move(h)); }
  void SetCloseHandler(Connection::Handler h) { conn_.SetCloseHandler(std::move(h)); }

  Status Connect(const Context& ctx) {
    auto done = asio::co_spawn(io_, conn_.Connect(ctx.deadline), asio::use_future);
    std::stop_callback cancel(ctx.stop,
                              [this] { asio::post(io_, [this] { conn_.CancelConnect(); }); });
    return done.get();
  }
  Status Send(Message m) {
    return asio::co_spawn(io_, conn_.Send(std::move(m)), asio::use_future).get();
  }
  // Sends each message from a task of its own, the tasks started in order;
  // the future holds each one's status once all have returned.
  std::future<std::vector<Status>> SendEach(std::vector<Message> ms) {
    struct Batch {
      std::vector<Status> got;
      size_t left;
      std::promise<std::vector<Status>> done;
    };
    auto b = std::make_shared<Batch>();
    b->got.resize(ms.size());
    b->left = ms.size();
    auto f = b->done.get_future();
    asio::post(io_, [this, b, ms = std::move(ms)]() mutable {
      for (size_t i = 0; i < ms.size(); ++i) {
        asio::co_spawn(io_, conn_.Send(std::move(ms[i])), [b, i](std::exception_ptr, Status s) {
          b->got[i] = std::move(s);
          if (--b->left == 0) b->done.set_value(std::move(b->got));
        });
      }
    });
    return f;
  }
  void Close() { asio::co_spawn(io_, conn_.Close(), asio::use_future).get(); }
  bool IsConnected() {
    return asio::post(io_, asio::use_future([this] { return conn_.IsConnected(); })).get();
  }
  size_t Queued() {
    return asio::post(io_, asio::use_future([this] { return conn_.Queue().unsent(); })).get();
  }
  size_t Unacked() {
    return asio::post(io_, asio::use_future([this] { return conn_.Queue().unacked(); })).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Connection conn_;
  std::thread thread_;
};

// Records everything a connection reports.
class Recorder {
 public:
  void Attach(LoopConnection& c) {
    c.SetErrorHandler([this](const Error& e) {
      std::lock_guard l(mu_);
      errors_.emplace_back(e.message(), Clock::now());
    });
    c.SetMessageHandler([this](Message m) {
      std::lock_guard l(mu_);
      messages_.push_back(std::move(m));
    });
    c.SetReconnectHandler([this] {
      std::lock_guard l(mu_);
      ++reconnects_;
    });
  }
  std::vector<std::string> Errors() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : errors_) out.push_back(e.first);
    return out;
  }
  std::vector<Clock::time_point> ErrorTimes() const {
    std::lock_guard l(mu_);
    std::vector<Clock::time_point> out;
    for (const auto& e : errors_) out.push_back(e.second);
    return out;
  }
  std::vector<Message> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }
  int Reconnects() const {
    std::lock_guard l(mu_);
    return reconnects_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> errors_;
  std::vector<Message> messages_;
  int reconnects_ = 0;
};

// Limits short enough for tests; no ping or read deadline interferes unless
// a test lowers them.
inline Timings FastTimings() {
  Timings t;
  t.ws_handshake = 2s;
  t.ws_read_deadline = 30s;
  t.ws_write_deadline = 2s;
  t.ws_ping_period = 10s;
  t.backoff_initial = 20ms;
  t.backoff_max = 80ms;
  return t;
}

inline Context NoDeadline() {
  return Context{};
}

}  // namespace fl::relay::testing_support
