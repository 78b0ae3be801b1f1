#include "relay/connection.h"

#include <gtest/gtest.h>

#include "relay/connection_test_support.h"
#include "tests/support/http_proxy.h"

namespace fl::relay {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using namespace std::chrono_literals;
using wire::Message;

// The token is joined to the path with "?token=" verbatim and also sent as "Bearer <token>". For
// example, path "/relay/s1?x=1" with token "tok" targets "/relay/s1?x=1?token=tok", and an empty
// path becomes "/".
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
    // A new gateway per case means Handshakes() holds only this case's upgrade, so index 0 is
    // always it.
    TestGateway gw;
    LoopConnection conn(gw.Url(tc.path), tc.token, "sess-1", FastTimings());
    ASSERT_TRUE(conn.Connect(NoDeadline()).ok()) << tc.path;
    EXPECT_TRUE(conn.IsConnected());
    auto hs = gw.Handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, tc.target);
    // The gateway lower-cases header names when recording them, so lookups use lower case whatever
    // the client sent; a count of exactly one also rules out a duplicated header.
    ASSERT_EQ(hs[0].headers.count("authorization"), 1u);
    EXPECT_EQ(hs[0].headers.find("authorization")->second, "Bearer " + tc.token);
    EXPECT_EQ(hs[0].headers.find("sec-websocket-version")->second, "13");
    // No compression, no subprotocol, no User-Agent of our own.
    EXPECT_EQ(hs[0].headers.count("sec-websocket-extensions"), 0u);
    EXPECT_EQ(hs[0].headers.count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(hs[0].headers.count("user-agent"), 0u);
    // Url() uses the port the gateway's acceptor got by binding port 0, so Host must carry that
    // ephemeral port.
    EXPECT_EQ(hs[0].headers.find("host")->second, "127.0.0.1:" + std::to_string(gw.port()));
    // Close must leave IsConnected false, checked while this case's gateway still exists.
    conn.Close();
    EXPECT_FALSE(conn.IsConnected());
  }
}

TEST(ConnectionTest, DialFailuresAreReportedWithTheirCause) {
  TestGateway gw;
  // -1 makes the gateway answer every handshake with 403 until changed, which the client reports
  // as a bad handshake.
  gw.RefuseHandshakes(-1);
  struct Case {
    std::string url;
    std::string token;
    std::string want;  // exact message, or prefix when it ends in "*"
  };
  // A port the connection-refused case relies on having no listener; its number appears in the
  // expected text.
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
    // Compared exactly: each message is "websocket dial: " followed by the cause.
    EXPECT_EQ(s.error().message(), tc.want);
    EXPECT_FALSE(conn.IsConnected());
  }
  // Only the refused handshake reached the gateway; the secret-bearing
  // malformed one did not.
  EXPECT_EQ(gw.Handshakes().size(), 1u);
}

TEST(ConnectionTest, AGatewayWithAnUntrustedCertificateIsRefused) {
  // wss is verified against the system roots; a self-signed gateway must not
  // be talked to, and there is no fallback to plain text. Through a proxy's
  // tunnel the same holds: TLS is the relay's, end to end.
  fl::test::TempDir dir;
  auto gen = fl::test::RunProcess(
      {{"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.path() + "/k.pem", "-out",
        dir.path() + "/c.pem", "-days", "1", "-subj", "/CN=127.0.0.1"}});
  if (gen.exit_code != 0) GTEST_SKIP() << "openssl unavailable: " << gen.err;
  const int port = fl::test::UnusedPort();
  // Serves TLS with that certificate on a free port, so the client's verification against the
  // system roots must fail.
  fl::test::Process server(
      {{"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
        dir.path() + "/c.pem", "-key", dir.path() + "/k.pem", "-www"}});
  // Dialling before s_server prints ACCEPT could fail with connection refused instead of a
  // certificate error.
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 10s));
  fl::test::HttpProxy proxy;
  // The direct and proxied dials must both end with a "websocket dial: " error naming the failed
  // verification, and neither error may contain the token.
  for (const bool through_proxy : {false, true}) {
    SCOPED_TRACE(through_proxy ? "through a proxy" : "direct");
    LoopConnection conn("wss://127.0.0.1:" + std::to_string(port) + "/relay", "tok", "s",
                        FastTimings());
    if (through_proxy) {
      // The third field is the proxy credential, empty here; the proxy is only asked to open a
      // tunnel.
      conn.SetProxy({ProxyChoice::Source::kGiven, {"127.0.0.1", std::to_string(proxy.port()), ""}});
    }
    Status s = conn.Connect(NoDeadline());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message().rfind("websocket dial: ", 0), 0u) << s.error().message();
    EXPECT_NE(s.error().message().find("certificate verify failed"), std::string::npos)
        << s.error().message();
    // "tok" travels in the query and the Authorization header, yet must not appear in the error
    // text.
    EXPECT_EQ(s.error().message().find("tok"), std::string::npos);
  }
  // Only the proxied dial reached the proxy, and it asked for a tunnel to the TLS server's
  // host:port, so TLS ran through the tunnel rather than with the proxy.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(port));
}

TEST(ConnectionTest, ThroughAProxyTheRelayIsReachedByItsTunnelEveryDial) {
  TestGateway gw;
  fl::test::HttpProxy proxy;
  // The proxy demands this exact credential, and the same string is given to SetProxy below, so
  // each CONNECT is accepted.
  proxy.RequireAuthorization("Basic dXNlcjpwdw==");
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  conn.SetProxy({ProxyChoice::Source::kGiven,
                 {"127.0.0.1", std::to_string(proxy.port()), "Basic dXNlcjpwdw=="}});
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  // Gateway Send only reaches registered connections, so this wait comes before pushing a message
  // down the tunnel.
  ASSERT_TRUE(gw.WaitRegistered(1));
  // Both ways through the tunnel.
  gw.Send(R"({"type":"relay.request","payload":{"request_id":"r1"}})");
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 1; }));
  ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 1; }));
  // A lost connection is dialled again through the proxy.
  gw.DropAll();
  // One reconnect means a second dial, and so a second CONNECT, completed after DropAll.
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }));

  const std::string relay = "127.0.0.1:" + std::to_string(gw.port());
  const auto requests = proxy.requests();
  // Two CONNECTs, from the first dial and the redial, each carrying the relay as target and Host
  // plus the credential.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, relay);
    EXPECT_EQ(r.Header("Host"), relay);
    EXPECT_EQ(r.Header("Proxy-Authorization"), "Basic dXNlcjpwdw==");
  }
  // The relay sees its own name, as without a proxy.
  ASSERT_EQ(gw.Handshakes().size(), 2u);
  // The upgrade travels inside the tunnel, so the relay sees its own address as Host, not the
  // proxy's.
  EXPECT_EQ(gw.Handshakes()[0].headers.find("host")->second, relay);
}

TEST(ConnectionTest, ProxyFailuresAreDialFailures) {
  TestGateway gw;
  const int unused = fl::test::UnusedPort();
  struct Case {
    std::string name;
    // A plain function pointer works because none of the setup lambdas captures anything.
    void (*setup)(fl::test::HttpProxy&);
    // False points the dial at the unused port, so nothing answers even though a proxy object
    // exists.
    bool proxy_listens;
    std::string want;
  };
  const Case cases[] = {
      {"credentials refused",
       [](fl::test::HttpProxy& p) { p.RequireAuthorization("Basic dXNlcjpwdw=="); }, true,
       "websocket dial: proxyconnect tcp: 407 Proxy Authentication Required"},
      {"tunnel refused", [](fl::test::HttpProxy& p) { p.RefuseConnect(true); }, true,
       "websocket dial: proxyconnect tcp: 403 Forbidden"},
      {"closed at once", [](fl::test::HttpProxy& p) { p.CloseConnections(true); }, true,
       "websocket dial: proxyconnect tcp: unexpected EOF"},
      {"nothing listens", [](fl::test::HttpProxy&) {}, false,
       "websocket dial: proxyconnect tcp: dial tcp 127.0.0.1:" + std::to_string(unused) +
           ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fl::test::HttpProxy proxy;
    // A fresh proxy per case keeps one case's fault setting from reaching the next.
    c.setup(proxy);
    LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
    conn.SetProxy({ProxyChoice::Source::kGiven,
                   {"127.0.0.1", std::to_string(c.proxy_listens ? proxy.port() : unused), ""}});
    Status s = conn.Connect(NoDeadline());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_FALSE(conn.IsConnected());
  }
  // No case gets through a proxy, so the gateway never receives an upgrade request.
  EXPECT_EQ(gw.Handshakes().size(), 0u);
}

TEST(ConnectionTest, HandshakeLimitAndContextEndTheDial) {
  // A listener that accepts TCP but never answers the upgrade.
  asio::io_context io;
  // Bound to port 0 on a loop that is never run: the kernel completes TCP connects into the listen
  // backlog, but nothing reads, so neither an upgrade nor a CONNECT is ever answered.
  tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/r";

  Timings t = FastTimings();
  // 200 ms bounds the whole upgrade exchange; the checks below allow 10 ms of early timer firing
  // (190 ms) and up to 2 s of slack.
  t.ws_handshake = 200ms;
  {
    LoopConnection conn(url, "tok", "s", t);
    const auto start = Clock::now();
    Status s = conn.Connect(NoDeadline());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "websocket dial: i/o timeout");
    // The error must carry ErrorKind::kTimeout as well as the text, so callers can test the kind.
    EXPECT_NE(s.error().Find(ErrorKind::kTimeout), nullptr);
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  {
    // A proxy that takes the connection and never answers the CONNECT.
    TestGateway gw;
    // Using the mute listener as the proxy means the CONNECT is sent and never answered; the same
    // 200 ms limit must end it with the same message.
    LoopConnection conn(gw.Url(), "tok", "s", t);
    conn.SetProxy({ProxyChoice::Source::kGiven,
                   {"127.0.0.1", std::to_string(mute.local_endpoint().port()), ""}});
    const auto start = Clock::now();
    Status s = conn.Connect(NoDeadline());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "websocket dial: i/o timeout");
    EXPECT_GE(Clock::now() - start, 190ms);
    EXPECT_LT(Clock::now() - start, 2s);
  }
  // With a 5 s handshake limit, the 100 ms context deadline below is what ends the dial, and its
  // message differs from the handshake timeout's.
  t.ws_handshake = 5s;
  {
    LoopConnection conn(url, "tok", "s", t);
    Status s = conn.Connect(Context::WithTimeout(100ms));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "websocket dial: context deadline exceeded");
  }
  {
    LoopConnection conn(url, "tok", "s", t);
    // After 100 ms another thread requests a stop; LoopConnection turns that into CancelConnect
    // posted onto the connection's loop.
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    Status s = conn.Connect(Context{std::nullopt, stop.get_token()});
    // The thread is joined before the assertions, so it never outlives the stop_source it
    // captures.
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
  ASSERT_TRUE(gw.WaitRegistered(1));  // Send reaches registered connections only
  gw.Send(R"({"type":"relay.request","payload":{"request_id":"r1"}})");
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 1; }));
  // Invalid JSON goes to the error handler and is dropped; the count reaching 2, not 3, shows it
  // was never delivered.
  gw.Send("not json at all");
  // A binary frame with the same JSON is decoded like text and delivered.
  gw.Send(R"({"type":"ping"})", /*binary=*/true);
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 2; }));
  auto msgs = rec.Messages();
  EXPECT_EQ(msgs[0].type, "relay.request");
  // The handler gets the payload field as its raw JSON text.
  EXPECT_EQ(msgs[0].payload, R"({"request_id":"r1"})");
  EXPECT_EQ(msgs[1].type, "ping");
  auto errors = rec.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("unmarshal message: ", 0), 0u) << errors[0];
  EXPECT_TRUE(conn.IsConnected());
  // One accepted connection shows the bad message caused no reconnect.
  EXPECT_EQ(gw.Connections(), 1);
}

TEST(ConnectionTest, SentMessagesArriveAsTextInOrderAndCloseSendsCode1000) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  // Two sends per round over 20 rounds give 40 frames: even indexes are pongs, odd ones the
  // responses in send order.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
    ASSERT_TRUE(
        conn.Send(Message{"relay.response", "r" + std::to_string(i), "s", R"({"a":1})"}).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 40; }));
  auto got = gw.Messages();
  // Empty fields are left out of the encoding, so a pong with empty ids is just its type.
  EXPECT_EQ(got[0].data, R"({"type":"pong"})");
  for (int i = 0; i < 20; ++i) {
    // The payload is embedded as raw JSON after the ids, not as a quoted string.
    EXPECT_EQ(got[2 * i + 1].data, R"({"type":"relay.response","request_id":"r)" +
                                       std::to_string(i) +
                                       R"(","session_id":"s","payload":{"a":1}})");
  }
  conn.Close();
  ASSERT_TRUE(WaitUntil([&] { return !gw.ClosesReceived().empty(); }));
  // Exactly one close frame reached the gateway, with code 1000 (normal closure).
  EXPECT_EQ(gw.ClosesReceived(), std::vector<int>{1000});
}

TEST(ConnectionTest, AMessageThatDoesNotEncodeIsRefusedAndNothingIsQueued) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  // A payload that is not valid JSON cannot be encoded, so Send returns the marshal error
  // directly.
  Status s = conn.Send(Message{"relay.response", "r", "s", "{not json"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("marshal message: ", 0), 0u) << s.error().message();
  ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  // Only the later pong arrives, showing the refused message never entered the queue.
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 1; }));
  EXPECT_EQ(gw.Messages()[0].data, R"({"type":"pong"})");
}

TEST(ConnectionTest, PingsFlowEveryPeriodAndPongsKeepTheConnection) {
  TestGateway gw;
  Timings t = FastTimings();
  t.ws_ping_period = 40ms;
  // The deadline is far shorter than the 600 ms sleep, so the connection survives only if the
  // gateway's pongs keep renewing it.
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
  // Still one accepted connection: no deadline expired and nothing was redialled.
  EXPECT_EQ(gw.Connections(), 1);
  EXPECT_TRUE(conn.IsConnected());
}

TEST(ConnectionTest, AGatewayThatStopsAnsweringPingsIsDroppedAtTheReadDeadlineAndRedialled) {
  TestGateway gw;
  // The first connection never reads, so its pings go unanswered, while its writer task still
  // delivers gw.Send data frames to the client.
  gw.SilentConnections(1);
  Timings t = FastTimings();
  t.ws_ping_period = 30ms;
  t.ws_read_deadline = 300ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  const auto start = Clock::now();
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  ASSERT_TRUE(gw.WaitRegistered(1));
  // Data keeps coming, but only pongs renew the deadline.
  for (int i = 0; i < 8; ++i) {
    gw.Send(R"({"type":"ping"})");
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }));
  auto errors = rec.Errors();
  ASSERT_EQ(errors.size(), 1u);
  // The error text names the read deadline that passed without a pong.
  EXPECT_EQ(errors[0], "websocket read: i/o timeout (no pong for 300ms)");
  // The drop comes no earlier than the 300 ms deadline, less 10 ms of clock slack, measured from
  // before Connect.
  EXPECT_GE(rec.ErrorTimes()[0] - start, 290ms);
  // How many arrived before the drop depends on the machine's load.
  EXPECT_GE(rec.Messages().size(), 1u);
  // The second connection is the redial; silent_ was 1, so this one reads and answers pings.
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
    // Waiting for Connections() registrations means the connection just accepted is the one
    // CloseWith reaches.
    ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
    gw.CloseWith(tc.code, tc.reason);
    ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; })) << tc.code;
    // Code 1000 gives no report; other codes are reported with their standard name in parentheses
    // and the reason after a colon. Code 4000 has no name, so only the reason follows.
    EXPECT_EQ(rec.Errors(), tc.reports) << tc.code;
    EXPECT_EQ(gw.Connections(), 2);
    EXPECT_TRUE(conn.IsConnected());
    // The new cycle works.
    ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
    ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 1; }));
    // Connection id 2 is the redialled one, so the new cycle's writer carried the pong.
    EXPECT_EQ(gw.Messages()[0].connection, 2);
  }
}

TEST(ConnectionTest, WithoutAutoReconnectALostConnectionStaysDown) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  // With auto-reconnect off, a lost connection is reported but not redialled.
  conn.SetAutoReconnect(false);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.CloseWith(1001);
  ASSERT_TRUE(WaitUntil([&] { return !conn.IsConnected(); }));
  // 200 ms is far beyond FastTimings' 20 ms initial backoff, so any redial would have appeared as
  // a second handshake.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.Handshakes().size(), 1u);
  EXPECT_EQ(rec.Reconnects(), 0);
  ASSERT_FALSE(rec.Errors().empty());
  EXPECT_EQ(rec.Errors()[0], "websocket: close 1001 (going away)");
}

TEST(ConnectionTest, AResetConnectionIsReportedWithTheSystemsTextAndRedialled) {
  TestGateway gw;
  LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  // Closing with linger(true, 0) sends RST, so the client's read fails with a network error
  // instead of EOF or a close frame.
  gw.ResetAll();
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }));
  // The expected text is built from the platform's own message for connection_reset, which varies
  // between systems.
  const auto reset = boost::asio::error::make_error_code(boost::asio::error::connection_reset);
  EXPECT_EQ(rec.Errors(), std::vector<std::string>{"websocket read: " + reset.message()});
  conn.Close();
}

TEST(ConnectionTest, OurOwnCloseIsNeverReported) {
  for (const bool silent : {false, true}) {
    TestGateway gw;
    if (silent) gw.SilentConnections(1);  // never answers the close frame
    LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
    Recorder rec;
    rec.Attach(conn);
    int closed = 0;
    conn.SetCloseHandler([&] { ++closed; });
    ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
    ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
    conn.Close();
    // A second Close must do nothing, leaving the close handler run only once.
    conn.Close();
    // Gives any error or reconnect caused by the close time to be recorded before the checks.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(rec.Errors().empty()) << silent << ": " << rec.Errors()[0];
    EXPECT_EQ(closed, 1) << silent;
    EXPECT_FALSE(conn.IsConnected()) << silent;
    EXPECT_EQ(rec.Reconnects(), 0) << silent;
  }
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
  // Armed after the first connection, so the next five redials are refused and the sixth succeeds:
  // seven handshakes in all.
  gw.RefuseHandshakes(5);
  const auto lost = Clock::now();
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.DropAll();
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }, 10s));
  auto errors = rec.Errors();
  auto times = rec.ErrorTimes();
  // The drop itself is reported first (no close frame), then each refusal.
  ASSERT_EQ(errors.size(), 6u);
  // A drop without a close frame is reported as close 1006 with "unexpected EOF".
  EXPECT_EQ(errors[0], "websocket: close 1006 (abnormal closure): unexpected EOF");
  // Each report names the next wait. Starting at 100 ms, the wait doubles after each refusal, so
  // the first report says 200 ms, and it caps at backoff_max, 800 ms.
  const std::vector<std::string> delays = {"200ms", "400ms", "800ms", "800ms", "800ms"};
  // These are the waits taken before each attempt. Each measured gap must lie within a quarter of
  // its base, plus 100 ms for dialling and scheduling; for 400 ms that means 300 to 600 ms.
  const std::vector<std::chrono::milliseconds> bases = {100ms, 200ms, 400ms, 800ms, 800ms};
  auto prev = lost;
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(errors[i + 1], "reconnect failed (retry in " + delays[i] +
                                 "): websocket dial: websocket: bad handshake");
    // Gaps run between successive error reports, the first one from just before DropAll.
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
  // Every redial is refused until this is changed below, so the sends that follow wait in the
  // queue while disconnected.
  gw.RefuseHandshakes(-1);
  ASSERT_TRUE(gw.WaitRegistered(gw.Connections()));
  gw.CloseWith(1000);
  ASSERT_TRUE(WaitUntil([&] { return !conn.IsConnected(); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(conn.Send(Message{"relay.error", "r" + std::to_string(i), "", ""}).ok());
  }
  // Three handshakes (the first dial and two refused redials) show the queue survives failed
  // cycles.
  ASSERT_TRUE(WaitUntil([&] { return gw.Handshakes().size() >= 3; }));
  gw.RefuseHandshakes(0);
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 10; }));
  auto got = gw.Messages();
  for (int i = 0; i < 10; ++i) {
    // All ten arrive on connection 2, the first accepted after the refusals, in send order.
    EXPECT_EQ(got[i].connection, 2);
    EXPECT_EQ(got[i].data,
              R"({"type":"relay.error","request_id":"r)" + std::to_string(i) + R"("})");
  }
}

TEST(ConnectionTest, AMessageWhoseWriteFailsIsWrittenByTheNextCycle) {
  TestGateway gw;
  gw.SilentConnections(1);  // the first connection reads nothing: writes stall
  Timings t = FastTimings();
  // Long enough for the next connection to take 24 MB on a busy machine.
  t.ws_write_deadline = std::max<std::chrono::milliseconds>(5s, 1500ms * kSlow);
  // Ten times the write deadline keeps the read deadline from dropping the silent connection
  // before the write times out.
  t.ws_read_deadline = t.ws_write_deadline * 10;  // the silent gateway sends no pong
  t.backoff_initial = 20ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  // 24 << 20 is 24 MiB of 'x'. The silent connection never reads, so the write cannot finish and
  // must hit the write deadline.
  const std::string big(24 << 20, 'x');  // more than the socket buffers hold
  ASSERT_TRUE(conn.Send(Message{"relay.response", "big", "", "\"" + big + "\""}).ok());
  // Queued behind the big message; both must then reach connection 2 in order.
  ASSERT_TRUE(conn.Send(Message{"relay.response", "after", "", ""}).ok());
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 2; }, 20s * kSlow));
  auto errors = rec.Errors();
  ASSERT_EQ(errors.size(), 1u) << errors[1];
  EXPECT_EQ(errors[0], "websocket write: i/o timeout");
  auto got = gw.Messages();
  // The timed-out message is written again in full on the new connection, ahead of the one queued
  // after it.
  EXPECT_EQ(got[0].connection, 2);
  EXPECT_EQ(got[0].data,
            R"({"type":"relay.response","request_id":"big","payload":")" + big + "\"}");
  EXPECT_EQ(got[1].data, R"({"type":"relay.response","request_id":"after"})");
  EXPECT_EQ(rec.Reconnects(), 1);
}

TEST(ConnectionTest, FourMegabyteMessagesPassIntactWhilePingsFlow) {
  TestGateway gw;
  Timings t = FastTimings();
  // A 5 ms ping period keeps control frames interleaving with the large data frames in both
  // directions.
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
  ASSERT_TRUE(gw.WaitRegistered(1));
  std::string body;
  body.reserve(4 << 20);
  // Appends numbers and commas until the size first reaches 4 << 20, giving about 4 MiB to embed
  // as a JSON string.
  for (int i = 0; body.size() < (4u << 20); ++i) body += std::to_string(i) + ",";
  const std::string payload = "{\"body\":\"" + body + "\"}";
  for (int i = 0; i < 3; ++i) {
    // Each round sends a 4 MB request from the gateway and a 4 MB response from the client, so
    // large frames cross both ways at once.
    gw.Send(R"({"type":"relay.request","payload":)" + payload + "}");
    ASSERT_TRUE(conn.Send(Message{"relay.response", "r", "s", payload}).ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return rec.Messages().size() == 3 && gw.Messages().size() == 3; },
                        20s * kSlow));
  // Comparing with == inside EXPECT_TRUE keeps gtest from printing both multi-megabyte strings on
  // a mismatch.
  for (const auto& m : rec.Messages()) EXPECT_TRUE(m.payload == payload);
  for (const auto& m : gw.Messages()) {
    EXPECT_TRUE(m.data ==
                R"({"type":"relay.response","request_id":"r","session_id":"s","payload":)" +
                    payload + "}");
  }
  // At least one ping reached the gateway while the large frames were moving.
  EXPECT_GT(gw.Pings(), 0);
  EXPECT_TRUE(rec.Errors().empty());
}

TEST(ConnectionTest, CloseDuringABackoffWaitEndsItAtOnceWithoutReport) {
  TestGateway gw;
  Timings t = FastTimings();
  // A 5 s initial backoff means the connection is still waiting to redial when Close is called
  // after the 1000 close.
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
  // Lets the connection enter its backoff wait before Close.
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  conn.Close();
  // Close must cut the 5 s wait short, returning in well under a second.
  EXPECT_LT(Clock::now() - start, 1s);
  conn.Close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(rec.Errors().empty());
  // The interrupted wait never led to a redial.
  EXPECT_EQ(gw.Handshakes().size(), 1u);
}

TEST(ConnectionTest, SendAfterCloseFailsAndAFullQueueWaitsForClose) {
  // Never connected: no writer drains the queue.
  LoopConnection conn("ws://127.0.0.1:1/r", "tok", "s", FastTimings());
  // With nothing draining the queue, each Send up to capacity returns ok at once.
  for (size_t i = 0; i < Connection::kSendQueueCapacity; ++i) {
    ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  }
  std::atomic<bool> returned{false};
  Status blocked;
  // One more Send must wait for room; it runs on its own thread because LoopConnection::Send
  // blocks until the send returns.
  std::thread sender([&] {
    blocked = conn.Send(Message{"pong", "", "", ""});
    returned = true;
  });
  // After 100 ms the sender must still be blocked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  int closes = 0;
  conn.SetCloseHandler([&] { ++closes; });
  // Close releases the blocked sender with a kClosed error.
  conn.Close();
  sender.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "connection closed");
  EXPECT_EQ(blocked.error().kind(), ErrorKind::kClosed);
  Status after = conn.Send(Message{"pong", "", "", ""});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "connection closed");
  EXPECT_EQ(closes, 1);
  // A closed connection cannot be connected again.
  Status reconnect = conn.Connect(NoDeadline());
  EXPECT_FALSE(reconnect.ok());
}

TEST(ConnectionTest, SendersWaitingForRoomGoInTheOrderTheyCameOrAllFailOnClose) {
  // Far more senders than the queue holds, all waiting before anything drains it.
  constexpr size_t kCount = 4 * Connection::kSendQueueCapacity;
  std::vector<Message> ms;
  for (size_t i = 0; i < kCount; ++i) {
    ms.push_back(Message{"relay.error", "r" + std::to_string(i), "", ""});
  }
  {
    TestGateway gw;
    LoopConnection conn(gw.Url(), "tok", "s", FastTimings());
    // SendEach starts every sender before Connect, so only the queue's capacity fits and the rest
    // wait until the writer makes room.
    auto sent = conn.SendEach(ms);
    ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
    // get() blocks until all kCount sends have returned.
    for (const Status& s : sent.get()) EXPECT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == kCount; }));
    const auto got = gw.Messages();
    for (size_t i = 0; i < kCount; ++i) {
      // Arrival order matches start order, so waiting senders were admitted in the order they
      // came.
      ASSERT_EQ(got[i].data,
                R"({"type":"relay.error","request_id":"r)" + std::to_string(i) + R"("})");
    }
  }
  // Never connected: Close turns every waiting sender away.
  LoopConnection conn("ws://127.0.0.1:1/r", "tok", "s", FastTimings());
  auto sent = conn.SendEach(ms);
  // A full queue means the first kSendQueueCapacity sends were accepted and the rest are waiting.
  ASSERT_TRUE(WaitUntil([&] { return conn.Queued() == Connection::kSendQueueCapacity; }));
  conn.Close();
  const auto got = sent.get();
  for (size_t i = 0; i < kCount; ++i) {
    // Sends accepted before Close report ok; the waiting ones fail with "connection closed".
    if (i < Connection::kSendQueueCapacity) {
      EXPECT_TRUE(got[i].ok());
    } else {
      ASSERT_FALSE(got[i].ok());
      EXPECT_EQ(got[i].error().message(), "connection closed");
    }
  }
}

TEST(ConnectionTest, RepliesTheKernelAcceptedAreWrittenAgainWhenNoPongConfirmedThem) {
  TestGateway gw;
  gw.SilentConnections(1);  // reads nothing, answers no ping: replies vanish with it
  Timings t = FastTimings();
  // The 300 ms read deadline drops the silent connection, whose pings go unanswered.
  t.ws_read_deadline = 300ms;
  LoopConnection conn(gw.Url(), "tok", "s", t);
  Recorder rec;
  rec.Attach(conn);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(conn.Send(Message{"relay.response", "r" + std::to_string(i), "", ""}).ok());
  }
  // An application-level pong after the replies; it is excluded from the repeated messages counted
  // below.
  ASSERT_TRUE(conn.Send(Message{"pong", "", "", ""}).ok());
  ASSERT_TRUE(WaitUntil([&] { return rec.Reconnects() == 1; }));
  // The second connection gets every reply again, first and in order; the
  // pong to an application ping is not repeated.
  ASSERT_TRUE(WaitUntil([&] { return gw.Messages().size() == 5; }));
  auto got = gw.Messages();
  for (int i = 0; i < 5; ++i) {
    // The repeated replies go to connection 2 in their original order.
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
  // Unacked counts replies written but not yet confirmed. It must reach zero within 2 s, far below
  // the keep-alive period, so a ping sent soon after the burst confirms it.
  ASSERT_TRUE(WaitUntil([&] { return conn.Unacked() == 0; }, 2s));
  EXPECT_GE(gw.Pings(), 1);
  EXPECT_EQ(gw.Messages().size(), 50u);
}

TEST(ConnectionTest, CloseWaitsOnlyBrieflyForAGatewayThatNeverAnswers) {
  TestGateway gw;
  gw.SilentConnections(1);
  Timings t = FastTimings();
  // The real close wait is copied from a default Timings; the bounds below are measured against
  // it.
  t.ws_close_wait = Timings{}.ws_close_wait;  // the real limit
  LoopConnection conn(gw.Url(), "tok", "s", t);
  ASSERT_TRUE(conn.Connect(NoDeadline()).ok());
  const auto start = Clock::now();
  conn.Close();
  const auto took = Clock::now() - start;
  // The silent gateway never answers the close frame, so Close takes the full close wait (less 50
  // ms of slack) and at most one second more.
  EXPECT_GE(took, t.ws_close_wait - 50ms);
  EXPECT_LT(took, t.ws_close_wait + 1s);
}

}  // namespace
}  // namespace fl::relay
