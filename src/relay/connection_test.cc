#include "relay/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/process.h"

namespace fl::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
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
        c->out.push_back({std::move(data), binary});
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
  void Close() { asio::co_spawn(io_, conn_.Close(), asio::use_future).get(); }
  bool IsConnected() {
    return asio::post(io_, asio::use_future([this] { return conn_.IsConnected(); })).get();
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
      errors_.push_back({e.message(), Clock::now()});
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
Timings FastTimings() {
  Timings t;
  t.ws_handshake = 2s;
  t.ws_read_deadline = 30s;
  t.ws_write_deadline = 2s;
  t.ws_ping_period = 10s;
  t.backoff_initial = 20ms;
  t.backoff_max = 80ms;
  return t;
}

Context NoDeadline() {
  return Context{};
}

TEST(ConnectionTest, HandshakeCarriesTheBearerHeaderAndTheTokenAppendedAsPlainText) {
  struct Case {
    std::string path;
    std::string token;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/relay/s1", "tok-123", "/relay/s1?token=tok-123"},
      // An existing query is not merged: the token follows a second "?".
      {"/relay/s1?x=1", "tok", "/relay/s1?x=1?token=tok"},
      // No percent-encoding of the token.
      {"/r", "a%2Fb+c", "/r?token=a%2Fb+c"},
      {"", "t", "/?token=t"},
  };
  for (const auto& tc : cases) {
    TestGateway gw;
    LoopConnection conn(gw.Url(tc.path), tc.token, "sess-1", FastTimings());
    ASSERT_TRUE(conn.Connect(NoDeadline()).ok()) << tc.path;
    EXPECT_TRUE(conn.IsConnected());
    auto hs = gw.Handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, tc.target);
    ASSERT_EQ(hs[0].headers.count("authorization"), 1u);
    EXPECT_EQ(hs[0].headers.find("authorization")->second, "Bearer " + tc.token);
    EXPECT_EQ(hs[0].headers.find("sec-websocket-version")->second, "13");
    // No compression, no subprotocol, no User-Agent of our own.
    EXPECT_EQ(hs[0].headers.count("sec-websocket-extensions"), 0u);
    EXPECT_EQ(hs[0].headers.count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(hs[0].headers.count("user-agent"), 0u);
    EXPECT_EQ(hs[0].headers.find("host")->second, "127.0.0.1:" + std::to_string(gw.port()));
    conn.Close();
    EXPECT_FALSE(conn.IsConnected());
  }
}

TEST(ConnectionTest, DialFailuresAreReportedWithTheirCause) {
  TestGateway gw;
  gw.RefuseHandshakes(-1);
  struct Case {
    std::string url;
    std::string token;
    std::string want;  // exact message, or prefix when it ends in "*"
  };
  const int unused = fl::test::UnusedPort();
  const std::vector<Case> cases = {
      {gw.Url(), "tok", "websocket dial: websocket: bad handshake"},
      {"http://127.0.0.1:1/relay", "tok", "websocket dial: malformed ws or wss URL"},
      {"ws://127.0.0.1:" + std::to_string(unused) + "/r", "tok",
       "websocket dial: dial tcp 127.0.0.1:" + std::to_string(unused) + ": Connection refused"},
      // A token that would inject a header line never reaches the wire.
      {gw.Url(), "tok\r\nX-Evil: 1", "websocket dial: invalid character in URL"},
  };
  for (const auto& tc : cases) {
    LoopConnection conn(tc.url, tc.token, "s", FastTimings());
    Status s = conn.Connect(NoDeadline());
    ASSERT_FALSE(s.ok()) << tc.url;
    EXPECT_EQ(s.error().message(), tc.want);
    EXPECT_FALSE(conn.IsConnected());
  }
  // Only the refused handshake reached the gateway; the secret-bearing
  // malformed one did not.
  EXPECT_EQ(gw.Handshakes().size(), 1u);
}

TEST(ConnectionTest, AGatewayWithAnUntrustedCertificateIsRefused) {
  // wss is verified against the system roots; a self-signed gateway must not
  // be talked to, and there is no fallback to plain text.
  fl::test::TempDir dir;
  auto gen = fl::test::RunProcess(
      {{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.path() + "/k.pem", "-out",
        dir.path() + "/c.pem", "-days", "1", "-subj", "/CN=127.0.0.1"}});
  if (gen.exit_code != 0) GTEST_SKIP() << "openssl unavailable: " << gen.err;
  const int port = fl::test::UnusedPort();
  fl::test::Process server(
      {{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        dir.path() + "/c.pem", "-key", dir.path() + "/k.pem", "-www"}});
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 10s));
  LoopConnection conn("wss://127.0.0.1:" + std::to_string(port) + "/relay", "tok", "s",
                      FastTimings());
  Status s = conn.Connect(NoDeadline());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("websocket dial: ", 0), 0u) << s.error().message();
  EXPECT_NE(s.error().message().find("certificate verify failed"), std::string::npos)
      << s.error().message();
  EXPECT_EQ(s.error().message().find("tok"), std::string::npos);
}

TEST(ConnectionTest, HandshakeLimitAndContextEndTheDial) {
  // A listener that accepts TCP but never answers the upgrade.
  asio::io_context io;
  tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/r";

  Timings t = FastTimings();
  t.ws_handshake = 200ms;
  {
    LoopConnection conn(url, "tok", "s", t);
    const auto start = Clock::now();
    Status s = conn.Connect(NoDeadline());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "websocket dial: i/o timeout");
    EXPECT_NE(s.error().Find(ErrorKind::kTimeout), nullptr);
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  t.ws_handshake = 5s;
  {
    LoopConnection conn(url, "tok", "s", t);
    Status s = conn.Connect(Context::WithTimeout(100ms));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "websocket dial: context deadline exceeded");
  }
  {
    LoopConnection conn(url, "tok", "s", t);
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    Status s = conn.Connect(Context{std::nullopt, stop.get_token()});
    canceller.join();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "websocket dial: context canceled");
    EXPECT_NE(s.error().Find(ErrorKind::kCancelled), nullptr);
    EXPECT_LT(Clock::now() - start, 2s);
  }
}

TEST(ConnectionTest, TextAndBinaryMessagesReachTheHandlerAndBadOnesAreReported) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  gw.Send(R"({"type":"relay.request","payload":{"request_id":"r1"}})");
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 1; }));
  gw.Send("not json at all");
  gw.Send(R"({"type":"ping"})", /*binary=*/true);
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 2; }));
  auto msgs = rec.Messages();
  EXPECT_EQ(msgs[0].type, "relay.request");
  EXPECT_EQ(msgs[0].payload, R"({"request_id":"r1"})");
  EXPECT_EQ(msgs[1].type, "ping");
  auto errors = rec.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("unmarshal message: ", 0), 0u) << errors[0];
  EXPECT_TRUE(conn.IsConnected());
  EXPECT_EQ(gw.Connections(), 1);
}

TEST(ConnectionTest, SentMessagesArriveAsTextInOrderAndCloseSendsCode1000) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
    ASSERT_TRUE(
        conn.Send(Message{"relay.response", "r" + std::to_string(i), "s", R"({"a":1})"}).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 40; }));
  auto got = gw.Messages();
  EXPECT_EQ(got[0].data, R"({"type":"pong"})");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(got[2 * i + 1].data, R"({"type":"relay.response","request_id":"r)" +
                                       std::to_string(i) +
                                       R"(","session_id":"s","payload":{"a":1}})");
  }
  conn.Close();
  ASSERT_TRUE(WaitUntil([&] { return !gw.ClosesReceived().empty(); }));
  EXPECT_EQ(gw.ClosesReceived(), std::vector<int>{1000});
}

TEST(ConnectionTest, AMessageThatDoesNotEncodeIsRefusedAndNothingIsQueued) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  Status s = conn.Send(Message{"relay.response", "r", "s", "{not json"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("marshal message: ", 0), 0u) << s.error().message();
  ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 1; }));
  EXPECT_EQ(gw.Messages()[0].data, R"({"type":"pong"})");
}

TEST(ConnectionTest, PingsFlowEveryPeriodAndPongsKeepTheConnection) {
  TestGateway gw;
  Timings t = FastTimings();
  t.ws_ping_period = 40ms;
  t.ws_read_deadline = 150ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  std::this_thread::sleep_for(600ms);
  // ~15 periods; pongs renewed the 150ms deadline all along.
  EXPECT_GE(gw.Pings(), 8);
  EXPECT_LE(gw.Pings(), 16);
  EXPECT_TRUE(rec.Errors().empty()) << rec.Errors()[0];
  EXPECT_EQ(gw.Connections(), 1);
  EXPECT_TRUE(conn.IsConnected());
}

TEST(ConnectionTest, AGatewayThatStopsAnsweringPingsIsDroppedAtTheReadDeadlineAndRedialled) {
  TestGateway gw;
  gw.SilentConnections(1);
  Timings t = FastTimings();
  t.ws_ping_period = 30ms;
  t.ws_read_deadline = 300ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  const auto start = Clock::now();
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  // Data keeps coming, but only pongs renew the deadline.
  for (int i = 0; i < 8; ++i) {
    gw.Send(R"({"type":"ping"})");
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }));
  auto errors = rec.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "websocket read: i/o timeout (no pong for 300ms)");
  EXPECT_GE(rec.ErrorTimes()[0] - start, 290ms);
  // How many arrived before the drop depends on the machine's load.
  EXPECT_GE(rec.Messages().size(), 1u);
  EXPECT_EQ(gw.Connections(), 2);
  EXPECT_TRUE(conn.IsConnected());
}

TEST(ConnectionTest, CloseFramesEndTheCycleAndReconnectReportingAllButNormalClosure) {
  struct Case {
    uint16_t code;
    std::string reason;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {1000, "", {}},
      {1001, "bye", {"websocket: close 1001 (going away): bye"}},
      {1011, "", {"websocket: close 1011 (internal server error)"}},
      {4000, "custom", {"websocket: close 4000: custom"}},
  };
  for (const auto& tc : cases) {
    TestGateway gw;
    LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
    Recorder rec;
    rec.Attach(conn);
    ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
    ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
    gw.CloseWith(tc.code, tc.reason);
    ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; })) << tc.code;
    EXPECT_EQ(rec.Errors(), tc.reports) << tc.code;
    EXPECT_EQ(gw.Connections(), 2);
    EXPECT_TRUE(conn.IsConnected());
    // The new cycle works.
    ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
    ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 1; }));
    EXPECT_EQ(gw.Messages()[0].connection, 2);
  }
}

TEST(ConnectionTest, WithoutAutoReconnectALostConnectionStaysDown) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  conn.SetAutoReconnect(false);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.CloseWith(1001);
  ASSERT_TRUE(WaitUntil([&] { return !conn.IsConnected(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.Handshakes().size(), 1u);
  EXPECT_EQ(rec.Reconnects(), 0);
  ASSERT_FALSE(rec.Errors().empty());
  EXPECT_EQ(rec.Errors()[0], "websocket: close 1001 (going away)");
}

TEST(ConnectionTest, RefusedReconnectionsReportGrowingDelaysAndWaitWithinTheJitterBounds) {
  TestGateway gw;
  Timings t = FastTimings();
  t.backoff_initial = 100ms;
  t.backoff_max = 800ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  gw.RefuseHandshakes(5);
  const auto lost = Clock::now();
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.DropAll();
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }, 10s));
  auto errors = rec.Errors();
  auto times = rec.ErrorTimes();
  // The drop itself is reported first (no close frame), then each refusal.
  ASSERT_EQ(errors.size(), 6u);
  EXPECT_EQ(errors[0], "websocket: close 1006 (abnormal closure): unexpected EOF");
  const std::vector<std::string> delays = {"200ms", "400ms", "800ms", "800ms", "800ms"};
  const std::vector<std::chrono::milliseconds> bases = {100ms, 200ms, 400ms, 800ms, 800ms};
  auto prev = lost;
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(errors[i + 1], "reconnect failed (retry in " + delays[i] +
                                 "): websocket dial: websocket: bad handshake");
    const auto waited = times[i + 1] - prev;
    EXPECT_GE(waited, bases[i] * 3 / 4) << i;
    EXPECT_LT(waited, bases[i] * 5 / 4 + 100ms) << i;
    prev = times[i + 1];
  }
  EXPECT_EQ(gw.Handshakes().size(), 7u);
  EXPECT_TRUE(conn.IsConnected());
}

TEST(ConnectionTest, MessagesQueuedWhileDisconnectedAreWrittenInOrderByTheNextCycle) {
  TestGateway gw;
  Timings t = FastTimings();
  t.backoff_initial = 50ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  gw.RefuseHandshakes(-1);
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.CloseWith(1000);
  ASSERT_TRUE(WaitUntil([&] { return !conn.IsConnected(); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(conn.Send(Message{"relay.error", "r" + std::to_string(i), "", ""}).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return gw.Handshakes().size() >= 3; }));
  gw.RefuseHandshakes(0);
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 10; }));
  auto got = gw.Messages();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got[i].connection, 2);
    EXPECT_EQ(got[i].data,
              R"({"type":"relay.error","request_id":"r)" + std::to_string(i) + R"("})");
  }
}

TEST(ConnectionTest, AMessageWhoseWriteFailsIsWrittenByTheNextCycle) {
  TestGateway gw;
  gw.SilentConnections(1);  // the first connection reads nothing: writes stall
  Timings t = FastTimings();
  t.ws_write_deadline = 1500ms * kSlow;
  t.ws_read_deadline = t.ws_write_deadline * 10;  // the silent gateway sends no pong
  t.backoff_initial = 20ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  const std::string big(24 << 20, 'x');  // more than the socket buffers hold
  ASSERT_TRUE(conn.Send(Message{"relay.response", "big", "", "\"" + big + "\""}).ok());
  ASSERT_TRUE(conn.Send(Message{"relay.response", "after", "", ""}).ok());
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 2; }, 20s * kSlow));
  auto errors = rec.Errors();
  ASSERT_EQ(errors.size(), 1u) << errors[1];
  EXPECT_EQ(errors[0], "websocket write: i/o timeout");
  auto got = gw.Messages();
  EXPECT_EQ(got[0].connection, 2);
  EXPECT_EQ(got[0].data,
            R"({"type":"relay.response","request_id":"big","payload":")" + big + "\"}");
  EXPECT_EQ(got[1].data, R"({"type":"relay.response","request_id":"after"})");
  EXPECT_EQ(rec.Reconnects(), 1);
}

TEST(ConnectionTest, FourMegabyteMessagesPassIntactWhilePingsFlow) {
  TestGateway gw;
  Timings t = FastTimings();
  t.ws_ping_period = 5ms;
  // Generous: under ThreadSanitizer a 4 MB frame can take seconds to write,
  // delaying pings and pongs behind it; the deadlines are not what this
  // test is about.
  t.ws_read_deadline = 10s * kSlow;
  t.ws_write_deadline = 10s * kSlow;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  std::string body;
  body.reserve(4 << 20);
  for (int i = 0; body.size() < (4u << 20); ++i) body += std::to_string(i) + ",";
  const std::string payload = "{\"body\":\"" + body + "\"}";
  for (int i = 0; i < 3; ++i) {
    gw.Send(R"({"type":"relay.request","payload":)" + payload + "}");
    ASSERT_TRUE(conn.Send(Message{"relay.response", "r", "s", payload}).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 3 && gw.Messages().size() == 3; },
                        20s * kSlow));
  for (const auto& m : rec.Messages()) EXPECT_TRUE(m.payload == payload);
  for (const auto& m : gw.Messages()) {
    EXPECT_TRUE(m.data ==
                R"({"type":"relay.response","request_id":"r","session_id":"s","payload":)" +
                    payload + "}");
  }
  EXPECT_GT(gw.Pings(), 0);
  EXPECT_TRUE(rec.Errors().empty());
}

TEST(ConnectionTest, CloseDuringABackoffWaitEndsItAtOnceWithoutReport) {
  TestGateway gw;
  Timings t = FastTimings();
  t.backoff_initial = 5s;
  t.backoff_max = 30s;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  int closes = 0;
  conn.SetCloseHandler([&] { ++closes; });
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.CloseWith(1000);
  ASSERT_TRUE(WaitUntil([&] { return !conn.IsConnected(); }));
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  conn.Close();
  EXPECT_LT(Clock::now() - start, 1s);
  conn.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(rec.Errors().empty());
  EXPECT_EQ(gw.Handshakes().size(), 1u);
}

TEST(ConnectionTest, SendAfterCloseFailsAndAFullQueueWaitsForClose) {
  // Never connected: no writer drains the queue.
  LoopConnection conn("ws://127.0.0.1:1/r", "tok", "s", FastTimings());
  for (size_t i = 0; i < Connection::kSendQueueCapacity; ++i) {
    ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  }
  std::atomic<bool> returned{false};
  Status blocked;
  std::thread sender([&] {
    blocked = conn.Send(Message{"pong", "", "", ""});
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  int closes = 0;
  conn.SetCloseHandler([&] { ++closes; });
  conn.Close();
  sender.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "connection closed");
  EXPECT_EQ(blocked.error().kind(), ErrorKind::kClosed);
  Status after = conn.Send(Message{"pong", "", "", ""});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "connection closed");
  EXPECT_EQ(closes, 1);
  Status reconnect = conn.Connect(NoDeadline());
  EXPECT_FALSE(reconnect.ok());
}

TEST(ConnectionTest, RepliesTheKernelAcceptedAreWrittenAgainWhenNoPongConfirmedThem) {
  TestGateway gw;
  gw.SilentConnections(1);  // reads nothing, answers no ping: replies vanish with it
  Timings t = FastTimings();
  t.ws_read_deadline = 300ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(conn.Send(Message{"relay.response", "r" + std::to_string(i), "", ""}).ok());
  }
  ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }));
  // The second connection gets every reply again, first and in order; the
  // pong to an application ping is not repeated.
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 5; }));
  auto got = gw.Messages();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].connection, 2);
    EXPECT_EQ(got[i].data,
              R"({"type":"relay.response","request_id":"r)" + std::to_string(i) + R"("})");
  }
  // A ping soon after the burst, answered by the live gateway, settles them.
  ASSERT_TRUE(WaitUntil([&] { return conn.Unacked() == 0; }));
}

TEST(ConnectionTest, APingSoonAfterABurstAcknowledgesItLongBeforeTheKeepAlive) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());  // keep-alive every 10 s
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(conn.Send(Message{"relay.error", "r" + std::to_string(i), "", ""}).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return conn.Unacked() == 0; }, 2s));
  EXPECT_GE(gw.Pings(), 1);
  EXPECT_EQ(gw.Messages().size(), 50u);
}

TEST(ConnectionTest, CloseWaitsOnlyBrieflyForAGatewayThatNeverAnswers) {
  TestGateway gw;
  gw.SilentConnections(1);
  Timings t = FastTimings();
  t.ws_close_wait = Timings{}.ws_close_wait;  // the real limit
  LoopConnection conn(gw.Url(), "tok", "s", t);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  const auto start = Clock::now();
  conn.Close();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, t.ws_close_wait - 50ms);
  EXPECT_LT(took, t.ws_close_wait + 1s);
}

}  // namespace
}  // namespace fl::relay
