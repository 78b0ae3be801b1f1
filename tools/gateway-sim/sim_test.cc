/*
 * Drives GatewaySim from the outside, as the program would: HTTP calls to the JSON API and the
 * /_sim control routes, and WebSocket clients on the relay. The tests then check both what the
 * client received and what the simulator recorded. The test thread acts while the simulator's I/O
 * thread serves, so a test waits in one of three ways: through the Wait* members, by polling with
 * WaitUntil, or by reading a later message whose arrival shows that an earlier one has been
 * processed. The last two tests run the built executable as a child process and check its output,
 * its signal handling and its exit codes.
 */
#include "tools/gateway-sim/sim.h"

#include <csignal>
#include <set>
#include <thread>

#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim_test_clients.h"

namespace fl::sim {
namespace {

using namespace fl::sim::simtest;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST_F(SimTest, LoginAnswersPerCredential) {
  struct Case {
    std::string body;
    int64_t code;
    std::string message, project, key_id, scope;
  };
  // The two accepted credentials carry different project, key and scope values, so each login's
  // answer can be traced to the credential that was used. Rejected logins still get an envelope
  // with a message and a request_id.
  std::vector<Case> cases = {
      {R"({"token":"fld_test_token"})", 0, "ok", "proj_1", "key_123456789", "project"},
      {R"({"api_key":"flk_test_key"})", 0, "ok", "proj_2", "key_2", "app"},
      {R"({"token":"fld_other"})", 4001, "invalid debug token", "", "", ""},
      {R"({"api_key":"flk_other"})", 4001, "invalid api key", "", "", ""},
  };
  std::set<std::string> tokens;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", base_ + "/api/cli/auth/login", c.body);
    ASSERT_EQ(Code(r), c.code);
    EXPECT_EQ(S(r.env, "message"), c.message);
    EXPECT_FALSE(S(r.env, "request_id").empty());
    // Failed logins have no data object to inspect, so only the envelope is checked for them.
    if (c.code != 0) continue;
    const auto& d = Data(r);
    EXPECT_EQ(S(d, "default_project_id"), c.project);
    EXPECT_EQ(S(d, "key_id"), c.key_id);
    EXPECT_EQ(S(d, "scope_type"), c.scope);
    tokens.insert(S(d, "token"));
  }
  // Two successful logins give two distinct login tokens, and neither of them echoes the
  // credential that was sent.
  EXPECT_EQ(tokens.size(), 2u);  // fresh login tokens, not the credentials
  EXPECT_FALSE(tokens.count("fld_test_token"));
}

TEST_F(SimTest, BearerCallsRefuseUnknownOrExpiredTokens) {
  std::string body = R"({"project_id":"","name":"","local_host":"127.0.0.1","local_port":3000})";
  // Two bearers are tried: no Authorization value at all, and a token the simulator never issued.
  // Both get the same 4002 envelope that an expired token gets.
  for (const std::string& bearer : {std::string(), std::string("flt_unknown")}) {
    auto r = Call("POST", base_ + "/api/cli/sessions", body, bearer);
    EXPECT_EQ(Code(r), 4002);
    EXPECT_EQ(S(r.env, "message"), "login token invalid or expired");
  }
  std::string token = LoginToken();
  auto ok = Call("POST", base_ + "/api/cli/sessions", body, token);
  ASSERT_EQ(Code(ok), 0);
  std::string sid = S(Data(ok), "session_id");
  EXPECT_EQ(S(Data(ok), "ws_url"),
            "ws://127.0.0.1:" + std::to_string(sim_.port()) + "/relay/" + sid);
  EXPECT_FALSE(S(Data(ok), "debug_url").empty());
  EXPECT_FALSE(S(Data(ok), "expires_at").empty());

  // Expiry applies to every bearer route, so both a create call and a heartbeat on an existing
  // session now answer 4002.
  sim_.ExpireLoginTokens();
  auto expired = Call("POST", base_ + "/api/cli/sessions", body, token);
  EXPECT_EQ(Code(expired), 4002);
  EXPECT_EQ(
      Code(Call("POST", base_ + "/api/cli/sessions/" + sid + "/heartbeat", std::nullopt, token)),
      4002);
}

TEST_F(SimTest, SessionCallsAreRecorded) {
  auto [token, sid] = NewSession();
  ASSERT_FALSE(sid.empty());
  for (const char* op : {"heartbeat", "heartbeat", "close"}) {
    auto r = Call("POST", base_ + "/api/cli/sessions/" + sid + "/" + op, std::nullopt, token);
    EXPECT_EQ(Code(r), 0) << op;
  }
  auto sessions = sim_.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Two heartbeats and one close are applied to the stored session. create_body holds the exact
  // JSON text of the create call that NewSession made.
  EXPECT_EQ(sessions[0].heartbeats, 2);
  EXPECT_TRUE(sessions[0].closed);
  EXPECT_EQ(sessions[0].create_body,
            R"({"project_id":"p","name":"n","local_host":"127.0.0.1","local_port":3000})");

  auto calls = sim_.ApiCalls();
  // Five calls in all: the login and create from NewSession, two heartbeats, and the close. Header
  // names are recorded as the client sent them.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/api/cli/auth/login");
  EXPECT_EQ(calls[0].body, R"({"token":"fld_test_token"})");
  EXPECT_EQ(calls[4].target, "/api/cli/sessions/" + sid + "/close");
  EXPECT_EQ(calls[4].headers.at("Authorization"), "Bearer " + token);
  EXPECT_EQ(calls[4].headers.at("Content-Type"), "application/json");
  // WaitForApiCall counts matching calls in total, so a count of 2 is already met and a count of 3
  // times out after 50 ms.
  EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid + "/heartbeat", 1s, 2));
  EXPECT_FALSE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid + "/heartbeat", 50ms, 3));

  auto unknown = Call("POST", base_ + "/api/cli/sessions/s_nope/heartbeat", std::nullopt, token);
  EXPECT_NE(Code(unknown), 0);
}

TEST_F(SimTest, InjectedApiFaultsHitTheirRouteOnly) {
  std::string token = LoginToken();
  // Two create-session calls are made to fail. A login made before them must not use up either
  // failure.
  sim_.FailNextApiCalls(Route::kCreateSession, 5001, "boom", 2);
  std::string body = R"({"project_id":"","name":"","local_host":"h","local_port":1})";
  // Login is another route: unaffected.
  EXPECT_EQ(Code(Call("POST", base_ + "/api/cli/auth/login", R"({"token":"fld_test_token"})")), 0);
  for (int i = 0; i < 2; ++i) {
    auto r = Call("POST", base_ + "/api/cli/sessions", body, token);
    // An injected fault keeps HTTP status 200 and puts the failure in the envelope code and
    // message.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Code(r), 5001);
    EXPECT_EQ(S(r.env, "message"), "boom");
  }
  // A third create call succeeds, because the count of two failures is spent.
  EXPECT_EQ(Code(Call("POST", base_ + "/api/cli/sessions", body, token)), 0);

  // With no route given, the stall applies to every route, login included.
  sim_.StallApi(300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(Call("POST", base_ + "/api/cli/auth/login", R"({"token":"fld_test_token"})")), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(SimTest, StoredAndUnknownRequests) {
  std::string token = LoginToken();
  // The fields are in RequestDetail's declaration order. The expected JSON below shows that the
  // answer keeps this order.
  sim_.StoreRequest({"r_stored",
                     "s_1",
                     "PUT",
                     "/hook",
                     {{"X-A", "1"}},
                     "{\"a\":1}",
                     201,
                     12,
                     "",
                     "webhook",
                     "2024-01-01T00:00:00Z"});
  auto r = Call("GET", base_ + "/api/cli/requests/r_stored", std::nullopt, token);
  ASSERT_EQ(Code(r), 0);
  EXPECT_EQ(json::serialize(r.env.at("data")),
            R"({"request_id":"r_stored","session_id":"s_1","method":"PUT","path":"/hook",)"
            R"("headers":{"X-A":"1"},"body":"{\"a\":1}","status":201,"duration_ms":12,)"
            R"("error_code":"","source":"webhook","created_at":"2024-01-01T00:00:00Z"})");
  auto missing = Call("GET", base_ + "/api/cli/requests/r_missing", std::nullopt, token);
  // An unknown request id gets envelope code 4004, not an HTTP error.
  EXPECT_EQ(Code(missing), 4004);
  EXPECT_EQ(S(missing.env, "message"), "request not found");
}

TEST_F(SimTest, HandshakeNeedsTokenInQueryAndHeader) {
  auto [token, sid] = NewSession();
  struct Case {
    std::string target, bearer;
    bool ok;
  };
  // A handshake needs the login token twice, once in the query of the target and once as a bearer
  // header. Any one missing or wrong gets a 401.
  std::vector<Case> cases = {
      {"/relay/" + sid, token, false},                 // no query token
      {Target(sid, token), "", false},                 // no bearer header
      {Target(sid, "flt_wrong"), "flt_wrong", false},  // unknown token
      {Target(sid, token), token, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " bearer=" + c.bearer);
    WsClient client;
    auto ec = client.Connect(sim_.port(), c.target, c.bearer);
    EXPECT_EQ(!ec, c.ok) << ec.message();
    if (!c.ok) {
      // A refused handshake reaches Beast as upgrade_declined, because the server answers a plain
      // HTTP status instead of 101.
      EXPECT_EQ(ec, websocket::error::upgrade_declined);
    }
  }
  auto hs = sim_.Handshakes();
  // Every attempt is recorded, refused ones included, but only the fourth counts as an accepted
  // relay connection.
  ASSERT_EQ(hs.size(), 4u);
  EXPECT_EQ(hs[0].status, 401);
  EXPECT_EQ(hs[1].status, 401);
  EXPECT_EQ(hs[2].status, 401);
  EXPECT_EQ(hs[3].status, 101);
  EXPECT_EQ(hs[3].headers.at("Authorization"), "Bearer " + token);
  EXPECT_EQ(sim_.RelayConnectionsAccepted(), 1);
}

TEST_F(SimTest, DeliveryReachesClientAndReplyIsRecordedByteExact) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  ASSERT_TRUE(sim_.WaitForRelayConnection(1, 2s));

  Delivery d;
  d.request_id = "r_fixed";
  d.method = "PUT";
  d.path = "/hooks/a";
  // The query and headers are given out of order. The expected payload lists them sorted by name,
  // source is not included, and endpoint_url is left out because it is empty.
  d.query = {{"b", "2"}, {"a", "1"}};
  d.headers = {{"X-B", "y"}, {"Content-Type", "application/json"}};
  d.body = "{\"k\":\"v\"}";
  d.timeout_ms = 1500;
  d.created_at = "2024-05-01T10:00:00Z";
  auto rid = sim_.InjectDelivery(d);
  ASSERT_TRUE(rid.ok()) << rid.error().message();
  EXPECT_EQ(*rid, "r_fixed");
  EXPECT_EQ(client.Read(),
            R"({"type":"relay.request","request_id":"r_fixed","session_id":")" + sid +
                R"(","payload":{"request_id":"r_fixed","method":"PUT","path":"/hooks/a",)"
                R"("query":{"a":"1","b":"2"},"headers":{"Content-Type":"application/json",)"
                R"("X-B":"y"},"body":"{\"k\":\"v\"}","timeout_ms":1500,)"
                R"("created_at":"2024-05-01T10:00:00Z"}})");

  // Generated ids; endpoint_url written when set.
  Delivery d2;
  // d2 sets only endpoint_url, so the request id is generated with the "r_" prefix and
  // endpoint_url appears in the payload.
  d2.endpoint_url = "http://127.0.0.1:9/x";
  auto rid2 = sim_.InjectDelivery(d2, sid);
  ASSERT_TRUE(rid2.ok());
  EXPECT_EQ(rid2->rfind("r_", 0), 0u);
  EXPECT_NE(client.Read().find(R"("endpoint_url":"http://127.0.0.1:9/x")"), std::string::npos);

  std::string reply =
      R"({"type":"relay.response","request_id":"r_fixed","session_id":")" + sid +
      R"(","payload":{"type":"relay.response","request_id":"r_fixed","session_id":")" + sid +
      R"(","status":201,"body":"\u003cok\u003e \ufffdA é","duration_ms":7}})";
  client.ws.text(true);
  client.ws.write(asio::buffer(reply));
  auto replies = sim_.WaitForReplies(1, 2s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].data, reply);
  EXPECT_FALSE(replies[0].binary);
  EXPECT_EQ(replies[0].type, "relay.response");
  EXPECT_EQ(replies[0].request_id, "r_fixed");
  EXPECT_EQ(replies[0].connection, 1);

  // Both deliveries have a timing entry, but only r_fixed was answered, so only the first entry
  // has a reply time.
  auto timings = sim_.Timings();
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_TRUE(timings[0].replied.has_value());
  EXPECT_FALSE(timings[1].replied.has_value());

  // The relayed delivery is stored with the outcome of its reply.
  auto r = Call("GET", base_ + "/api/cli/requests/r_fixed", std::nullopt, token);
  ASSERT_EQ(Code(r), 0);
  EXPECT_EQ(S(Data(r), "method"), "PUT");
  EXPECT_EQ(S(Data(r), "body"), "{\"k\":\"v\"}");
  EXPECT_EQ(S(Data(r), "session_id"), sid);
  // status and duration_ms come from the payload of the relay.response. Method and body come from
  // the injected delivery.
  EXPECT_EQ(Data(r).at("status").as_int64(), 201);
  EXPECT_EQ(Data(r).at("duration_ms").as_int64(), 7);
}

TEST_F(SimTest, FragmentedAndBinaryMessagesAreRecordedWhole) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  // Auto-fragmenting with a 16-byte write buffer splits the 300-byte text into many frames. The
  // simulator must record them as one message.
  client.ws.auto_fragment(true);
  client.ws.write_buffer_bytes(16);
  std::string big(300, 'z');
  client.ws.text(true);
  client.ws.write(asio::buffer(big));
  // The explicit length of 3 keeps the embedded NUL byte in the binary message.
  std::string bin("\xff\x00\x41", 3);
  client.ws.binary(true);
  client.ws.write(asio::buffer(bin));
  auto frames = sim_.WaitForFrames(2, 2s);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, big);
  EXPECT_EQ(frames[1].data, bin);
  EXPECT_TRUE(frames[1].binary);
  // Neither message is a relay.response or relay.error envelope, so Replies() stays empty even
  // though both messages are recorded.
  EXPECT_TRUE(sim_.Replies().empty());  // neither is a reply
}

TEST_F(SimTest, CloseRelayWithCode) {
  auto [token, sid] = NewSession();
  // Each code gets a fresh client. Waiting for the disconnect before the next round makes sure
  // that CloseRelay only reaches the new connection.
  for (int code : {1000, 1001, 1011}) {
    SCOPED_TRACE(code);
    WsClient client;
    ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
    ASSERT_TRUE(sim_.CloseRelay(code, "bye now").ok());
    beast::error_code ec;
    client.Read(ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(client.ws.reason().code, code);
    EXPECT_EQ(client.ws.reason().reason, "bye now");
    EXPECT_TRUE(sim_.WaitForRelayDisconnect(2s));
  }
}

TEST_F(SimTest, ProgramCloseIsRecordedAndAnswered) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  // Beast's close blocks until the peer's close frame arrives, so this returning shows that
  // AnswerCloses is on by default.
  client.ws.close(websocket::close_code::normal);  // waits for the answer
  EXPECT_TRUE(sim_.WaitForRelayDisconnect(2s));
  // The pair is the connection number 1 and the normal close code 1000 that the client sent.
  EXPECT_EQ(sim_.ClosesReceived(), (std::vector<std::pair<int, int>>{{1, 1000}}));
}

TEST_F(SimTest, DropRelayEndsWithoutCloseFrame) {
  auto [token, sid] = NewSession();
  // Both a graceful TCP close and a reset are tried. Either way the client sees a read error other
  // than websocket closed, because no close frame arrived.
  for (bool reset : {false, true}) {
    WsClient client;
    ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
    ASSERT_TRUE(sim_.DropRelay(reset).ok());
    beast::error_code ec;
    client.Read(ec);
    EXPECT_TRUE(ec);
    EXPECT_NE(ec, websocket::error::closed);  // no close frame came
  }
}

TEST_F(SimTest, RefusedHandshakesThenAccepted) {
  auto [token, sid] = NewSession();
  sim_.RefuseHandshakes(2);
  // The first two attempts use up the refusals, at the default status 503. The third is accepted.
  for (int i = 0; i < 3; ++i) {
    WsClient client;
    auto ec = client.Connect(sim_.port(), Target(sid, token), token);
    EXPECT_EQ(!ec, i == 2) << i;
  }
  auto hs = sim_.Handshakes();
  ASSERT_EQ(hs.size(), 3u);
  EXPECT_EQ(hs[0].status, 503);
  EXPECT_EQ(hs[1].status, 503);
  EXPECT_EQ(hs[2].status, 101);
}

// A held handshake is recorded when it arrives and answered, accepted or
// refused, only once the stall has passed.
TEST_F(SimTest, HandshakesAreHeldOnDemand) {
  auto [token, sid] = NewSession();
  // The stall is set through the HTTP control route here, and through the C++ member after Reset
  // below. Both paths are covered.
  ASSERT_EQ(Code(Call("POST", base_ + "/_sim/fault", R"({"kind":"handshake_stall","ms":300})")), 0);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    // The refusal is set only for the second round, to show that the stall also delays a refused
    // answer.
    if (refused) sim_.RefuseHandshakes(1);
    const size_t before = sim_.Handshakes().size();
    WsClient client;
    const auto ec = client.Connect(sim_.port(), Target(sid, token), token);
    const auto answered = SimClock::now();
    EXPECT_EQ(!ec, !refused) << ec.message();
    const auto hs = sim_.Handshakes();
    ASSERT_EQ(hs.size(), before + 1);
    EXPECT_EQ(hs.back().status, refused ? 503 : 101);
    // received is taken when the handshake arrives, so the gap to the client's answer is at least
    // the stall.
    EXPECT_GE(answered - hs.back().received, 300ms);
  }
  // Reset clears faults, including the 300 ms stall, so the 200 ms stall below is the only one in
  // effect.
  sim_.Reset();
  sim_.StallHandshakes(200ms);
  WsClient client;
  const auto started = SimClock::now();
  EXPECT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  EXPECT_GE(SimClock::now() - started, 200ms);
}

TEST_F(SimTest, PongsCanBeLostOrGivenForTheLatestPingOnly) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  std::vector<std::string> pongs;
  client.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  // A ping's answered flag is set when its pong is queued. Polling for it avoids racing the I/O
  // thread.
  auto settled = [&](size_t n) {
    // Waits until `n` pings are recorded and the last one is answered.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    for (;;) {
      auto pings = sim_.Pings();
      if (pings.size() >= n && pings[n - 1].answered) return pings;
      if (std::chrono::steady_clock::now() >= deadline) return pings;
      std::this_thread::sleep_for(2ms);
    }
  };
  // The pong for p1 is dropped and p2 is answered normally, so only "p2" reaches the client.
  sim_.DropPongs(1);
  client.ws.ping("p1");
  client.ws.ping("p2");
  ASSERT_EQ(settled(2).size(), 2u);
  // The pong was queued before this application message. Reading the message therefore runs the
  // control callback for the pong first, and the pongs vector is complete.
  ASSERT_TRUE(sim_.SendAppPing().ok());
  EXPECT_EQ(client.Read(), R"({"type":"ping"})");
  EXPECT_EQ(pongs, (std::vector<std::string>{"p2"}));

  // The three pings arrive within the half-second wait, so only the latest one, p5, is answered.
  // p3 and p4 are recorded as unanswered. p1 is also unanswered, because its pong was dropped.
  sim_.AnswerLatestPingOnly(true);
  client.ws.ping("p3");
  client.ws.ping("p4");
  client.ws.ping("p5");
  auto pings = settled(5);
  ASSERT_EQ(pings.size(), 5u);
  EXPECT_FALSE(pings[0].answered);
  EXPECT_FALSE(pings[2].answered);
  EXPECT_FALSE(pings[3].answered);
  EXPECT_TRUE(pings[4].answered);
  ASSERT_TRUE(sim_.SendAppPing().ok());
  EXPECT_EQ(client.Read(), R"({"type":"ping"})");
  EXPECT_EQ(pongs, (std::vector<std::string>{"p2", "p5"}));
}

TEST_F(SimTest, PingsAnsweredUntilTurnedOff) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  int pongs = 0;
  client.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pongs++;
  });
  auto wait_pings = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (sim_.PingsReceived().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    return sim_.PingsReceived().size();
  };
  // A pong, if any, is queued before the application ping that follows it,
  // so reading that message has processed the pong.
  client.ws.ping({});
  ASSERT_EQ(wait_pings(1), 1u);
  ASSERT_TRUE(sim_.SendAppPing().ok());
  EXPECT_EQ(client.Read(), R"({"type":"ping"})");
  EXPECT_EQ(pongs, 1);

  // With pongs off, a ping is still recorded, but no pong is queued, so the count stays at 1.
  sim_.AnswerPings(false);
  client.ws.ping({});
  ASSERT_EQ(wait_pings(2), 2u);
  // A text message with type "pong" is ordinary data, not a control pong. It is recorded as a
  // frame and does not change the pong count.
  client.ws.write(asio::buffer(std::string(R"({"type":"pong"})")));
  ASSERT_EQ(sim_.WaitForFrames(1, 2s).size(), 1u);  // data still recorded
  ASSERT_TRUE(sim_.SendAppPing().ok());
  EXPECT_EQ(client.Read(), R"({"type":"ping"})");
  EXPECT_EQ(pongs, 1);
}

TEST_F(SimTest, RawMessagesAndAppPing) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  ASSERT_TRUE(sim_.SendAppPing().ok());
  EXPECT_EQ(client.Read(), R"({"type":"ping"})");
  // SendRaw does not check that the data is JSON, so malformed text arrives unchanged.
  ASSERT_TRUE(sim_.SendRaw("{not json").ok());
  EXPECT_EQ(client.Read(), "{not json");
  // 200000 bytes, sent as binary, arrives whole and is marked binary on the client.
  std::string huge(200000, 'h');
  ASSERT_TRUE(sim_.SendRaw(huge, true).ok());
  EXPECT_EQ(client.Read(), huge);
  EXPECT_TRUE(client.ws.got_binary());
}

TEST_F(SimTest, NoRelayConnectionIsAnError) {
  // No relay client has connected in this test, so each relay action fails instead of queuing.
  EXPECT_FALSE(sim_.InjectDelivery(Delivery{}).ok());
  EXPECT_FALSE(sim_.SendAppPing().ok());
  EXPECT_FALSE(sim_.CloseRelay(1000).ok());
}

TEST_F(SimTest, ControlRoutesOverHttp) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));

  // Three deliveries, one in flight at a time.
  auto r = Call("POST", base_ + "/_sim/deliveries",
                R"({"delivery":{"method":"GET","path":"/p"},"count":3,"concurrency":1})");
  ASSERT_EQ(Code(r), 0) << r.body;
  const auto& ids = Data(r).at("request_ids").as_array();
  ASSERT_EQ(ids.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string msg = client.Read();
    json::object env = json::parse(msg).as_object();
    std::string rid = S(env, "request_id");
    EXPECT_EQ(rid, ids[i].as_string());
    // Nothing more arrives before the reply.
    EXPECT_EQ(sim_.Timings().size(), i + 1);
    // relay.error counts as a reply just as relay.response does.
    std::string reply = R"({"type":"relay.error","request_id":")" + rid + R"(","session_id":")" +
                        sid + R"(","payload":{"error_code":"LOCAL_TIMEOUT"}})";
    client.ws.write(asio::buffer(reply));
    ASSERT_EQ(sim_.WaitForReplies(i + 1, 2s).size(), i + 1);
  }

  // The control route returns the recorded replies as decoded objects, in arrival order.
  auto replies = Call("GET", base_ + "/_sim/replies");
  ASSERT_EQ(Code(replies), 0);
  const auto& arr = replies.env.at("data").as_array();
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(S(arr[0].as_object(), "type"), "relay.error");
  EXPECT_EQ(S(arr[0].as_object(), "request_id"), ids[0].as_string());

  // A fault set over HTTP.
  ASSERT_EQ(Code(Call("POST", base_ + "/_sim/fault",
                      R"({"kind":"api_code","route":"heartbeat","code":4002,"message":"gone"})")),
            0);
  auto hb = Call("POST", base_ + "/api/cli/sessions/" + sid + "/heartbeat", std::nullopt, token);
  EXPECT_EQ(Code(hb), 4002);
  EXPECT_EQ(S(hb.env, "message"), "gone");
  // An unknown fault kind is rejected with a non-zero envelope code.
  EXPECT_NE(Code(Call("POST", base_ + "/_sim/fault", R"({"kind":"nonsense"})")), 0);

  // Raw message and close over HTTP.
  ASSERT_EQ(Code(Call("POST", base_ + "/_sim/fault", R"({"kind":"send_raw","text":"[1,2"})")), 0);
  EXPECT_EQ(client.Read(), "[1,2");

  auto calls = Call("GET", base_ + "/_sim/calls");
  ASSERT_EQ(Code(calls), 0);
  const auto& call_list = calls.env.at("data").as_array();
  // Calls to /_sim routes are not recorded, so only the login and create from NewSession plus the
  // heartbeat remain.
  ASSERT_EQ(call_list.size(), 3u);  // login, create, heartbeat: control calls are not recorded
  EXPECT_EQ(S(call_list[2].as_object(), "target"), "/api/cli/sessions/" + sid + "/heartbeat");

  // Reset over HTTP clears recorded replies and API calls. The relay connection stays open for the
  // close fault below.
  ASSERT_EQ(Code(Call("POST", base_ + "/_sim/reset")), 0);
  EXPECT_TRUE(sim_.Replies().empty());
  EXPECT_TRUE(sim_.ApiCalls().empty());

  ASSERT_EQ(Code(Call("POST", base_ + "/_sim/fault", R"({"kind":"close","code":1001})")), 0);
  beast::error_code ec;
  client.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, 1001);
}

TEST_F(SimTest, AccountingCountsRepliesPerRequestId) {
  auto [token, sid] = NewSession();
  WsClient first, second;
  ASSERT_FALSE(first.Connect(sim_.port(), Target(sid, token), token));
  ASSERT_FALSE(second.Connect(sim_.port(), Target(sid, token), token));
  // The newest relay is the current one: the second client gets the deliveries.
  for (std::string rid : {"r_once", "r_twice", "r_never"}) {
    Delivery d;
    d.request_id = rid;
    ASSERT_TRUE(sim_.InjectDelivery(d).ok());
    EXPECT_NE(second.Read().find(rid), std::string::npos);
  }
  // Replies come over either relay; a pong and a stranger's reply as well.
  std::vector<std::pair<WsClient*, std::string>> sends = {
      {&second, ReplyText("relay.response", "r_once", sid)},
      {&second, ReplyText("relay.response", "r_twice", sid)},
      {&first, ReplyText("relay.error", "r_twice", sid)},
      {&first, R"({"type":"pong","request_id":"r_never"})"},
      {&second, ReplyText("relay.error", "r_stranger", sid)},
  };
  for (auto& [client, text] : sends) client->ws.write(asio::buffer(text));
  // All five messages, pong included, are data frames. Waiting for all of them ensures that the
  // accounting has seen every one.
  ASSERT_EQ(sim_.WaitForFrames(sends.size(), 2s).size(), sends.size());

  ReplyAccounting a = sim_.Accounting();
  EXPECT_EQ(a.relayed, 3u);
  EXPECT_EQ(a.answered, 2u);
  EXPECT_EQ(a.missing, 1u);
  EXPECT_EQ(a.missing_ids, std::vector<std::string>{"r_never"});
  EXPECT_EQ(a.duplicated, 1u);
  EXPECT_EQ(a.duplicated_ids, std::vector<std::string>{"r_twice"});
  EXPECT_EQ(a.duplicate_replies, 1u);
  EXPECT_EQ(a.unexpected_replies, 1u);
  EXPECT_EQ(a.not_sent, 0u);
  EXPECT_EQ(a.pending, 0u);
  auto r = Call("GET", base_ + "/_sim/accounting");
  ASSERT_EQ(Code(r), 0);
  // The HTTP form lists the counts in ReplyAccounting's field order, followed by the three ID
  // lists.
  EXPECT_EQ(json::serialize(r.env.at("data")),
            R"({"relayed":3,"answered":2,"missing":1,"duplicated":1,"duplicate_replies":1,)"
            R"("not_sent":0,"pending":0,"unexpected_replies":1,"missing_ids":["r_never"],)"
            R"("duplicated_ids":["r_twice"],"not_sent_ids":[]})");

  sim_.Reset();
  a = sim_.Accounting();
  // Reset also forgets the accounting.
  EXPECT_EQ(a.relayed + a.unexpected_replies, 0u);
  EXPECT_TRUE(a.missing_ids.empty());
}

TEST_F(SimTest, DeliveriesThatNeverLeftAreNotSent) {
  Delivery d;
  d.request_id = "r_lost";
  EXPECT_FALSE(sim_.InjectDelivery(d).ok());
  // The JSON payload is an object without request_id, so one is generated. It is still counted as
  // not sent.
  EXPECT_FALSE(sim_.InjectDeliveryJson(R"({"method":"GET"})").ok());
  // Over HTTP, no open relay gives status 409 with envelope code 4009. The request_id given in the
  // body is still counted as not sent.
  auto refused = Call("POST", base_ + "/_sim/deliveries", R"({"request_id":"r_lost_http"})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Code(refused), 4009);
  // A relay that the simulator is closing takes no more deliveries.
  auto [token, sid] = NewSession();
  WsClient closing;
  ASSERT_FALSE(closing.Connect(sim_.port(), Target(sid, token), token));
  // CloseRelay starts the closing handshake. A connection being closed no longer takes deliveries,
  // even when it is addressed by session id.
  ASSERT_TRUE(sim_.CloseRelay(1001).ok());
  d.request_id = "r_after_close";
  EXPECT_FALSE(sim_.InjectDelivery(d, sid).ok());
  // One of three deliveries in flight when the relay drops: the other two
  // never leave.
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  // Concurrency 1 holds deliveries two and three until the first is answered. Dropping the relay
  // first means those two are never written.
  auto batch = Call("POST", base_ + "/_sim/deliveries",
                    R"({"delivery":{"path":"/p"},"count":3,"concurrency":1})");
  ASSERT_EQ(Code(batch), 0) << batch.body;
  const auto& ids = Data(batch).at("request_ids").as_array();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(client.Read().find(std::string(ids[0].as_string())), std::string::npos);
  ASSERT_TRUE(sim_.DropRelay().ok());
  // The six not-sent ids are r_lost, the generated id, r_lost_http, r_after_close and the batch's
  // second and third ids. They are listed in order of injection.
  ASSERT_TRUE(WaitUntil([&] { return sim_.Accounting().not_sent == 6; }, 5s));

  ReplyAccounting a = sim_.Accounting();
  ASSERT_EQ(a.not_sent_ids.size(), 6u);
  EXPECT_EQ(a.not_sent_ids[0], "r_lost");
  EXPECT_EQ(a.not_sent_ids[1].rfind("r_", 0), 0u);  // a fresh id
  EXPECT_EQ(a.not_sent_ids[2], "r_lost_http");
  EXPECT_EQ(a.not_sent_ids[3], "r_after_close");
  EXPECT_EQ(a.not_sent_ids[4], ids[1].as_string());
  EXPECT_EQ(a.not_sent_ids[5], ids[2].as_string());
  // The first batch delivery was written before the drop, so it counts as relayed and missing, not
  // as not sent.
  EXPECT_EQ(a.relayed, 1u);  // written, never answered
  EXPECT_EQ(a.missing_ids, std::vector<std::string>{std::string(ids[0].as_string())});
  EXPECT_EQ(a.pending, 0u);
  auto r = Call("GET", base_ + "/_sim/accounting");
  EXPECT_EQ(json::serialize(Data(r).at("not_sent")), "6");
}

TEST_F(SimTest, PongEchoesPingPayloadAfterEarlierFramesAreRecorded) {
  auto [token, sid] = NewSession();
  WsClient client;
  ASSERT_FALSE(client.Connect(sim_.port(), Target(sid, token), token));
  struct Pong {
    std::string payload;
    size_t frames_recorded;  // by the simulator when the pong arrived
  };
  std::vector<Pong> pongs;
  client.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) {
      pongs.push_back({std::string(payload), sim_.Frames().size()});
    }
  });
  // The payloads cover an empty one, plain text, bytes including NUL and 0xFF, and 125 bytes, the
  // largest payload a WebSocket control frame allows.
  const std::vector<std::string> payloads = {"", "ack-1", std::string("\x00\xff", 2),
                                             std::string(125, 'p')};
  constexpr size_t kBurst = 20;
  for (size_t k = 0; k < payloads.size(); ++k) {
    SCOPED_TRACE(k);
    // Twenty data messages are sent before each ping. A pong is only queued after all earlier
    // frames of the connection are processed, so when the pong arrives the simulator has recorded
    // 20 × (k+1) frames.
    for (size_t i = 0; i < kBurst; ++i) {
      client.ws.write(asio::buffer(R"({"type":"note","n":)" + std::to_string(i) + "}"));
    }
    client.ws.ping(websocket::ping_data(payloads[k].data(), payloads[k].size()));
    ASSERT_TRUE(WaitUntil([&] { return sim_.Pings().size() == k + 1; }, 2s));
    // The pong is queued before this application ping: reading one reads both.
    ASSERT_TRUE(sim_.SendAppPing().ok());
    EXPECT_EQ(client.Read(), R"({"type":"ping"})");
    ASSERT_EQ(pongs.size(), k + 1);
    EXPECT_EQ(pongs[k].payload, payloads[k]);
    // The frame count is taken inside the control callback, so it shows what was recorded before
    // the pong came out, not after the read.
    EXPECT_EQ(pongs[k].frames_recorded, kBurst * (k + 1));
    PingFrame p = sim_.Pings()[k];
    EXPECT_EQ(p.payload, payloads[k]);
    EXPECT_EQ(p.connection, 1);
    EXPECT_EQ(p.messages_before, kBurst * (k + 1));
    EXPECT_TRUE(p.answered);
  }
  // Silent pongs: the ping is still recorded with its payload.
  sim_.AnswerPings(false);
  client.ws.ping("quiet");
  ASSERT_TRUE(WaitUntil([&] { return sim_.Pings().size() == payloads.size() + 1; }, 2s));
  ASSERT_TRUE(sim_.SendAppPing().ok());
  EXPECT_EQ(client.Read(), R"({"type":"ping"})");
  EXPECT_EQ(pongs.size(), payloads.size());
  EXPECT_EQ(sim_.Pings().back().payload, "quiet");
  EXPECT_FALSE(sim_.Pings().back().answered);
  EXPECT_EQ(sim_.PingsReceived().size(), payloads.size() + 1);
}

TEST_F(SimTest, StartRejectsOtherAddresses) {
  GatewaySim other;
  EXPECT_FALSE(other.Start("0.0.0.0:0").ok());
  EXPECT_FALSE(other.Start("127.0.0.1:notaport").ok());
  // MaskSecret keeps the first five characters and adds a UTF-8 ellipsis.
  EXPECT_EQ(MaskSecret("fld_demo_token"), "fld_d\xE2\x80\xA6");
}

TEST(GatewaySimExecutable, ServesLogsMaskedAndStopsOnSignal) {
  int port = fl::test::UnusedPort();
  std::string exe = fl::test::BinaryPath("fernloop-gateway-sim");
  // An unused port is picked in advance so that the test knows the URL to wait for in the output.
  fl::test::Process p({{exe, "--listen", "127.0.0.1:" + std::to_string(port), "--debug-token",
                        "fld_secret_value"}});
  ASSERT_TRUE(p.WaitForOutput("listening on http://127.0.0.1:" + std::to_string(port)))
      << p.Output() << p.ErrorOutput();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto login = Call("POST", base + "/api/cli/auth/login", R"({"token":"fld_secret_value"})");
  ASSERT_EQ(Code(login), 0);
  std::string token = S(Data(login), "token");
  auto session = Call("POST", base + "/api/cli/sessions",
                      R"({"project_id":"","name":"","local_host":"h","local_port":1})", token);
  std::string sid = S(Data(session), "session_id");
  // The log line shows only the masked prefix of the debug token.
  EXPECT_TRUE(p.WaitForOutput("login ok for debug token fld_s\xE2\x80\xA6\n"));
  EXPECT_TRUE(p.WaitForOutput("session " + sid + " created\n"));
  // The default demo key is replaced by the given token; no secret is printed whole.
  EXPECT_EQ(Code(Call("POST", base + "/api/cli/auth/login", R"({"token":"fld_demo_token"})")),
            4001);
  // SIGTERM should end the process cleanly with exit code 0. The collected output must not contain
  // the debug token or the issued login token.
  p.Signal(SIGTERM);
  auto r = p.Wait(10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("fld_secret_value"), std::string::npos);
  EXPECT_EQ(r.out.find(token), std::string::npos);
}

TEST(GatewaySimExecutable, HelpAndBadArguments) {
  std::string exe = fl::test::BinaryPath("fernloop-gateway-sim");
  auto help = fl::test::RunProcess({{exe, "--help"}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--listen ADDR"), std::string::npos);
  EXPECT_NE(help.out.find("GET  /_sim/accounting"), std::string::npos);
  auto bad = fl::test::RunProcess({{exe, "--listen", "0.0.0.0:7750"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace fl::sim
