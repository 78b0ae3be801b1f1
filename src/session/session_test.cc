#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "config/config.h"
#include "console/printer.h"
#include "session/event_log_test_support.h"
#include "tests/support/http_server.h"
#include "tools/gateway-sim/sim.h"

namespace fl::session {
namespace {

using namespace std::chrono_literals;
using testing_support::EventLog;

template <class T>
bool Is(const Event& e) {
  return std::holds_alternative<T>(e.body);
}

template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A gateway simulator whose log lines are kept, so that the order of what
// reached it can be checked.
class SessionTest : public testing::Test {
 protected:
  SessionTest()
      : sim_(sim::Options{[this](std::string_view line) {
          std::lock_guard lock(mu_);
          log_.emplace_back(line);
        }}) {
    EXPECT_TRUE(sim_.Start().ok());
    sim_.AddDebugToken("fld_test");
    cfg_ = config::DefaultConfig();
    cfg_.endpoint = sim_.BaseUrl();
    api::Client client(cfg_.endpoint, "");
    auto login = client.LoginWithToken(Context{}, "fld_test");
    EXPECT_TRUE(login.ok());
    if (login.ok()) cfg_.token = login->token;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Position of the first log line that starts with `prefix`, or -1.
  int Find(const std::string& prefix, int from = 0) {
    const auto log = Log();
    for (int i = from; i < static_cast<int>(log.size()); ++i) {
      if (log[i].starts_with(prefix)) return i;
    }
    return -1;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  sim::GatewaySim sim_;
  config::Config cfg_;
  history::History history_{100};
};

// A refused create call is told apart by its cause, and leaves the
// configuration as it was: what to say, and whether to forget the token, is
// the command's decision.
TEST_F(SessionTest, OpenTellsARejectedTokenFromOtherCreateFailures) {
  struct Case {
    int64_t code;  // 0: the gateway is unreachable
    std::string message;
    OpenOutcome want;
    std::string error;  // its start, for an unreachable gateway
  };
  const std::vector<Case> cases = {
      {4002, "login token expired", OpenOutcome::kTokenRejected,
       "API error 4002: login token expired"},
      {5001, "quota exceeded", OpenOutcome::kCreateFailed, "API error 5001: quota exceeded"},
      {4001, "bad request", OpenOutcome::kCreateFailed, "API error 4001: bad request"},
      {0, "", OpenOutcome::kCreateFailed, "request failed: Post \"http://127.0.0.1:1/"},
  };
  ListenOptions options;
  options.host = "127.0.0.1";
  options.port = 3000;
  OutputWriter writer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    config::Config cfg = cfg_;
    if (c.code == 0) {
      cfg.endpoint = "http://127.0.0.1:1";  // nothing listens there
    } else {
      sim_.FailNextApiCalls(sim::Route::kCreateSession, c.code, c.message);
    }
    const config::Config before = cfg;
    auto opened = Session::Open(cfg, options, SessionEnv{&history_, Timings{}, &writer});
    EXPECT_EQ(opened.outcome, c.want);
    EXPECT_EQ(opened.session, nullptr);
    ASSERT_TRUE(opened.error.has_value());
    EXPECT_EQ(opened.error->message().rfind(c.error, 0), 0u) << opened.error->message();
    EXPECT_EQ(cfg.token, before.token);
  }
  for (const auto& line : Log()) {
    EXPECT_EQ(line.find(" created"), std::string::npos) << line;
  }
}

TEST_F(SessionTest, StartsServesAndStopsInOrderWithoutSignals) {
  std::atomic<bool> release{false};
  test::HttpServer endpoint([&](const test::HttpRequest& req, test::HttpConn& c) {
    // The slow one is still being forwarded when the session stops.
    while (req.target == "/slow" && !release) std::this_thread::sleep_for(5ms);
    return c.Respond(200, "ok " + req.target);
  });

  ListenOptions options;
  options.host = "127.0.0.1";
  options.port = endpoint.port();
  options.timeout = 10s;
  Timings timings;
  timings.api_heartbeat_period = 50ms;
  OutputWriter writer;
  auto opened = Session::Open(cfg_, options, SessionEnv{&history_, timings, &writer});
  ASSERT_EQ(opened.outcome, OpenOutcome::kOpened) << opened.error->message();
  Session& s = *opened.session;
  EventLog rec;
  s.AddOutput(&rec);

  std::stop_source stop;
  std::atomic<bool> serving{false};
  Status result;
  std::thread runner([&] { result = s.Run(stop.get_token(), [&] { serving = true; }); });
  ASSERT_TRUE(WaitUntil([&] { return serving.load(); }));

  sim::Delivery fast;
  fast.path = "/fast";
  ASSERT_TRUE(sim_.InjectDelivery(fast).ok());
  ASSERT_EQ(sim_.WaitForReplies(1, 10s).size(), 1u);
  sim::Delivery slow;
  slow.path = "/slow";
  ASSERT_TRUE(sim_.InjectDelivery(slow).ok());
  ASSERT_TRUE(WaitUntil([&] { return endpoint.requests().size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return Find("heartbeat for session") >= 0; }));

  stop.request_stop();
  runner.join();
  release = true;
  ASSERT_TRUE(result.ok()) << result.error().message();

  // Heartbeats end, then the relay is closed with 1000, then the session is
  // closed at the gateway; nothing comes after.
  const int close_frame = Find("relay close received from program: 1000");
  const int close_call = Find("session " + s.info().session_id + " closed");
  ASSERT_GE(close_frame, 0);
  ASSERT_GT(close_call, close_frame);
  EXPECT_EQ(Find("heartbeat for session", close_frame), -1);
  EXPECT_EQ(sim_.Replies().size(), 1u) << "the cancelled forward has no connection to answer on";

  // What the outputs saw: the start, two deliveries (the second cancelled
  // but still shown and recorded), the shutdown, the end.
  const auto events = rec.Events();
  ASSERT_EQ(events.size(), 7u);
  EXPECT_TRUE(Is<SessionStarted>(events[0]));
  EXPECT_TRUE(Is<DeliveryReceived>(events[1]));
  EXPECT_TRUE(Is<DeliveryFinished>(events[2]));
  EXPECT_TRUE(Is<DeliveryReceived>(events[3]));
  EXPECT_TRUE(Is<SessionEnding>(events[4]));
  ASSERT_TRUE(Is<DeliveryFinished>(events[5]));
  EXPECT_TRUE(Is<SessionClosed>(events[6]));
  const auto& cancelled = std::get<DeliveryFinished>(events[5].body);
  ASSERT_TRUE(cancelled.result->failure);
  EXPECT_EQ(cancelled.result->failure->Text(),
            "NETWORK_ERROR: Post \"" + endpoint.url() + "/slow\": context canceled");
  EXPECT_EQ(history_.Count(), 2);

  // The closing figures count the cancelled forward as the views show it.
  const Summary& summary = std::get<SessionClosed>(events[6].body).summary;
  EXPECT_EQ(summary.received, 2);
  EXPECT_EQ(summary.answered, (std::array<int64_t, kStatusBands>{1, 0, 0, 0, 0}));
  EXPECT_EQ(summary.failed, (std::array<int64_t, kFailureCodes.size()>{0, 0, 1, 0}));
  const int64_t fast_ms = std::get<DeliveryFinished>(events[2].body).result->duration_ms;
  ASSERT_TRUE(summary.durations);
  EXPECT_EQ(summary.durations->max, std::max(fast_ms, cancelled.result->duration_ms));
}

// The forwards of a session go through the engine its environment makes,
// on the session's loop: one that keeps no idle connection opens one for
// every delivery, where the default engine reuses the first.
TEST_F(SessionTest, ForwardsGoThroughTheEngineTheEnvironmentMakes) {
  struct Case {
    bool own_engine;
    int connections;  // the endpoint accepted for two deliveries
  };
  for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
    SCOPED_TRACE(c.own_engine);
    test::HttpServer endpoint([](const test::HttpRequest& req, test::HttpConn& conn) {
      return conn.Respond(200, req.target);
    });
    ListenOptions options;
    options.host = "127.0.0.1";
    options.port = endpoint.port();
    OutputWriter writer;
    SessionEnv env{&history_, Timings{}, &writer};
    boost::asio::io_context* made_on = nullptr;
    if (c.own_engine) {
      env.engine = [&](boost::asio::io_context& loop) {
        made_on = &loop;
        return std::make_unique<http::Engine>(loop, http::EngineLimits{0, 90s});
      };
    }
    auto opened = Session::Open(cfg_, options, env);
    ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
    Session& s = *opened.session;
    EXPECT_EQ(made_on, c.own_engine ? &s.loop() : nullptr);

    std::stop_source stop;
    std::atomic<bool> serving{false};
    Status result;
    std::thread runner([&] { result = s.Run(stop.get_token(), [&] { serving = true; }); });
    if (WaitUntil([&] { return serving.load(); })) {
      const size_t before = sim_.Replies().size();
      for (size_t i = 1; i <= 2; ++i) {
        sim::Delivery d;
        d.path = "/d" + std::to_string(i);
        EXPECT_TRUE(sim_.InjectDelivery(d).ok());
        EXPECT_EQ(sim_.WaitForReplies(before + i, 10s).size(), before + i);
      }
    }
    stop.request_stop();
    runner.join();
    EXPECT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(endpoint.requests().size(), 2u);
    EXPECT_EQ(endpoint.connections_accepted(), c.connections);
  }
}

TEST_F(SessionTest, AStopDuringTheDialEndsTheSessionInOrder) {
  ListenOptions options;
  options.host = "127.0.0.1";
  options.port = 1;
  OutputWriter writer;
  auto opened = Session::Open(cfg_, options, SessionEnv{&history_, Timings{}, &writer});
  ASSERT_EQ(opened.outcome, OpenOutcome::kOpened);
  EventLog rec;
  opened.session->AddOutput(&rec);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(opened.session->Run(stop.get_token()).ok());
  const auto events = rec.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(Is<SessionClosed>(events.back()));
}

}  // namespace
}  // namespace fl::session
