// End-to-end tests of `listen`: the built program against the in-process
// gateway simulator and local HTTP endpoints, with a private configuration
// directory. Each test checks the exact console text, the exact replies the
// gateway received and the exit status; every test also checks that no
// credential used by the test was ever printed.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "config/config.h"
#include "tests/e2e/session_helpers.h"
#include "tests/support/http_proxy.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr char kDebugToken[] = "fld_e2e_debug_token_7f3a91";
constexpr char kApiKey[] = "flk_e2e_api_key_c41d55";
constexpr char kExpires[] = "2030-01-02T03:04:05Z";
constexpr char kDebugUrl[] = "https://debug.example/session";
constexpr char kCreatedAt[] = "2024-05-06T07:08:09Z";
constexpr char kFarewell[] = "\n✔ Session closed. Goodbye.\n";

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Durations vary from run to run: "Duration:      12ms" and "duration_ms":12.
std::string NormaliseDurations(const std::string& s) {
  static const std::regex kPrinted(R"((  Duration: +)\d+ms)");
  static const std::regex kWire(R"("duration_ms":\d+)");
  return std::regex_replace(std::regex_replace(s, kPrinted, "$1Nms"), kWire, R"("duration_ms":N)");
}

// The announcement of a session, with "<sid>" for the session identifier.
std::string Announcement(const std::string& fallback) {
  return "\n✔ Connected to FernLoop CLI Gateway\n\n"
         "  Session:       <sid>\n"
         "  Fallback Target: " +
         fallback +
         "\n"
         "  Debug URL:     " +
         kDebugUrl +
         "\n"
         "  Expires:       " +
         kExpires +
         "\n\n"
         "  Waiting for requests...\n\n";
}

// An endpoint that answers every request at once and keeps the connection:
// one that closed without saying so would race the next delivery sent on it.
HttpServer::Handler Answer(int status, std::string reason, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
  return [=](const HttpRequest&, HttpConn& c) {
    c.Respond(status, body, headers, reason);
    return true;
  };
}

struct ParsedOutcome {
  std::string type, error_code;
};

// The payload type and error code of a reply.
ParsedOutcome Outcome(const std::string& data) {
  ParsedOutcome o;
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec || !v.is_object()) return o;
  const json::object* payload =
      v.get_object().contains("payload") ? v.get_object().at("payload").if_object() : nullptr;
  if (payload == nullptr) return o;
  if (auto* t = payload->if_contains("type"); t && t->is_string()) o.type = t->get_string();
  if (auto* e = payload->if_contains("error_code"); e && e->is_string()) {
    o.error_code = e->get_string();
  }
  return o;
}

class ListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = sim_.Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    sim_.AddDebugToken(kDebugToken, {.default_project_id = "proj_e2e"});
    sim_.AddApiKey(kApiKey, {.default_project_id = ""});
    sim_.SetSessionAnswer(kDebugUrl, kExpires);
    auto login =
        api::NewClient(sim_.BaseUrl(), "").LoginWithToken(Context::WithTimeout(10s), kDebugToken);
    ASSERT_TRUE(login.ok()) << login.error().message();
    login_token_ = login->token;
    sim_.Reset();  // the login above is not the program's traffic
  }

  // No credential may reach the console, whatever the test did.
  void TearDown() override {
    std::vector<std::string> secrets = {kDebugToken, kApiKey, login_token_};
    for (const sim::SessionInfo& s : sim_.Sessions()) secrets.push_back(s.login_token);
    for (const std::string& text : printed_) {
      for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        EXPECT_EQ(text.find(secret), std::string::npos)
            << "secret " << sim::MaskSecret(secret) << " printed in:\n"
            << text;
      }
    }
  }

  void WriteConfig(int port, const std::string& token) {
    config::Config cfg = config::DefaultConfig();
    cfg.endpoint = sim_.BaseUrl();
    cfg.token = token;
    cfg.default_port = port;
    home_.Write("fernloop/config.yaml", config::EncodeConfig(cfg));
  }
  void WriteConfig(int port) { WriteConfig(port, login_token_); }
  std::string ConfigText() const { return home_.Read("fernloop/config.yaml"); }

  config::Config SavedConfig() const { return SavedConfigIn(home_.path()); }

  // `timings` non-empty: the test build with shortened limits.
  ProcessOptions Options(std::vector<std::string> args, const std::string& timings = "") {
    args.insert(args.begin(), "listen");
    return IsolatedProgram(home_.path(), args, timings);
  }

  std::unique_ptr<Process> Start(std::vector<std::string> args, const std::string& timings = "") {
    return std::make_unique<Process>(Options(std::move(args), timings));
  }

  ProcessResult RunToEnd(std::vector<std::string> args) {
    ProcessResult r = RunProcess(Options(std::move(args)), 30s);
    printed_.push_back(r.out);
    printed_.push_back(r.err);
    return r;
  }

  // Waits until the session serves: announced, relay connected, and the
  // signal wait reached (it follows the dial at once).
  void ServeReady(Process& p) {
    ASSERT_TRUE(p.WaitForOutput("  Waiting for requests...\n\n", 20s)) << p.Output();
    sid_ = WaitForRelaySession(sim_, 10s);
    ASSERT_FALSE(sid_.empty()) << "no relay connection";
    std::this_thread::sleep_for(300ms);
  }

  ProcessResult Finish(Process& p, int sig = SIGINT) {
    p.Signal(sig);
    ProcessResult r = p.Wait(20s);
    printed_.push_back(r.out);
    printed_.push_back(r.err);
    return r;
  }

  // Injects and waits for the reply; returns its exact bytes.
  std::string Deliver(const sim::Delivery& d, size_t replies_before) {
    auto rid = sim_.InjectDelivery(d);
    EXPECT_TRUE(rid.ok()) << rid.error().message();
    auto replies = sim_.WaitForReplies(replies_before + 1, 15s);
    if (replies.size() <= replies_before) return "<no reply>";
    return replies[replies_before].data;
  }

  std::string Norm(const std::string& s) const {
    return NormaliseDurations(ReplaceAll(s, sid_, "<sid>"));
  }

  TempDir home_;
  sim::GatewaySim sim_;
  std::string login_token_;
  std::string sid_;
  std::vector<std::string> printed_;
};

sim::Delivery MakeDelivery(std::string rid, std::string endpoint_url, std::string path) {
  sim::Delivery d;
  d.request_id = std::move(rid);
  d.endpoint_url = std::move(endpoint_url);
  d.path = std::move(path);
  d.created_at = kCreatedAt;
  return d;
}

// --- messages ---------------------------------------------------------------

TEST_F(ListenTest, AppPingIsAnsweredWithABarePongAndNothingIsPrinted) {
  WriteConfig(4321);
  auto p = Start({});
  ServeReady(*p);
  // Output as it happens: with stdout a pipe, the whole announcement is
  // readable while the program still waits for its signal.
  const std::string announce = Announcement("http://127.0.0.1:4321");
  EXPECT_EQ(ReplaceAll(p->Output(), sid_, "<sid>"), announce);

  ASSERT_TRUE(sim_.SendAppPing().ok());
  const auto frames = sim_.WaitForFrames(1, 10s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, R"({"type":"pong"})");
  EXPECT_FALSE(frames[0].binary);

  // The relay handshake authenticates with the login token, in the query
  // and as a bearer header.
  const auto hs = sim_.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/relay/" + sid_ + "?token=" + login_token_);
  EXPECT_EQ(hs[0].headers.at("Authorization"), "Bearer " + login_token_);

  std::this_thread::sleep_for(200ms);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"), announce + kFarewell);
  EXPECT_EQ(sim_.Frames().size(), 1u);
}

TEST_F(ListenTest, JsonDeliveryIsForwardedShownAndAnswered) {
  HttpServer local(Answer(200, "OK", R"({"ok":true,"n":[1,2]})",
                          {{"Content-Type", "application/json"}, {"X-Reply", "r1"}}));
  const int fallback = UnusedPort();
  WriteConfig(fallback);
  auto p = Start({});
  ServeReady(*p);

  sim::Delivery d =
      MakeDelivery("req_json_1", local.url() + "/old/path?keep=1#frag", "/hooks/order");
  d.query = {{"b", "x y"}, {"a", "1"}};
  d.headers = {{"Content-Type", "application/json"}, {"X-Custom", "blue"}, {"Host", "evil"}};
  d.body = R"({"amount":42,"tags":[]})";
  d.timeout_ms = 5000;
  const std::string reply = Deliver(d, 0);

  // What the endpoint received.
  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hooks/order?a=1&b=x+y");
  EXPECT_EQ(reqs[0].body, R"({"amount":42,"tags":[]})");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(local.port()));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "23");
  EXPECT_EQ(reqs[0].Header("X-Custom"), "blue");
  std::map<std::string, std::string> program_headers;
  for (const auto& [name, value] : reqs[0].headers) {
    if (name.starts_with("X-Fernloop") || name.starts_with("X-FernLoop")) {
      program_headers[name] = value;
    }
  }
  EXPECT_EQ(program_headers, (std::map<std::string, std::string>{
                                 {"X-Fernloop-Debug", "true"},
                                 {"X-Fernloop-Request-Id", "req_json_1"},
                                 {"X-Fernloop-Session-Id", sid_},
                             }));

  // The reply, byte for byte but the duration.
  EXPECT_EQ(Norm(reply),
            R"({"type":"relay.response","request_id":"req_json_1","session_id":"<sid>",)"
            R"("payload":{"type":"relay.response","request_id":"req_json_1","session_id":"<sid>",)"
            R"("status":200,"headers":{"Content-Length":"21","Content-Type":"application/json",)"
            R"("X-Reply":"r1"},"body":"{\"ok\":true,\"n\":[1,2]}","duration_ms":N}})");

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string target = local.url() + "/hooks/order?a=1&b=x+y";
  EXPECT_EQ(Norm(r.out), Announcement("http://127.0.0.1:" + std::to_string(fallback)) +
                             "\n"
                             "Received Delivery Attempt\n"
                             "───────────────────\n"
                             "  Request ID:    req_json_1\n"
                             "  Method:        POST\n"
                             "  Endpoint URL:  " +
                             local.url() +
                             "/old/path?keep=1#frag\n"
                             "  Endpoint Path: /hooks/order?a=1&b=x+y\n"
                             "  Request Target: " +
                             target +
                             "\n"
                             "  Timeout:       5000ms\n"
                             "  Created At:    2024-05-06T07:08:09Z\n"
                             "  Forwarded Headers:\n"
                             "    Content-Type: application/json\n"
                             "    X-Custom: blue\n"
                             "    X-FernLoop-Debug: true\n"
                             "    X-FernLoop-Request-ID: req_json_1\n"
                             "    X-FernLoop-Session-ID: <sid>\n"
                             "  Request Body:\n"
                             "    {\n"
                             "      \"amount\": 42,\n"
                             "      \"tags\": []\n"
                             "    }\n"
                             "\n"
                             "Endpoint Response\n"
                             "───────────────────\n"
                             "  Status:        200 OK\n"
                             "  Duration:      Nms\n"
                             "  Response Headers:\n"
                             "    Content-Length: 21\n"
                             "    Content-Type: application/json\n"
                             "    X-Reply: r1\n"
                             "  Response Body:\n"
                             "    {\n"
                             "      \"ok\": true,\n"
                             "      \"n\": [\n"
                             "        1,\n"
                             "        2\n"
                             "      ]\n"
                             "    }\n"
                             "\n" +
                             kFarewell);
}

TEST_F(ListenTest, NotFoundRefusedAndTimedOutTargets) {
  HttpServer not_found(Answer(404, "Not Found", "nope"));
  std::atomic<bool> stop{false};
  HttpServer slow([&stop](const HttpRequest&, HttpConn& c) {
    for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(50ms);
    c.Respond(200, "late");
    return false;
  });
  const int refused = UnusedPort();
  WriteConfig(UnusedPort());
  auto p = Start({});
  ServeReady(*p);

  sim::Delivery a = MakeDelivery("req_404", not_found.url(), "/missing");
  a.method = "GET";
  EXPECT_EQ(Norm(Deliver(a, 0)),
            R"({"type":"relay.response","request_id":"req_404","session_id":"<sid>",)"
            R"("payload":{"type":"relay.response","request_id":"req_404","session_id":"<sid>",)"
            R"("status":404,"headers":{"Content-Length":"4"},"body":"nope","duration_ms":N}})");

  const std::string refused_url = "http://127.0.0.1:" + std::to_string(refused);
  sim::Delivery b = MakeDelivery("req_refused", refused_url + "/x", "/hook");
  EXPECT_EQ(
      Norm(Deliver(b, 1)),
      R"({"type":"relay.error","request_id":"req_refused","session_id":"<sid>",)"
      R"("payload":{"type":"relay.error","request_id":"req_refused","session_id":"<sid>",)"
      R"("error_code":"CONNECTION_REFUSED","message":"CONNECTION_REFUSED","duration_ms":N}})");

  sim::Delivery c = MakeDelivery("req_slow", slow.url(), "/slow");
  c.timeout_ms = 1;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Norm(Deliver(c, 2)),
            R"({"type":"relay.error","request_id":"req_slow","session_id":"<sid>",)"
            R"("payload":{"type":"relay.error","request_id":"req_slow","session_id":"<sid>",)"
            R"("error_code":"LOCAL_TIMEOUT","message":"LOCAL_TIMEOUT","duration_ms":N}})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  stop = true;

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = Norm(r.out);
  const std::string blocks = out.substr(out.find("  Waiting for requests...\n\n") + 27);
  EXPECT_EQ(blocks,
            "\n"
            "Received Delivery Attempt\n"
            "───────────────────\n"
            "  Request ID:    req_404\n"
            "  Method:        GET\n"
            "  Endpoint URL:  " +
                not_found.url() +
                "\n"
                "  Endpoint Path: /missing\n"
                "  Request Target: " +
                not_found.url() +
                "/missing\n"
                "  Created At:    2024-05-06T07:08:09Z\n"
                "  Forwarded Headers:\n"
                "    X-FernLoop-Debug: true\n"
                "    X-FernLoop-Request-ID: req_404\n"
                "    X-FernLoop-Session-ID: <sid>\n"
                "  Request Body:\n"
                "    -\n"
                "\n"
                "Endpoint Response\n"
                "───────────────────\n"
                "  Status:        404 Not Found\n"
                "  Duration:      Nms\n"
                "  Response Headers:\n"
                "    Content-Length: 4\n"
                "  Response Body:\n"
                "    nope\n"
                "\n"
                "\n"
                "Received Delivery Attempt\n"
                "───────────────────\n"
                "  Request ID:    req_refused\n"
                "  Method:        POST\n"
                "  Endpoint URL:  " +
                refused_url +
                "/x\n"
                "  Endpoint Path: /hook\n"
                "  Request Target: " +
                refused_url +
                "/hook\n"
                "  Created At:    2024-05-06T07:08:09Z\n"
                "  Forwarded Headers:\n"
                "    X-FernLoop-Debug: true\n"
                "    X-FernLoop-Request-ID: req_refused\n"
                "    X-FernLoop-Session-ID: <sid>\n"
                "  Request Body:\n"
                "    -\n"
                "\n"
                "Forward Error\n"
                "───────────────────\n"
                "  Request ID:    req_refused\n"
                "  Method:        POST\n"
                "  Endpoint Path: /hook\n"
                "  Request Target: " +
                refused_url +
                "/hook\n"
                "  Error:         CONNECTION_REFUSED\n"
                "  Duration:      Nms\n"
                "  Hint: the request target refused the connection.\n"
                "        Check the Endpoint URL and confirm that its HTTP service is listening.\n"
                "\n"
                "\n"
                "Received Delivery Attempt\n"
                "───────────────────\n"
                "  Request ID:    req_slow\n"
                "  Method:        POST\n"
                "  Endpoint URL:  " +
                slow.url() +
                "\n"
                "  Endpoint Path: /slow\n"
                "  Request Target: " +
                slow.url() +
                "/slow\n"
                "  Timeout:       1ms\n"
                "  Created At:    2024-05-06T07:08:09Z\n"
                "  Forwarded Headers:\n"
                "    X-FernLoop-Debug: true\n"
                "    X-FernLoop-Request-ID: req_slow\n"
                "    X-FernLoop-Session-ID: <sid>\n"
                "  Request Body:\n"
                "    -\n"
                "\n"
                "Forward Error\n"
                "───────────────────\n"
                "  Request ID:    req_slow\n"
                "  Method:        POST\n"
                "  Endpoint Path: /slow\n"
                "  Request Target: " +
                slow.url() +
                "/slow\n"
                "  Error:         LOCAL_TIMEOUT\n"
                "  Duration:      Nms\n"
                "\n" +
                kFarewell);
}

TEST_F(ListenTest, AFastDeliveryIsAnsweredBeforeASlowEarlierOne) {
  HttpServer slow([](const HttpRequest&, HttpConn& c) {
    std::this_thread::sleep_for(1s);
    c.Respond(200, "slow");
    return false;
  });
  HttpServer fast(Answer(200, "OK", "fast"));
  WriteConfig(UnusedPort());
  auto p = Start({});
  ServeReady(*p);

  ASSERT_TRUE(sim_.InjectDelivery(MakeDelivery("req_slow", slow.url(), "/s")).ok());
  ASSERT_TRUE(sim_.InjectDelivery(MakeDelivery("req_fast", fast.url(), "/f")).ok());
  const auto replies = sim_.WaitForReplies(2, 10s);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].request_id, "req_fast");
  EXPECT_EQ(replies[1].request_id, "req_slow");
  EXPECT_LT(replies[0].received, sim_.Timings()[0].sent + 700ms);

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Count(r.out, "Received Delivery Attempt\n"), 2u);
  EXPECT_EQ(Count(r.out, "Endpoint Response\n"), 2u);
}

TEST_F(ListenTest, SensitiveHeadersAreMaskedOnlyInThePrintout) {
  HttpServer local(Answer(200, "OK", "", {{"set-cookie", "sid=abc123"}, {"X-Plain", "shown"}}));
  WriteConfig(UnusedPort());
  auto p = Start({});
  ServeReady(*p);

  sim::Delivery d = MakeDelivery("req_mask", local.url(), "/m");
  d.headers = {{"AUTHORIZATION", "Bearer abc.def"}, {"cookie", "a=1; b=2"}, {"X-Api-Key", "k123"}};
  const std::string reply = Deliver(d, 0);

  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer abc.def");
  EXPECT_EQ(reqs[0].Header("Cookie"), "a=1; b=2");
  EXPECT_EQ(reqs[0].Header("X-Api-Key"), "k123");
  EXPECT_EQ(Norm(reply),
            R"({"type":"relay.response","request_id":"req_mask","session_id":"<sid>",)"
            R"("payload":{"type":"relay.response","request_id":"req_mask","session_id":"<sid>",)"
            R"("status":200,"headers":{"Content-Length":"0","Set-Cookie":"sid=abc123",)"
            R"("X-Plain":"shown"},"body":"","duration_ms":N}})");

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = Norm(r.out);
  EXPECT_NE(out.find("  Forwarded Headers:\n"
                     "    AUTHORIZATION: [REDACTED]\n"
                     "    X-Api-Key: k123\n"
                     "    X-FernLoop-Debug: true\n"
                     "    X-FernLoop-Request-ID: req_mask\n"
                     "    X-FernLoop-Session-ID: <sid>\n"
                     "    cookie: [REDACTED]\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Response Headers:\n"
                     "    Content-Length: 0\n"
                     "    Set-Cookie: [REDACTED]\n"
                     "    X-Plain: shown\n"
                     "  Response Body:\n"
                     "    -\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("abc.def"), std::string::npos);
  EXPECT_EQ(out.find("abc123"), std::string::npos);
  EXPECT_EQ(out.find("a=1"), std::string::npos);
}

TEST_F(ListenTest, UnparsablePayloadsPrintOneLineAndSendNothing) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(local.port());
  auto p = Start({});
  ServeReady(*p);

  for (const char* payload :
       {R"("just a string")", R"([1,2,3])", R"({"request_id":"r_bad","timeout_ms":"soon"})",
        R"({"request_id":"r_frac","timeout_ms":1.5})",
        R"({"request_id":"r_hdr","headers":{"A":1}})"}) {
    ASSERT_TRUE(sim_.InjectDeliveryJson(payload).ok()) << payload;
  }
  ASSERT_TRUE(sim_.SendRaw(R"({"type":"relay.request","request_id":"r_nopayload"})").ok());
  // A null payload is an empty delivery: GET / on the fallback target.
  ASSERT_TRUE(sim_.InjectDeliveryJson("null").ok());
  const auto replies = sim_.WaitForReplies(1, 10s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Norm(replies[0].data),
            R"({"type":"relay.response","session_id":"<sid>",)"
            R"("payload":{"type":"relay.response","request_id":"","session_id":"<sid>",)"
            R"("status":200,"headers":{"Content-Length":"2"},"body":"ok","duration_ms":N}})");
  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/");
  EXPECT_EQ(reqs[0].Header("X-Fernloop-Request-Id"), "");
  std::this_thread::sleep_for(300ms);

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sim_.Frames().size(), 1u);
  EXPECT_EQ(Count(r.out, "✖ Failed to parse request: "), 6u) << r.out;
  EXPECT_EQ(Count(r.out, "Received Delivery Attempt\n"), 1u) << r.out;
  EXPECT_NE(
      r.out.find("  Request Target: http://127.0.0.1:" + std::to_string(local.port()) + "/\n"),
      std::string::npos)
      << r.out;
  // Each failure is exactly one line.
  std::regex line(R"(✖ Failed to parse request: [^\n]+\n)");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator()),
      6);
}

// What a terminal received, as the program wrote it: the terminal's own CRs
// (it turns line feeds into CR LF) and the program's own colour sequences
// taken out.
std::string TerminalText(const std::string& received) {
  std::string out = ReplaceAll(received, "\r\n", "\n");
  for (const char* sgr : {"\x1b[0m", "\x1b[1m", "\x1b[2m", "\x1b[22m", "\x1b[31m", "\x1b[32m",
                          "\x1b[33m", "\x1b[34m", "\x1b[36m"}) {
    out = ReplaceAll(out, sgr, "");
  }
  return out;
}

// No control character is left in `out` (see TerminalText) that could drive
// a terminal: C0 but line feed, tab and a CR of CR LF; DEL; C1 as UTF-8;
// raw bytes that are not UTF-8.
void ExpectNoRawControls(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const bool c0 = c < 0x20 && c != '\n' && c != '\t' &&
                    !(c == '\r' && i + 1 < out.size() && out[i + 1] == '\n');
    const bool c1 = c == 0xc2 && i + 1 < out.size() &&
                    static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) <= 0x9f;
    ASSERT_FALSE(c0 || c == 0x7f || c1 || c == 0x9b || c == 0xff)
        << "raw control byte " << int(c) << " at " << i << " in:\n"
        << out.substr(i > 80 ? i - 80 : 0, 160);
  }
}

// Text from the gateway's deliveries and from the endpoint's answer reaches a
// real terminal with every control character shown as \xNN, so that it can
// neither clear the screen, retitle the window, write the clipboard, move the
// cursor nor hide what came before; the program's own colours stay.
TEST_F(ListenTest, OutsideTextCannotDriveTheTerminal) {
  static const char kBody[] =
      "clear\x1b[2J del\x7f c1\xc2\x85 raw\x9b bad\xff nul\0 cr\rx\r\nend\x1b]52;c;eA==\x07";
  const std::string body(kBody, sizeof kBody - 1);
  HttpServer local([&body](const HttpRequest&, HttpConn& c) {
    return c.Write(
        "HTTP/1.1 200 OK\r\nX-Title: a\x1b]0;pwned\x07z\r\nX-Csi: \xc2\x9b"
        "2J\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  WriteConfig(local.port());
  ProcessOptions o = Options({});
  o.env["NO_COLOR"] = std::nullopt;
  o.env["TERM"] = "xterm";
  o.stdin_devnull = false;
  o.pty = true;  // a real terminal, so colours are on
  Process p(o);
  // A terminal ends lines with CR LF.
  ASSERT_TRUE(p.WaitForOutput("  Waiting for requests...\r\n", 20s)) << p.Output();
  sid_ = WaitForRelaySession(sim_, 10s);
  ASSERT_FALSE(sid_.empty());
  ASSERT_TRUE(sim_.InjectDeliveryJson(
                      R"({"request_id":"r\u001b[31m","method":"PO\u0007ST","path":"/p\u001b[Hq",)"
                      R"("endpoint_url":"\u009b6n","created_at":"t\u000dx",)"
                      R"("headers":{"X-Esc\u001b":"v\u001b]0;t\u0007","X-Cr":"a\rb"},)"
                      R"("body":"b\u001b[2J\r\n\u0085\u007f"})")
                  .ok());
  ASSERT_TRUE(
      sim_.InjectDeliveryJson(R"({"request_id":"ok","method":"POST","path":"/fine"})").ok());
  ASSERT_EQ(sim_.WaitForReplies(2, 15s).size(), 2u);
  ASSERT_TRUE(p.WaitForOutput("Endpoint Response", 10s));
  const ProcessResult r = Finish(p);
  const std::string out = TerminalText(r.out);
  ExpectNoRawControls(out);
  // Each field shows its text with the escapes visible, byte for byte.
  for (const char* shown : {
           "  Request ID:    r\\x1b[31m\n",
           "  Method:        PO\\x07ST\n",
           "  Endpoint URL:  \\x9b6n\n",
           "  Endpoint Path: /p\\x1b[Hq\n",
           "  Created At:    t\\x0dx\n",
           "    X-Cr: a\\x0db\n",
           "    X-Esc\\x1b: v\\x1b]0;t\\x07\n",
           "    b\\x1b[2J\r\n",  // CR LF stays a line break
           "    \\x85\\x7f\n",
           "    X-Title: a\\x1b]0;pwned\\x07z\n",
           "    X-Csi: \\x9b2J\n",
           "    clear\\x1b[2J del\\x7f c1\\x85 raw\\x9b bad\\xff nul\\x00 cr\\x0dx\r\n",
           "    end\\x1b]52;c;eA==\\x07\n",
       }) {
    EXPECT_NE(out.find(shown), std::string::npos) << "missing: " << shown << "\nin:\n" << out;
  }
}

TEST_F(ListenTest, HeaderValuesWithLineBreaksAreNeverSent) {
  HttpServer local(Answer(200, "OK", "ok"));
  WriteConfig(UnusedPort());
  auto p = Start({});
  ServeReady(*p);
  for (const char* value : {"a\r\nInjected: yes", "a\nInjected: yes", "a\rInjected: yes"}) {
    SCOPED_TRACE(value);
    const size_t before = sim_.Replies().size();
    sim::Delivery d = MakeDelivery("req_crlf", local.url(), "/h");
    d.headers = {{"X-Evil", value}};
    const ParsedOutcome got = Outcome(Deliver(d, before));
    EXPECT_EQ(got.type, "relay.error");
    EXPECT_EQ(got.error_code.rfind("NETWORK_ERROR: ", 0), 0u) << got.error_code;
  }
  EXPECT_TRUE(local.requests().empty());
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// --- session start ----------------------------------------------------------

TEST_F(ListenTest, ExpiredLoginTokenOnCreateClearsTheSavedToken) {
  WriteConfig(3000);
  sim_.FailNextApiCalls(sim::Route::kCreateSession, 4002, "login token expired");
  const ProcessResult r = RunToEnd({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "✖ Login token is invalid or expired.\n"
            "  Run 'fernloop-cli login --token <debug_token>' to refresh your login,\n"
            "  or 'fernloop-cli listen --token <debug_token> --port 3000' for a one-time session.\n"
            "  Cleared expired local token from local config.\n");
  EXPECT_EQ(r.err.rfind("Error: login token invalid or expired: API error 4002: login token "
                        "expired\nUsage:\n",
                        0),
            0u)
      << r.err;
  const config::Config saved = SavedConfig();
  EXPECT_EQ(saved.token, "");
  EXPECT_EQ(saved.endpoint, sim_.BaseUrl());
  EXPECT_EQ(ConfigText().find(login_token_), std::string::npos);
}

TEST_F(ListenTest, AnExpiredLoginTokenThatCannotBeClearedIsReportedAndKept) {
  WriteConfig(3000);
  const std::string before = ConfigText();
  // A folder where the lock file belongs: every save fails, loading does not.
  home_.Write("fernloop/config.yaml.lock/blocker", "");
  sim_.FailNextApiCalls(sim::Route::kCreateSession, 4002, "login token expired");
  const ProcessResult r = RunToEnd({});
  EXPECT_EQ(r.exit_code, 1);
  const std::string advice =
      "✖ Login token is invalid or expired.\n"
      "  Run 'fernloop-cli login --token <debug_token>' to refresh your login,\n"
      "  or 'fernloop-cli listen --token <debug_token> --port 3000' for a one-time session.\n"
      "⚠ Failed to clear expired local token: ";
  EXPECT_EQ(r.out.rfind(advice, 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n', advice.size()), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.err.rfind("Error: login token invalid or expired: API error 4002: login token "
                        "expired\nUsage:\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(ListenTest, OtherCreateFailure) {
  WriteConfig(3000);
  const std::string before = ConfigText();
  sim_.FailNextApiCalls(sim::Route::kCreateSession, 5001, "quota exceeded");
  const ProcessResult r = RunToEnd({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "✖ Failed to create session: API error 5001: quota exceeded\n");
  EXPECT_EQ(r.err.rfind("Error: create session: API error 5001: quota exceeded\nUsage:\n", 0), 0u)
      << r.err;
  EXPECT_EQ(ConfigText(), before);
}

// The gateway's message reaches both streams of a real terminal: the styled
// line on standard output and the "Error: " report on standard error. Neither
// may retitle the window or clear the screen; plain messages stay as they are.
TEST_F(ListenTest, TheGatewaysMessageCannotDriveTheTerminalFromEitherStream) {
  WriteConfig(3000);
  const struct {
    std::string message, shown;
  } cases[] = {
      {"quota exceeded", "quota exceeded"},
      {"Kontingent \xc3\xbc"
       "berschritten \xe2\x80\x94 100% {\"a\": [1]}\ttab",
       "Kontingent \xc3\xbc"
       "berschritten \xe2\x80\x94 100% {\"a\": [1]}\ttab"},
      {"\x1b]0;pwned\x07\x1b[2J\x1b[Hgone \xc2\x9b"
       "6n del\x7f cr\rx nul" +
           std::string(1, '\0') + " end\x1b]52;c;eA==\x07",
       "\\x1b]0;pwned\\x07\\x1b[2J\\x1b[Hgone \\x9b6n del\\x7f cr\\x0dx nul\\x00 "
       "end\\x1b]52;c;eA==\\x07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    sim_.FailNextApiCalls(sim::Route::kCreateSession, 4001, c.message);
    ProcessOptions o = Options({});
    o.env["NO_COLOR"] = std::nullopt;
    o.env["TERM"] = "xterm";
    o.stdin_devnull = false;
    o.pty = true;  // a real terminal, so colours are on
    o.stderr_on_pty = true;
    const ProcessResult r = RunProcess(o, 30s);
    printed_.push_back(r.out);
    EXPECT_EQ(r.exit_code, 1);
    const std::string out = TerminalText(r.out);
    ExpectNoRawControls(out);
    const std::string styled = "✖ Failed to create session: API error 4001: " + c.shown + "\n";
    const std::string report = "Error: create session: API error 4001: " + c.shown + "\nUsage:\n";
    EXPECT_EQ(out.rfind(styled + report, 0), 0u) << out;
  }
}

TEST_F(ListenTest, RefusedRelayHandshakeAfterTheAnnouncement) {
  WriteConfig(4321);
  sim_.RefuseHandshakes(1, 503);
  const ProcessResult r = RunToEnd({});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_FALSE(sim_.Sessions().empty());
  sid_ = sim_.Sessions().back().session_id;
  const std::string out = ReplaceAll(r.out, sid_, "<sid>");
  const std::string announce = Announcement("http://127.0.0.1:4321");
  ASSERT_EQ(out.substr(0, announce.size()), announce);
  const std::string rest = out.substr(announce.size());
  EXPECT_EQ(rest.rfind("✖ WebSocket connection failed: websocket dial: ", 0), 0u) << rest;
  EXPECT_EQ(Count(rest, "\n"), 1u) << rest;
  EXPECT_EQ(r.err.rfind("Error: websocket connect: websocket dial: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nUsage:\n"), std::string::npos) << r.err;
  // The session is left to expire; no heartbeat, no close.
  for (const sim::ApiCall& c : sim_.ApiCalls()) EXPECT_EQ(c.target, "/api/cli/sessions");
}

// --- the relay through an HTTP proxy ------------------------------------------

constexpr char kProxyAuthorization[] = "Basic dXNlcjpwdw==";  // user:pw

TEST_F(ListenTest, RelayProxyCarriesTheRelayThroughItsTunnel) {
  HttpServer local(Answer(200, "OK", "through"));
  WriteConfig(local.port());
  HttpProxy proxy;
  proxy.RequireAuthorization(kProxyAuthorization);
  auto p = Start({"--relay-proxy=http://user:pw@127.0.0.1:" + std::to_string(proxy.port())});
  ServeReady(*p);
  const std::string reply = Deliver(MakeDelivery("req_proxy_1", local.url() + "/hook", "/hook"), 0);
  EXPECT_EQ(Outcome(reply).type, "relay.response") << reply;
  EXPECT_NE(reply.find(R"("body":"through")"), std::string::npos) << reply;
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // One tunnel, to the relay's host and port, with the URL's credentials.
  const std::string relay = "127.0.0.1:" + std::to_string(sim_.port());
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, relay);
  EXPECT_EQ(requests[0].Header("Host"), relay);
  EXPECT_EQ(requests[0].Header("Proxy-Authorization"), kProxyAuthorization);
  // The API and the endpoint are not the relay: reached directly.
  EXPECT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(sim_.Handshakes().size(), 1u);
}

TEST_F(ListenTest, RelayProxyRefusalIsTheRelayDialFailure) {
  WriteConfig(4321);
  HttpProxy proxy;
  proxy.RequireAuthorization(kProxyAuthorization);
  // A bare host:port is an http proxy, as in the environment.
  const ProcessResult r = RunToEnd({"--relay-proxy=127.0.0.1:" + std::to_string(proxy.port())});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_FALSE(sim_.Sessions().empty());
  sid_ = sim_.Sessions().back().session_id;
  EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"),
            Announcement("http://127.0.0.1:4321") +
                "✖ WebSocket connection failed: websocket dial: proxyconnect tcp: 407 Proxy "
                "Authentication Required\n");
  EXPECT_EQ(r.err.rfind("Error: websocket connect: websocket dial: proxyconnect tcp: 407 Proxy "
                        "Authentication Required\nUsage:\n",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(sim_.Handshakes().empty());
}

// A relay behind a public name: only the proxy knows where it is, so the
// session is served only if the environment's proxy carries the relay. A
// relay on a loopback address would never be proxied.
TEST_F(ListenTest, RelayProxyAloneTakesTheEnvironmentsProxyForTheRelaysURL) {
  constexpr char kRelayHost[] = "relay.fernloop.test";
  sim_.AdvertiseRelayHost(kRelayHost);
  HttpServer local(Answer(200, "OK", "env"));
  WriteConfig(local.port());
  HttpProxy proxy;
  proxy.MapHost(kRelayHost, "127.0.0.1");
  ProcessOptions o = Options({"--relay-proxy"});
  // A ws relay takes HTTP_PROXY; HTTPS_PROXY leads nowhere.
  o.env["HTTP_PROXY"] = proxy.url();
  o.env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(UnusedPort());
  o.env["NO_PROXY"] = std::nullopt;
  o.env["no_proxy"] = std::nullopt;
  Process p(o);
  ServeReady(p);
  const std::string reply = Deliver(MakeDelivery("req_env_1", local.url() + "/hook", "/hook"), 0);
  EXPECT_EQ(Outcome(reply).type, "relay.response") << reply;
  const ProcessResult r = Finish(p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string relay = std::string(kRelayHost) + ":" + std::to_string(sim_.port());
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, relay);
  EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
  ASSERT_EQ(sim_.Handshakes().size(), 1u);
  EXPECT_EQ(sim_.Handshakes()[0].headers.at("Host"), relay);
}

TEST_F(ListenTest, UnusableRelayProxiesAreOptionErrorsBeforeASessionIsCreated) {
  WriteConfig(3000);
  const struct {
    std::string arg, shown, why;
  } cases[] = {
      {"--relay-proxy=socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080",
       "unsupported proxy scheme \"socks5\""},
      {"--relay-proxy=https://proxy.corp:443", "https://proxy.corp:443",
       "unsupported proxy scheme \"https\""},
      // The password stays off the screen.
      {"--relay-proxy=http://user:s3cret@proxy.corp:99999", "http://user:***@proxy.corp:99999",
       "invalid port \"99999\" in proxy URL"},
      {"--relay-proxy=", "", "missing host in proxy URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const ProcessResult r = RunToEnd({c.arg});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: invalid argument \"" + c.shown +
                              "\" for \"--relay-proxy\" flag: " + c.why + "\nUsage:\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
  }
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(ListenTest, NotAuthenticated) {
  WriteConfig(3000, "");
  const ProcessResult r = RunToEnd({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.out,
      "✖ Not authenticated.\n"
      "  Run 'fernloop-cli login --token <debug_token>' to login,\n"
      "  or 'fernloop-cli listen --token <debug_token> --port 3000' for a one-time session.\n");
  EXPECT_EQ(r.err.rfind("Error: not authenticated\nUsage:\n", 0), 0u) << r.err;
  EXPECT_TRUE(sim_.ApiCalls().empty());
}

TEST_F(ListenTest, OneTimeTokenWithoutSaveLeavesTheFileAlone) {
  WriteConfig(3000, "old_saved_token");
  const std::string before = ConfigText();
  auto p = Start({"--token", kDebugToken});
  ServeReady(*p);
  const sim::SessionInfo session = sim_.Sessions().back();
  EXPECT_NE(session.login_token, "old_saved_token");
  EXPECT_NE(session.login_token, login_token_);
  EXPECT_EQ(sim_.Handshakes().at(0).headers.at("Authorization"), "Bearer " + session.login_token);
  // The login's default project goes into the session request.
  EXPECT_NE(session.create_body.find(R"("project_id":"proj_e2e")"), std::string::npos)
      << session.create_body;
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"), Announcement("http://127.0.0.1:3000") + kFarewell);
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(ListenTest, OneTimeTokenWithSaveStoresTheGatewayToken) {
  WriteConfig(3000, "old_saved_token");
  auto p = Start({"--token", kDebugToken, "--key", kApiKey, "--save"});
  ServeReady(*p);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"),
            "✔ Config saved.\n" + Announcement("http://127.0.0.1:3000") + kFarewell);
  const config::Config saved = SavedConfig();
  EXPECT_EQ(saved.token, sim_.Sessions().back().login_token);
  EXPECT_EQ(saved.project_id, "proj_e2e");
  // Only the debug token was used to log in.
  for (const sim::ApiCall& c : sim_.ApiCalls()) {
    EXPECT_EQ(c.body.find(kApiKey), std::string::npos) << c.target;
  }
}

TEST_F(ListenTest, OneTimeApiKeyLogin) {
  WriteConfig(3000, "");
  auto p = Start({"--key", kApiKey});
  ServeReady(*p);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"), Announcement("http://127.0.0.1:3000") + kFarewell);
  EXPECT_EQ(SavedConfig().token, "");
}

TEST_F(ListenTest, CommandLineOptionsReachTheForwarder) {
  std::atomic<bool> stop{false};
  HttpServer local([&stop](const HttpRequest& req, HttpConn& c) {
    if (req.target.find("slow") != std::string::npos) {
      for (int i = 0; i < 40 && !stop; ++i) std::this_thread::sleep_for(50ms);
    }
    c.Respond(200, "ok");
    return true;
  });
  WriteConfig(3000);
  auto p = Start({"--host", "localhost", "--port", std::to_string(local.port()), "--path-prefix",
                  "/api/", "--header", "X-Extra:one", "--header", "X-Time:12:30,X-Request-Id:x",
                  "--timeout", "400ms", "--name", "e2e session", "--project-id", "proj_flag"});
  ServeReady(*p);
  const std::string body = sim_.Sessions().back().create_body;
  EXPECT_NE(body.find(R"("project_id":"proj_flag")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("name":"e2e session")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("local_host":"localhost")"), std::string::npos) << body;

  // No usable endpoint URL: the fallback target built from the options.
  sim::Delivery d = MakeDelivery("req_opts", "localhost:3000", "/hooks");
  d.headers = {{"X-Extra", "delivery"}};
  const std::string reply = Deliver(d, 0);
  EXPECT_NE(reply.find(R"("status":200)"), std::string::npos) << reply;
  auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/hooks");
  EXPECT_EQ(reqs[0].Header("Host"), "localhost:" + std::to_string(local.port()));
  EXPECT_EQ(reqs[0].Header("X-Extra"), "one");
  EXPECT_EQ(reqs[0].Header("X-Time"), "12:30");
  EXPECT_EQ(reqs[0].Header("X-Request-Id"), "x");
  EXPECT_EQ(reqs[0].Header("X-Fernloop-Request-Id"), "req_opts");

  // --timeout bounds every forward.
  const std::string timed_out = Deliver(MakeDelivery("req_opts_slow", "", "/slow"), 1);
  EXPECT_NE(timed_out.find(R"("error_code":"LOCAL_TIMEOUT")"), std::string::npos) << timed_out;
  stop = true;

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = ReplaceAll(r.out, sid_, "<sid>");
  EXPECT_NE(out.find("  Fallback Target: http://localhost:" + std::to_string(local.port()) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  Request Target: http://localhost:" + std::to_string(local.port()) +
                     "/api/hooks\n"
                     "  Created At:    2024-05-06T07:08:09Z\n"
                     "  Forwarded Headers:\n"
                     "    X-Extra: one\n"
                     "    X-FernLoop-Debug: true\n"
                     "    X-FernLoop-Request-ID: req_opts\n"
                     "    X-FernLoop-Session-ID: <sid>\n"
                     "    X-Request-Id: x\n"
                     "    X-Time: 12:30\n"),
            std::string::npos)
      << out;
}

// --- shutdown and keep-alive ------------------------------------------------

TEST_F(ListenTest, InterruptAndTerminationEndTheSessionInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    sim_.Reset();
    WriteConfig(3000);
    auto p = Start({}, "api_heartbeat_period=150ms");
    ServeReady(*p);
    const std::string sid = sid_;
    const std::string heartbeat = "/api/cli/sessions/" + sid + "/heartbeat";
    EXPECT_TRUE(sim_.WaitForApiCall("POST", heartbeat, 5s, 2));
    const ProcessResult r = Finish(*p, sig);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReplaceAll(r.out, sid, "<sid>"), Announcement("http://127.0.0.1:3000") + kFarewell);
    EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid + "/close", 1s));
    const auto closes = sim_.ClosesReceived();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].second, 1000);
    // No heartbeat after the close call.
    const auto calls = sim_.ApiCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().target, "/api/cli/sessions/" + sid + "/close");
    for (const sim::SessionInfo& s : sim_.Sessions()) {
      if (s.session_id != sid) continue;
      EXPECT_TRUE(s.closed);
      EXPECT_GE(s.heartbeats, 2);
    }
  }
}

TEST_F(ListenTest, ReconnectsAfterTheRelayIsLost) {
  struct Case {
    std::string name;
    std::function<void(sim::GatewaySim&)> fault;
    bool warns;
  };
  const Case cases[] = {
      {"drop", [](sim::GatewaySim& s) { ASSERT_TRUE(s.DropRelay(false).ok()); }, true},
      {"reset", [](sim::GatewaySim& s) { ASSERT_TRUE(s.DropRelay(true).ok()); }, true},
      {"close 1001", [](sim::GatewaySim& s) { ASSERT_TRUE(s.CloseRelay(1001, "going away").ok()); },
       true},
      {"close 1000", [](sim::GatewaySim& s) { ASSERT_TRUE(s.CloseRelay(1000).ok()); }, false},
  };
  HttpServer local(Answer(200, "OK", "ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Reset();
    const int before = sim_.RelayConnectionsAccepted();
    WriteConfig(local.port());
    auto p = Start({}, "backoff_initial=100ms,backoff_max=400ms");
    ServeReady(*p);

    c.fault(sim_);
    ASSERT_TRUE(p->WaitForOutput("✔ Reconnected.\n", 10s)) << p->Output();
    ASSERT_TRUE(sim_.WaitForRelayConnection(before + 2, 5s));
    const std::string reply = Deliver(MakeDelivery("req_after_" + c.name, "", "/later"), 0);
    EXPECT_NE(reply.find(R"("status":200)"), std::string::npos) << reply;
    EXPECT_EQ(sim_.Replies().at(0).connection, before + 2);

    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string out = ReplaceAll(r.out, sid_, "<sid>");
    const std::string announce = Announcement("http://127.0.0.1:" + std::to_string(local.port()));
    ASSERT_EQ(out.substr(0, announce.size()), announce);
    const std::string rest = out.substr(announce.size());
    if (c.warns) {
      EXPECT_EQ(rest.rfind("⚠ Connection error: ", 0), 0u) << rest;
      EXPECT_LT(rest.find("⚠ Connection error: "), rest.find("✔ Reconnected.\n"));
    } else {
      EXPECT_EQ(rest.rfind("✔ Reconnected.\n\nReceived Delivery Attempt\n", 0), 0u) << rest;
    }
    EXPECT_EQ(Count(rest, "✔ Reconnected.\n"), 1u) << rest;
    EXPECT_TRUE(rest.ends_with(kFarewell));
  }
}

TEST_F(ListenTest, WithoutReconnectionALostRelayLeavesTheSessionRunning) {
  WriteConfig(3000);
  auto p = Start({"--no-reconnect"}, "backoff_initial=100ms,api_heartbeat_period=200ms");
  ServeReady(*p);
  ASSERT_TRUE(sim_.DropRelay(true).ok());
  ASSERT_TRUE(p->WaitForOutput("⚠ Connection error: ", 5s)) << p->Output();
  // No re-dial; the gateway session is still kept alive.
  EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/heartbeat", 3s, 3));
  EXPECT_EQ(sim_.Handshakes().size(), 1u);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("Reconnected."), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(kFarewell)) << r.out;
  EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/close", 1s));
}

TEST_F(ListenTest, ConnectionErrorsNeverShowTheRelayToken) {
  // Failed reconnection attempts print the dial error; the dialled URL
  // carries the token in its query.
  WriteConfig(3000);
  auto p = Start({}, "backoff_initial=100ms,backoff_max=200ms");
  ServeReady(*p);
  sim_.RefuseHandshakes(3, 401);
  ASSERT_TRUE(sim_.DropRelay(true).ok());
  ASSERT_TRUE(p->WaitForOutput("✔ Reconnected.\n", 15s)) << p->Output();
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Count(r.out, "⚠ Connection error: reconnect failed (retry in "), 3u) << r.out;
  // TearDown checks that no token was printed.
}

// A connection to 127.0.0.1:`port` that has sent `request`, its reads
// giving up after `silence` without data; false if it could not connect.
bool SendRaw(boost::asio::ip::tcp::socket& socket, int port, const std::string& request,
             timeval silence) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  if (ec) return false;
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
  asio::write(socket, asio::buffer(request), ec);
  return true;
}

// One GET over 127.0.0.1 with the Host header given; the whole answer, or
// what arrived within 10 s.
std::string RawGet(int port, const std::string& target, const std::string& host) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  if (!SendRaw(socket, port, request, timeval{10, 0})) return "";
  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

// One GET over 127.0.0.1 on an answer that stays open (an event stream):
// what arrived until `until` matched it, or until `wait` passed.
std::string GetUntil(int port, const std::string& target, const std::string& host,
                     const std::regex& until, std::chrono::seconds wait) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (!SendRaw(socket, port, request, timeval{1, 0})) return "";
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!std::regex_search(answer, until) && std::chrono::steady_clock::now() < deadline) {
    // recv itself, not Asio's blocking read, which waits again after the
    // receive timeout and would never give up.
    char buf[4096];
    const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;
    }
  }
  return answer;
}

// A page opened after the deliveries gets them from the session's history
// with the members of the live feed: a failure's code beside its text, and
// a status's reason phrase beside the status.
TEST_F(ListenTest, TheInspectorsHistoryCarriesFailureCodesAndReasonPhrases) {
  HttpServer local(Answer(404, "Not Found", "nope"));
  WriteConfig(local.port());
  auto p = Start({"--inspect=127.0.0.1:0"});
  ServeReady(*p);
  std::smatch m;
  const std::string shown = p->Output();
  ASSERT_TRUE(std::regex_search(
      shown, m,
      std::regex("  Inspector:     http://127\\.0\\.0\\.1:([0-9]+)/\\?key=([A-Za-z0-9_-]+)\n")))
      << shown;
  const std::string port = m[1], key = m[2];
  Deliver(MakeDelivery("req_found", "", "/x"), 0);
  Deliver(MakeDelivery("req_refused", "http://127.0.0.1:" + std::to_string(UnusedPort()), "/y"), 1);

  const std::regex found(
      R"(data: \{"type":"delivery\.response","time":"[^"]+","request_id":"req_found",)"
      R"("status":404,"status_text":"Not Found","duration_ms":\d+,)");
  const std::regex refused(
      R"(data: \{"type":"delivery\.error","time":"[^"]+","request_id":"req_refused",)"
      R"("error":"CONNECTION_REFUSED","error_code":"CONNECTION_REFUSED","duration_ms":\d+\}\n)");
  const std::string feed =
      GetUntil(std::stoi(port), "/events?key=" + key, "127.0.0.1:" + port, refused, 15s);
  EXPECT_TRUE(std::regex_search(feed, found)) << feed;
  EXPECT_TRUE(std::regex_search(feed, refused)) << feed;

  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The URL of the inspector names its address as the user gave it, and an
// address other machines can reach is warned of once, after the
// announcement; the page is served at that URL.
TEST_F(ListenTest, TheInspectorsUrlNamesItsAddressAndANetworkAddressIsWarnedOf) {
  struct Case {
    const char* address;
    const char* host;  // in the URL
    bool warned;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false},
      {"127.0.0.2:0", "127.0.0.2", false},  // loopback too
      {"0.0.0.0:0", "0.0.0.0", true},       // reached below through 127.0.0.1 only
  };
  WriteConfig(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sim_.Reset();
    auto p = Start({std::string("--inspect=") + c.address});
    ServeReady(*p);
    const std::string shown = p->Output();
    std::smatch m;
    const std::regex line("  Inspector:     (http://" +
                          std::regex_replace(c.host, std::regex("\\."), "\\.") +
                          ":([0-9]+)/\\?key=([A-Za-z0-9_-]{32}))\n");
    ASSERT_TRUE(std::regex_search(shown, m, line)) << shown;
    const std::string url = m[1], port = m[2], key = m[3];
    const std::string host = std::string(c.host) + ":" + port;
    if (c.warned) {
      const std::string page = RawGet(std::stoi(port), "/?key=" + key, host);
      EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    }
    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string warning = "⚠ The inspector listens on " + host +
                                ", reachable from the network: anyone with its URL can see and "
                                "replay deliveries\n";
    EXPECT_EQ(ReplaceAll(r.out, sid_, "<sid>"),
              ReplaceAll(Announcement("http://127.0.0.1:3000"), "\n\n  Waiting",
                         "\n  Inspector:     " + url + "\n\n  Waiting") +
                  (c.warned ? warning : "") + kFarewell);
  }
}

}  // namespace
}  // namespace fl::test
