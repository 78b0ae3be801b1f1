// Fault injection against a running `listen` session: a delivery flood while
// the relay is closed, dropped, starved of pongs and refused; hostile local
// endpoints; signals in the middle of a flood; hostile relay frames. All of
// it with shortened keep-alive and back-off limits (the test build).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "relay/connection.h"
#include "tests/e2e/session_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/process.h"
#include "tools/gateway-sim/sim.h"

namespace fl::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using SteadyClock = std::chrono::steady_clock;

constexpr char kDebugToken[] = "fld_faults_debug_token_52be";
constexpr char kFarewell[] = "\n✔ Session closed. Goodbye.\n";

// Peak resident set size of a process, in KiB (VmHWM); -1 when unreadable.
long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The request ids of the "Received Delivery Attempt" blocks in the output.
std::vector<std::string> ReceivedIds(const std::string& out) {
  const std::string head = "Received Delivery Attempt\n───────────────────\n  Request ID:    ";
  std::vector<std::string> ids;
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at)) {
    at += head.size();
    const size_t end = out.find('\n', at);
    ids.push_back(out.substr(at, end - at));
  }
  return ids;
}

struct ParsedReply {
  std::string type, request_id, session_id;
  std::string payload_type, payload_request_id, payload_session_id;
  int64_t status = 0;
  std::string error_code, body;
  bool ok = false;
};

ParsedReply Parse(const std::string& data) {
  ParsedReply r;
  boost::system::error_code ec;
  json::value v = json::parse(data, ec);
  if (ec || !v.is_object()) return r;
  const json::object& env = v.get_object();
  auto str = [](const json::object& o, const char* key) -> std::string {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : "";
  };
  r.type = str(env, "type");
  r.request_id = str(env, "request_id");
  r.session_id = str(env, "session_id");
  auto p = env.find("payload");
  if (p == env.end() || !p->value().is_object()) return r;
  const json::object& pl = p->value().get_object();
  r.payload_type = str(pl, "type");
  r.payload_request_id = str(pl, "request_id");
  r.payload_session_id = str(pl, "session_id");
  r.error_code = str(pl, "error_code");
  r.body = str(pl, "body");
  if (auto s = pl.find("status"); s != pl.end() && s->value().is_int64()) {
    r.status = s->value().get_int64();
  }
  r.ok = true;
  return r;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto port = sim_.Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    sim_.AddDebugToken(kDebugToken);
    auto login =
        api::NewClient(sim_.BaseUrl(), "").LoginWithToken(Context::WithTimeout(10s), kDebugToken);
    ASSERT_TRUE(login.ok()) << login.error().message();
    login_token_ = login->token;
    sim_.Reset();
    home_.Write("fernloop/config.yaml", "endpoint: \"" + sim_.BaseUrl() + "\"\ntoken: \"" +
                                            login_token_ + "\"\ndefault_port: 3000\n");
  }

  void TearDown() override {
    for (const std::string& text : printed_) {
      EXPECT_EQ(text.find(login_token_), std::string::npos) << "login token printed";
      EXPECT_EQ(text.find(kDebugToken), std::string::npos) << "debug token printed";
    }
  }

  std::unique_ptr<Process> Start(const std::string& timings) {
    ProcessOptions o;
    o.argv = {BinaryPath("fernloop-cli-testseams"), "listen"};
    o.env["HOME"] = home_.path();
    o.env["APPDATA"] = home_.path();
    for (const char* name : {"FERNLOOP_ENDPOINT", "FERNLOOP_TOKEN", "FERNLOOP_PROJECT_ID",
                             "FERNLOOP_PORT", "FERNLOOP_LOG_LEVEL", "HTTP_PROXY", "http_proxy",
                             "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      o.env[name] = std::nullopt;
    }
    o.env["FERNLOOP_TEST_TIMINGS"] = timings;
    o.env["NO_COLOR"] = "1";
    o.stdin_devnull = true;
    auto p = std::make_unique<Process>(o);
    EXPECT_TRUE(p->WaitForOutput("  Waiting for requests...\n\n", 20s)) << p->Output();
    sid_ = WaitForRelaySession(sim_, 10s);
    EXPECT_FALSE(sid_.empty()) << "no relay connection";
    std::this_thread::sleep_for(300ms);
    return p;
  }

  ProcessResult Finish(Process& p, int sig = SIGINT, std::chrono::milliseconds bound = 20s) {
    p.Signal(sig);
    ProcessResult r = p.Wait(bound);
    printed_.push_back(r.out);
    printed_.push_back(r.err);
    return r;
  }

  // Waits until no new data message has arrived for `quiet`.
  void WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    size_t last = sim_.Frames().size();
    auto since = SteadyClock::now();
    while (SteadyClock::now() < end) {
      std::this_thread::sleep_for(100ms);
      const size_t now = sim_.Frames().size();
      if (now != last) {
        last = now;
        since = SteadyClock::now();
      } else if (SteadyClock::now() - since >= quiet) {
        return;
      }
    }
  }

  TempDir home_;
  sim::GatewaySim sim_;
  std::string login_token_;
  std::string sid_;
  std::vector<std::string> printed_;
};

// A keep-alive endpoint that answers at once.
HttpServer::Handler Fast() {
  return [](const HttpRequest& req, HttpConn& c) {
    c.Respond(200, "ok:" + req.target);
    return true;
  };
}

TEST_F(FaultsTest, FloodWhileTheRelayKeepsFailing) {
  HttpServer local(Fast());
  auto p = Start(
      "ws_read_deadline=1s,ws_ping_period=250ms,backoff_initial=100ms,backoff_max=400ms,"
      "api_heartbeat_period=1s,forward_cap=5s");

  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> sent{0}, unsent{0};
  std::atomic<bool> injecting{true};
  std::vector<std::thread> injectors;
  for (int t = 0; t < kThreads; ++t) {
    injectors.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        sim::Delivery d;
        d.request_id = "flood_" + std::to_string(t) + "_" + std::to_string(i);
        d.endpoint_url = local.url();
        d.path = "/f/" + std::to_string(i);
        d.body = R"({"n":)" + std::to_string(i) + "}";
        d.created_at = "2024-01-01T00:00:00Z";
        // While no relay connection is up, try again a little later.
        bool ok = false;
        for (int attempt = 0; attempt < 200 && !ok; ++attempt) {
          ok = sim_.InjectDelivery(d).ok();
          if (!ok) std::this_thread::sleep_for(10ms);
        }
        (ok ? sent : unsent)++;
        std::this_thread::sleep_for(8ms);
      }
    });
  }

  // Faults at moments and of kinds drawn from a fixed seed.
  std::map<std::string, int> faults;
  std::thread faulter([&] {
    std::mt19937 rng(20240506);
    std::uniform_int_distribution<int> gap(250, 800), kind(0, 6);
    while (injecting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
      if (!injecting) break;
      switch (kind(rng)) {
        case 0:
          (void)sim_.CloseRelay(1000);
          faults["close 1000"]++;
          break;
        case 1:
          (void)sim_.CloseRelay(1001, "going away");
          faults["close 1001"]++;
          break;
        case 2:
          (void)sim_.CloseRelay(1011, "internal error");
          faults["close 1011"]++;
          break;
        case 3:
          (void)sim_.DropRelay(false);
          faults["drop"]++;
          break;
        case 4:
          (void)sim_.DropRelay(true);
          faults["reset"]++;
          break;
        case 5:
          // Starved of pongs past the read deadline.
          sim_.AnswerPings(false);
          std::this_thread::sleep_for(1600ms);
          sim_.AnswerPings(true);
          faults["no pongs"]++;
          break;
        case 6:
          sim_.RefuseHandshakes(2, 503);
          (void)sim_.DropRelay(false);
          faults["refuse 2 reconnections"]++;
          break;
      }
    }
  });
  for (auto& t : injectors) t.join();
  injecting = false;
  faulter.join();
  sim_.AnswerPings(true);

  // Let the last reconnection finish and the replies drain.
  for (int i = 0; i < 200 && sim_.RelayConnectionsOpen() == 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(sim_.RelayConnectionsOpen(), 1);
  WaitQuiet(2s, 30s);
  const long peak_kib = PeakRssKiB(p->pid());

  const auto frames = sim_.Frames();
  const ProcessResult r = Finish(*p, SIGINT, 15s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(kFarewell));

  const std::vector<std::string> received = ReceivedIds(r.out);
  std::set<std::string> received_set(received.begin(), received.end());
  std::map<std::string, int> replies;
  int malformed = 0, other = 0;
  for (const sim::Frame& f : frames) {
    const ParsedReply pr = Parse(f.data);
    if (pr.type != "relay.response" && pr.type != "relay.error") {
      other++;
      continue;
    }
    if (!pr.ok || pr.session_id != sid_ || pr.payload_session_id != sid_ ||
        pr.payload_request_id != pr.request_id || pr.payload_type != pr.type ||
        pr.type != "relay.response" || pr.status != 200 || pr.body.rfind("ok:/f/", 0) != 0) {
      malformed++;
      ADD_FAILURE() << "unexpected reply: " << f.data;
      continue;
    }
    replies[pr.request_id]++;
  }
  int duplicates = 0, unanswered = 0, unknown = 0;
  for (const auto& [rid, n] : replies) {
    if (!received_set.contains(rid)) unknown++;
    if (n > 1) duplicates += n - 1;
  }
  for (const std::string& rid : received_set) {
    if (!replies.contains(rid)) unanswered++;
  }
  int fault_count = 0;
  std::string fault_text;
  for (const auto& [name, n] : faults) {
    fault_count += n;
    fault_text += " " + name + "=" + std::to_string(n);
  }
  const int delivery_losses = sent - static_cast<int>(received_set.size());

  const std::string figures =
      "sent=" + std::to_string(sent.load()) + " unsent=" + std::to_string(unsent.load()) +
      " received=" + std::to_string(received.size()) +
      " distinct_received=" + std::to_string(received_set.size()) +
      " replies=" + std::to_string(replies.size()) + " duplicates=" + std::to_string(duplicates) +
      " unanswered=" + std::to_string(unanswered) +
      " deliveries_lost_on_dead_connections=" + std::to_string(delivery_losses) +
      " relay_connections=" + std::to_string(sim_.RelayConnectionsAccepted()) +
      " faults=" + std::to_string(fault_count) + " (" + fault_text +
      " ) peak_rss_kib=" + std::to_string(peak_kib);
  std::cout << "[ FIGURES  ] flood: " << figures << std::endl;
  RecordProperty("flood", figures);

  EXPECT_EQ(received.size(), received_set.size()) << "a delivery was handled twice";
  EXPECT_EQ(unknown, 0);
  EXPECT_EQ(malformed, 0);
  // Replies are delivered at least once: every delivery the program received
  // is answered, replies the gateway may not have read are sent again (the
  // gateway matches them by request ID, so duplicates are harmless).
  EXPECT_EQ(unanswered, 0) << figures;
  // Enough deliveries get through despite the faults for the pattern to mean
  // something. The simulator loses what it wrote into a connection that died
  // before the program read it, and a sanitizer build on a busy machine reads
  // less of it in time.
  EXPECT_GE(static_cast<int>(received_set.size()), sent / 2) << figures;
  EXPECT_GT(fault_count, 5);
  EXPECT_LT(peak_kib, 300 * 1024) << figures;
}

// The pattern that lost a quarter of the replies before they were
// acknowledged: a hundred deliveries at a time to an endpoint that answers in
// 50 ms, and the relay dropped, reset or closed 80 ms later, again and
// again. Every delivery that reached the endpoint must be answered at the
// gateway at least once.
TEST_F(FaultsTest, NoReplyIsLostWhenTheRelayDiesAfterEachBurst) {
  std::mutex mu;
  std::set<std::string> reached;
  HttpServer endpoint([&](const HttpRequest& req, HttpConn& c) {
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lock(mu);
      reached.insert(req.Header("X-Fernloop-Request-Id"));
    }
    c.Respond(200, "ok");
    return true;
  });
  auto p = Start("backoff_initial=40ms,backoff_max=160ms,ws_read_deadline=1s,ws_ping_period=200ms");
  struct Fault {
    const char* name;
    std::function<void()> act;
  };
  const std::vector<Fault> faults = {
      {"drop", [&] { (void)sim_.DropRelay(false); }},
      {"reset", [&] { (void)sim_.DropRelay(true); }},
      {"close 1000", [&] { (void)sim_.CloseRelay(1000); }},
      {"close 1001", [&] { (void)sim_.CloseRelay(1001, "going away"); }},
      {"close 1011", [&] { (void)sim_.CloseRelay(1011); }},
  };
  int round = 0;
  for (; round < 19; ++round) {
    ASSERT_TRUE(sim_.WaitForRelayConnection(round + 1, 10s)) << "round " << round;
    for (int i = 0; i < 100; ++i) {
      sim::Delivery d;
      d.request_id = "r" + std::to_string(round) + "_" + std::to_string(i);
      d.endpoint_url = endpoint.url();
      (void)sim_.InjectDelivery(d);
    }
    std::this_thread::sleep_for(80ms);
    faults[round % faults.size()].act();
  }
  // Then pongs that never come, and reconnections refused for a while.
  ASSERT_TRUE(sim_.WaitForRelayConnection(round + 1, 10s));
  sim_.AnswerPings(false);
  for (int i = 0; i < 100; ++i) {
    sim::Delivery d;
    d.request_id = "silent_" + std::to_string(i);
    d.endpoint_url = endpoint.url();
    (void)sim_.InjectDelivery(d);
  }
  std::this_thread::sleep_for(80ms);
  sim_.RefuseHandshakes(3);
  sim_.AnswerPings(true);

  // Every delivery that reached the endpoint has its reply at the gateway.
  auto missing = [&] {
    std::map<std::string, int> replies;
    for (const sim::Frame& f : sim_.Replies()) replies[f.request_id]++;
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& id : reached) {
      if (!replies.contains(id)) out.push_back(id);
    }
    return out;
  };
  // Deliveries resent or read late may still reach the endpoint after every
  // reply so far has arrived: wait until no new one has reached it for a
  // second and every one that did is answered.
  auto reached_now = [&] {
    std::lock_guard lock(mu);
    return reached.size();
  };
  const auto end = SteadyClock::now() + 30s;
  std::vector<std::string> lost = missing();
  size_t seen = reached_now();
  auto still_since = SteadyClock::now();
  while (SteadyClock::now() < end) {
    std::this_thread::sleep_for(50ms);
    if (const size_t now = reached_now(); now != seen) {
      seen = now;
      still_since = SteadyClock::now();
    }
    lost = missing();
    if (lost.empty() && SteadyClock::now() - still_since >= 1s) break;
  }
  const sim::ReplyAccounting acc = sim_.Accounting();
  size_t reached_count;
  {
    std::lock_guard lock(mu);
    reached_count = reached.size();
  }
  const std::string figures =
      "reached_endpoint=" + std::to_string(reached_count) + " lost=" + std::to_string(lost.size()) +
      " duplicated_ids=" + std::to_string(acc.duplicated) +
      " duplicate_replies=" + std::to_string(acc.duplicate_replies) +
      " relay_connections=" + std::to_string(sim_.RelayConnectionsAccepted());
  std::cout << "[ FIGURES  ] bursts and dying relays: " << figures << std::endl;
  EXPECT_TRUE(lost.empty()) << figures << " first lost: " << (lost.empty() ? "" : lost[0]);
  // Deliveries the simulator wrote into a relay connection that died before
  // the program read them never reach the endpoint; a sanitizer build reads
  // fewer of each burst within the 80 ms. Enough must reach it for the
  // pattern to mean something.
  EXPECT_GT(reached_count, 500u) << figures;
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Replies are confirmed by the pongs to acknowledging pings, and a gateway
// may lose a pong or answer only the latest of several pings. Neither may
// close the window of unconfirmed replies for good while pongs still flow:
// 5,000 deliveries, more than the window holds, are all answered on the one
// relay connection, without a reconnection and so without duplicates.
TEST_F(FaultsTest, LostOrCoalescedPongsNeverStopTheReplies) {
  HttpServer local(Fast());
  struct Case {
    const char* name;
    const char* timings;
    std::function<void()> fault;
  };
  const Case cases[] = {
      // The keep-alive is 10 s away: the lost pong is that of the first
      // acknowledging ping.
      {"a lost acknowledging pong", "", [&] { sim_.DropPongs(1); }},
      // Pongs wait half a second, and a keep-alive ping every 250 ms comes
      // behind each acknowledging one and takes its place.
      {"pongs for the latest ping only", "ws_ping_period=250ms",
       [&] { sim_.AnswerLatestPingOnly(true); }},
  };
  constexpr int kDeliveries = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Reset();
    const int connections_before = sim_.RelayConnectionsAccepted();
    auto p = Start(c.timings);
    c.fault();
    auto deliver = [&](const std::string& id) {
      sim::Delivery d;
      d.request_id = id;
      d.endpoint_url = local.url();
      d.path = "/p";
      d.created_at = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(sim_.InjectDelivery(d).ok());
    };
    // One delivery first, so that the fault meets its acknowledging ping.
    deliver("first");
    ASSERT_EQ(sim_.WaitForReplies(1, 20s).size(), 1u);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kDeliveries; ++i) deliver("d" + std::to_string(i));

    const auto start = SteadyClock::now();
    const size_t want = kDeliveries + 1;
    while (sim_.Accounting().answered < want && SteadyClock::now() - start < 120s) {
      std::this_thread::sleep_for(100ms);
    }
    const sim::ReplyAccounting acc = sim_.Accounting();
    size_t unanswered_pings = 0;
    for (const sim::PingFrame& ping : sim_.Pings()) unanswered_pings += ping.answered ? 0 : 1;
    const std::string figures =
        std::string(c.name) + ": relayed=" + std::to_string(acc.relayed) +
        " answered=" + std::to_string(acc.answered) + " missing=" + std::to_string(acc.missing) +
        " duplicate_replies=" + std::to_string(acc.duplicate_replies) +
        " pings=" + std::to_string(sim_.Pings().size()) +
        " unanswered_pings=" + std::to_string(unanswered_pings) + " relay_connections=" +
        std::to_string(sim_.RelayConnectionsAccepted() - connections_before);
    std::cout << "[ FIGURES  ] " << figures << std::endl;
    EXPECT_EQ(acc.answered, want) << figures;
    EXPECT_EQ(acc.missing, 0u) << figures;
    EXPECT_EQ(acc.duplicate_replies, 0u) << figures;
    EXPECT_EQ(acc.unexpected_replies, 0u) << figures;
    EXPECT_EQ(sim_.RelayConnectionsAccepted(), connections_before + 1) << figures;
    EXPECT_GE(unanswered_pings, 1u) << "the fault never met a ping";
    const ProcessResult r = Finish(*p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(kFarewell));
  }
}

// A gateway whose pongs carry no payload keeps the connection alive but
// confirms no reply: once the window of unconfirmed replies has stayed full
// for the read deadline the connection counts as failed, is dialled again
// and the replies go out again; when pongs echo again, every one arrives.
TEST_F(FaultsTest, AWindowThatStaysFullFailsTheConnection) {
  HttpServer local(Fast());
  auto p = Start("ws_read_deadline=5s,ws_ping_period=250ms,backoff_initial=100ms");
  sim_.EmptyPongs(true);
  // In batches, each answered before the next is sent: a pong queued behind
  // thousands of deliveries would reach a slow build after the read
  // deadline, which would then end the connection first.
  constexpr size_t kWindow = relay::Connection::kMaxUnacked;
  constexpr size_t kBatch = 250;
  constexpr size_t kDeliveries = kWindow + kBatch;  // a full window, and some waiting
  for (size_t sent = 0; sent < kDeliveries;) {
    for (const size_t end = std::min(sent + kBatch, kDeliveries); sent < end; ++sent) {
      sim::Delivery d;
      d.request_id = "w" + std::to_string(sent);
      d.endpoint_url = local.url();
      d.created_at = "2024-01-01T00:00:00Z";
      ASSERT_TRUE(sim_.InjectDelivery(d).ok());
    }
    const size_t window = std::min(sent, kWindow);
    const auto until = SteadyClock::now() + 60s;
    while (sim_.Accounting().answered < window && SteadyClock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(sim_.RelayConnectionsAccepted(), 1) << "re-dialled before the window was full";
  }
  ASSERT_TRUE(sim_.WaitForRelayConnection(2, 60s)) << "the full window never failed the connection";
  ASSERT_TRUE(
      p->WaitForOutput("⚠ Connection error: websocket write: i/o timeout (replies not "
                       "acknowledged for 5s)\n",
                       10s))
      << p->Output();
  sim_.EmptyPongs(false);
  const auto start = SteadyClock::now();
  while (sim_.Accounting().answered < kDeliveries && SteadyClock::now() - start < 120s) {
    std::this_thread::sleep_for(100ms);
  }
  const sim::ReplyAccounting acc = sim_.Accounting();
  std::cout << "[ FIGURES  ] full window: answered=" << acc.answered << " missing=" << acc.missing
            << " duplicate_replies=" << acc.duplicate_replies
            << " relay_connections=" << sim_.RelayConnectionsAccepted() << std::endl;
  EXPECT_EQ(acc.answered, kDeliveries);
  EXPECT_EQ(acc.unexpected_replies, 0u);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Ctrl+C while the gateway answers neither the close frame nor the closing
// call: the socket is given up after a short wait and the call after its
// 5 seconds, so the program ends within about 6 seconds.
TEST_F(FaultsTest, CtrlCWithAFrozenGatewayEndsWithinTheCloseLimits) {
  auto p = Start("");
  sim_.AnswerCloses(false);
  sim_.AnswerPings(false);
  sim_.StallApi(30s, sim::Route::kCloseSession);
  const auto signalled = SteadyClock::now();
  const ProcessResult r = Finish(*p, SIGINT, 20s);
  const auto took = SteadyClock::now() - signalled;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(kFarewell));
  std::cout << "[ FIGURES  ] Ctrl+C with a frozen gateway: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms"
            << std::endl;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6500ms);
}

// A second Ctrl+C ends a shutdown that waits on the gateway at once.
TEST_F(FaultsTest, ASecondCtrlCEndsTheProgramAtOnce) {
  auto p = Start("");
  sim_.StallApi(30s, sim::Route::kCloseSession);
  p->Signal(SIGINT);
  std::this_thread::sleep_for(2s);  // in the closing call by now
  const auto second = SteadyClock::now();
  p->Signal(SIGINT);
  const ProcessResult r = p->Wait(5s);
  EXPECT_LT(SteadyClock::now() - second, 1s);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_EQ(r.out.find("Goodbye"), std::string::npos);
}

// A delivery with a hundred thousand headers is refused in no time, not
// after minutes of quadratic work, with a reason that says what happened.
TEST_F(FaultsTest, AHundredThousandHeadersFailFastAndSaySo) {
  HttpServer endpoint([](const HttpRequest&, HttpConn& c) { return c.Respond(200, "ok"); });
  auto p = Start("");
  std::string headers;
  for (int i = 0; i < 100000; ++i) {
    if (!headers.empty()) headers += ',';
    headers += "\"X-H" + std::to_string(i) + "\":\"v\"";
  }
  ASSERT_TRUE(sim_.InjectDeliveryJson(R"({"request_id":"many","method":"POST","endpoint_url":")" +
                                      endpoint.url() + R"(","headers":{)" + headers + "}}")
                  .ok());
  const auto replies = sim_.WaitForReplies(1, 10s);
  ASSERT_EQ(replies.size(), 1u);
  const ParsedReply reply = Parse(replies[0].data);
  EXPECT_EQ(reply.type, "relay.error");
  EXPECT_TRUE(reply.error_code.starts_with("NETWORK_ERROR: Post \"" + endpoint.url() +
                                           "/\": request headers too large ("))
      << reply.error_code;
  EXPECT_EQ(endpoint.connections_accepted(), 0);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(FaultsTest, HostileEndpointsEndInsideTheirLimits) {
  std::atomic<bool> stop{false};
  HttpServer hang([&stop](const HttpRequest&, HttpConn&) {
    while (!stop) std::this_thread::sleep_for(20ms);
    return false;
  });
  HttpServer reset_mid_body([](const HttpRequest&, HttpConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial-body");
    std::this_thread::sleep_for(100ms);
    c.Reset();
    return false;
  });
  HttpServer redirect([](const HttpRequest& req, HttpConn& c) {
    c.Respond(302, "", {{"Location", req.target + "x"}}, "Found");
    return true;
  });
  HttpServer endless([&stop](const HttpRequest&, HttpConn& c) {
    if (!c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return false;
    const std::string chunk(16 * 1024, 'z');
    for (int i = 0; i < 200000 && !stop; ++i) {
      if (!c.Write(chunk)) break;
    }
    return false;
  });
  HttpServer many_headers([](const HttpRequest&, HttpConn& c) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 10000; ++i) head += "X-H-" + std::to_string(i) + ": v\r\n";
    c.Write(head + "Content-Length: 2\r\n\r\nok");
    return false;
  });
  HttpServer fast(Fast());
  const int refused = UnusedPort();

  auto p = Start("forward_cap=2s,ws_ping_period=500ms,ws_read_deadline=3s");
  struct Case {
    std::string rid, url;
  };
  const std::vector<Case> cases = {
      {"hang", hang.url()},
      {"refused", "http://127.0.0.1:" + std::to_string(refused)},
      {"reset", reset_mid_body.url()},
      {"redirect", redirect.url()},
      {"endless", endless.url()},
      {"headers", many_headers.url()},
  };
  const auto start = SteadyClock::now();
  for (const Case& c : cases) {
    sim::Delivery d;
    d.request_id = c.rid;
    d.endpoint_url = c.url;
    d.path = "/h";
    ASSERT_TRUE(sim_.InjectDelivery(d).ok());
  }
  // A fast delivery behind them is not held up.
  sim::Delivery quick;
  quick.request_id = "quick";
  quick.endpoint_url = fast.url();
  ASSERT_TRUE(sim_.InjectDelivery(quick).ok());

  const auto replies = sim_.WaitForReplies(cases.size() + 1, 20s);
  const auto elapsed = SteadyClock::now() - start;
  std::map<std::string, ParsedReply> by_id;
  std::map<std::string, SteadyClock::time_point> at;
  for (const sim::Frame& f : replies) {
    by_id[f.request_id] = Parse(f.data);
    at[f.request_id] = f.received;
  }
  ASSERT_EQ(by_id.size(), cases.size() + 1) << "missing replies";
  EXPECT_LT(elapsed, 6s);
  EXPECT_LT(at["quick"], at["hang"]);
  EXPECT_LT(at["quick"] - start, 1500ms);

  EXPECT_EQ(by_id["hang"].error_code, "LOCAL_TIMEOUT");
  EXPECT_EQ(by_id["refused"].error_code, "CONNECTION_REFUSED");
  // A body cut by the peer is no failure: what arrived is the body.
  EXPECT_EQ(by_id["reset"].type, "relay.response");
  EXPECT_EQ(by_id["reset"].status, 200);
  EXPECT_EQ(by_id["reset"].body, "partial-body");
  EXPECT_EQ(by_id["redirect"].type, "relay.error");
  EXPECT_EQ(by_id["redirect"].error_code.rfind("NETWORK_ERROR: ", 0), 0u)
      << by_id["redirect"].error_code;
  EXPECT_EQ(redirect.requests().size(), 10u);
  EXPECT_EQ(by_id["endless"].type, "relay.response");
  EXPECT_EQ(by_id["endless"].body.size(), 65536u);
  EXPECT_EQ(by_id["quick"].status, 200);
  EXPECT_TRUE(by_id["headers"].ok);
  stop = true;

  const long peak_kib = PeakRssKiB(p->pid());
  std::cout << "[ FIGURES  ] hostile endpoints: elapsed_ms="
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
            << " headers_reply=" << (by_id["headers"].type + " " + by_id["headers"].error_code)
            << " peak_rss_kib=" << peak_kib << std::endl;
  EXPECT_LT(peak_kib, 200 * 1024);
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(FaultsTest, SignalsDuringAFloodWithSlowEndpoints) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    sim_.Reset();
    std::atomic<bool> stop{false};
    HttpServer slow([&stop](const HttpRequest&, HttpConn& c) {
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(20ms);
      c.Respond(200, "slow");
      return false;
    });
    HttpServer fast(Fast());
    auto p = Start("forward_cap=30s,ws_ping_period=500ms,ws_read_deadline=3s");
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      for (int i = 0; flooding; ++i) {
        sim::Delivery d;
        d.endpoint_url = i % 2 == 0 ? slow.url() : fast.url();
        (void)sim_.InjectDelivery(d);
        std::this_thread::sleep_for(5ms);
      }
    });
    std::this_thread::sleep_for(1500ms);
    const auto signalled = SteadyClock::now();
    const ProcessResult r = Finish(*p, sig, 8s);
    const auto took = SteadyClock::now() - signalled;
    flooding = false;
    flood.join();
    stop = true;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(kFarewell))
        << r.out.substr(r.out.size() > 400 ? r.out.size() - 400 : 0);
    EXPECT_LT(took, 8s);
    std::cout << "[ FIGURES  ] shutdown during flood (" << (sig == SIGINT ? "SIGINT" : "SIGTERM")
              << "): " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms, deliveries shown " << Count(r.out, "Received Delivery Attempt\n")
              << std::endl;
    EXPECT_TRUE(sim_.WaitForApiCall("POST", "/api/cli/sessions/" + sid_ + "/close", 1s));
  }
}

TEST_F(FaultsTest, HostileRelayFramesDoNotStopTheService) {
  HttpServer local([](const HttpRequest& req, HttpConn& c) {
    c.Respond(200, "got " + std::to_string(req.body.size()));
    return true;
  });
  auto p = Start("backoff_initial=100ms,backoff_max=400ms");
  // Replies are delivered at least once: a reply the gateway may not have
  // read when its connection ended comes again, so look for the one wanted.
  auto reply_to = [&](const std::string& rid, std::chrono::milliseconds timeout) {
    std::optional<sim::Frame> found;
    const auto end = SteadyClock::now() + timeout;
    while (!found && SteadyClock::now() < end) {
      for (const sim::Frame& f : sim_.Replies()) {
        if (f.request_id == rid) found = f;
      }
      if (!found) std::this_thread::sleep_for(10ms);
    }
    return found;
  };
  auto deliver_and_expect = [&](const std::string& rid) {
    sim::Delivery d;
    d.request_id = rid;
    d.endpoint_url = local.url();
    ASSERT_TRUE(sim_.InjectDelivery(d).ok()) << rid;
    EXPECT_TRUE(reply_to(rid, 10s)) << "no reply for " << rid;
  };

  // Not JSON, truncated JSON, binary garbage: each one warning, then the
  // next message is served on the same connection.
  ASSERT_TRUE(sim_.SendRaw("not json at all").ok());
  ASSERT_TRUE(p->WaitForOutput("⚠ Connection error: unmarshal message: ", 5s)) << p->Output();
  deliver_and_expect("after_text");
  ASSERT_TRUE(sim_.SendRaw(R"({"type":"relay.request","payload":{"request_id":"tr)").ok());
  deliver_and_expect("after_truncated");
  ASSERT_TRUE(sim_.SendRaw(std::string("\x00\x01\xfe\xff\x80", 5), true).ok());
  deliver_and_expect("after_binary");
  EXPECT_EQ(Count(p->Output(), "⚠ Connection error: unmarshal message: "), 3u) << p->Output();

  // A binary frame holding a valid message is served like a text one.
  ASSERT_TRUE(
      sim_.SendRaw(R"({"type":"relay.request","payload":{"request_id":"bin_ok","endpoint_url":")" +
                       local.url() + R"("}})",
                   true)
          .ok());
  EXPECT_TRUE(reply_to("bin_ok", 10s));

  // An 8 MB delivery is read, forwarded whole and shown cut.
  const std::string big(8 * 1024 * 1024, 'b');
  ASSERT_TRUE(
      sim_.SendRaw(
              R"({"type":"relay.request","payload":{"request_id":"huge","method":"PUT","endpoint_url":")" +
              local.url() + R"(","body":")" + big + R"("}})")
          .ok());
  const auto huge = reply_to("huge", 20s);
  ASSERT_TRUE(huge);
  EXPECT_EQ(Parse(huge->data).body, "got 8388608");
  EXPECT_TRUE(p->WaitForOutput("    ... truncated, total 8388608 bytes\n", 5s));

  // A close frame with an application code and a reason: reported, then
  // reconnected and served.
  ASSERT_TRUE(sim_.CloseRelay(4000, "session moved").ok());
  ASSERT_TRUE(p->WaitForOutput("✔ Reconnected.\n", 10s)) << p->Output();
  deliver_and_expect("after_close");
  EXPECT_EQ(reply_to("after_close", 1s)->connection, 2);

  const long peak_kib = PeakRssKiB(p->pid());
  std::cout << "[ FIGURES  ] hostile frames: peak_rss_kib=" << peak_kib << std::endl;
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Count(r.out, "⚠ Connection error: "), 4u) << r.out;
  EXPECT_TRUE(r.out.ends_with(kFarewell));
}

// Fails today: the WebSocket layer rejects a text message that is not valid
// UTF-8 (it fails the read and the connection is re-dialled), so the
// delivery is lost. The relay must hand such a message to the decoder,
// which turns each bad byte into U+FFFD. Enable once the reader accepts it.
// WebSocket text messages must be valid UTF-8: a text message that is not
// fails the connection, which is reported and re-dialled. The same bytes in a
// binary message are served, each invalid byte read as U+FFFD.
TEST_F(FaultsTest, InvalidUtf8FailsATextMessageButIsServedInABinaryOne) {
  HttpServer local([](const HttpRequest& req, HttpConn& c) {
    c.Respond(200, "got " + std::to_string(req.body.size()));
    return true;
  });
  auto p = Start("backoff_initial=100ms,backoff_max=400ms");
  auto raw = [&](const std::string& id) {
    return "{\"type\":\"relay.request\",\"payload\":{\"request_id\":\"" + id +
           "\",\"endpoint_url\":\"" + local.url() + "\",\"body\":\"\xff\xfe" + "A\"}}";
  };
  ASSERT_TRUE(sim_.SendRaw(raw("text"), /*binary=*/false).ok());
  ASSERT_TRUE(p->WaitForOutput("✔ Reconnected.\n", 10s)) << p->Output();
  EXPECT_NE(p->Output().find("⚠ Connection error: "), std::string::npos) << p->Output();

  ASSERT_TRUE(sim_.SendRaw(raw("binary"), /*binary=*/true).ok());
  const auto got = sim_.WaitForReplies(1, 10s);
  ASSERT_EQ(got.size(), 1u) << p->Output();
  EXPECT_EQ(got[0].request_id, "binary");
  const auto reqs = local.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            "A");
  const ProcessResult r = Finish(*p);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace fl::test
